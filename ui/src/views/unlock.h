// The vault unlock screen and its worker: the screen collects the passphrase; key derivation,
// decryption, the format upgrade and the local sync bookkeeping run on a worker thread while the
// screen shows Busy, and the worker stores the next screen only while its session is current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.h"
#include "secret.h"
#include "state.h"
#include "storage/errors.h"
#include "views/caution.h"
#include "views/pre_unlock.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

struct VaultUnlockJob {
    SecretString passphrase;
    SecretBytes envelope_bytes;
    std::string etag;
    state::SharedAppState state;
    app::Runtime runtime;
    std::uint64_t session_generation = 0;
    std::uint64_t sync_generation = 0;
    drive::SharedDriveClient drive_client;
    bool enrol_biometric = false;
};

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

// The worker's task: unlock, upgrade, book-keeping, then the next screen. Runs on any thread but
// the GUI thread; wipes the passphrase when done.
void unlock_vault_task(VaultUnlockJob& job);
void run_vault_unlock_worker(VaultUnlockJob job);

// The message a failed unlock shows, and whether it ends on the error screen. portable: whether
// the attempt limit locks out (portable mode) rather than wipes.
struct UnlockFailure {
    std::string message;
    bool fatal = false;
};
UnlockFailure unlock_failure_message(const storage::StorageError& e, bool portable);

}  // namespace tarnwick::views::auth
