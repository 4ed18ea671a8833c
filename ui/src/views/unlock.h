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

// What differs between the vault unlock form and the token-cache one.
struct UnlockFormView {
    const std::string* error = nullptr;  // shown at the top of the form
    bool caution = true;                 // the portable-mode caution may show
    std::string_view row_id = "unlock_vault_pass_row";
    float row_width = 236;
};

// The icon and the framed unlock form, at most 340 wide, centred; true when it was submitted
// with a passphrase (still in the App's passphrase field).
bool draw_unlock_screen(app::App& app, const UnlockFormView& view);

// The screen for one frame; sets `next` to Busy when it handed a submission to a worker.
void show_unlock_vault(app::App& app, state::UnlockVault& screen, std::optional<state::AppState>& next);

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
