// The vault unlock screen: it collects the passphrase, which its apply step hands to the unlock
// job (jobs/vault_unlock) while the screen shows Busy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"
#include "state/state.h"
#include "views/auth/caution.h"
#include "views/auth/pre_unlock.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

// What the unlock form shows: the frame's facts and what differs between the vault unlock form
// and the token-cache one.
struct UnlockFormView {
    ScreenFacts facts;
    // Shown at the top of the form in red; a part after "WARNING: " below it in bold yellow.
    const std::string* error = nullptr;
    bool caution = true;  // the portable-mode caution may show
    std::string_view row_id = "unlock_vault_pass_row";
    float row_width = 236;
};

struct UnlockAction {
    bool submitted = false;  // with a passphrase, which is still in the state's field
    CautionAction caution;
};

// The icon and the framed unlock form, at most 340 wide, centred.
[[nodiscard]] UnlockAction draw_unlock_screen(const UnlockFormView& view, PreUnlockState& st);

// Keeps this frame's typing and Enter for the unlock field, which does not have the focus yet
// (the frame of Starting that chose an unlock screen, and the field's own frames before it does).
void hold_typing_for_unlock_field(PreUnlockState& st);

// Applies the vault unlock screen's action: a submission goes to a worker (the passphrase taken
// out of the state) and the next screen is Busy; a changed caution choice is stored, also in the
// vault file.
std::optional<state::AppState> apply_unlock_vault(app::App& app, const state::UnlockVault& screen,
                                                  const UnlockAction& action);

}  // namespace tarnwick::views::auth
