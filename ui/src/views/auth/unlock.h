// The vault unlock screen: it collects the passphrase, which the App's step (app/unlock_steps) hands
// to the unlock job (jobs/vault_unlock) while the screen shows Busy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "secret.h"
#include "state/state.h"
#include "views/auth/caution.h"
#include "views/auth/pre_unlock.h"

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

}  // namespace tarnwick::views::auth
