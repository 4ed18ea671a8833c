// The vault unlock's worker: key derivation, decryption, the format upgrade and the local sync
// bookkeeping run on a worker thread while the screen shows Busy, and the worker stores the next
// screen only while its session is current.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"
#include "storage/errors.h"

namespace tarnwick::jobs {

// The unlock workers' log target, the unlock screens' own.
inline constexpr std::string_view kUnlockLogTarget = "Tarnwick::views::auth";

// The message a failed unlock shows, and whether it ends on the error screen. portable: whether
// the attempt limit locks out (portable mode) rather than wipes.
struct UnlockFailure {
    std::string message;
    bool fatal = false;
};
UnlockFailure unlock_failure_message(const storage::StorageError& e, bool portable);

// What both unlock workers start from: the typed passphrase (wiped when the worker ends), where the
// next screen goes, the runtime, the session generation it is stored under, and whether the unlock
// enrols the biometric key.
struct UnlockRequest {
    SecretString passphrase;
    state::SharedAppState state;
    state::Runtime runtime;
    std::uint64_t session_generation = 0;
    bool enrol_biometric = false;
};

struct VaultUnlockJob : UnlockRequest {
    SecretBytes envelope_bytes;
    std::string etag;
    std::uint64_t sync_generation = 0;
    drive::SharedDriveClient drive_client;
};

// The worker's task: unlock, upgrade, book-keeping, then the next screen. Runs on any thread but
// the GUI thread; wipes the passphrase when done.
void unlock_vault_task(VaultUnlockJob& job);
void run_vault_unlock_worker(VaultUnlockJob job);
// Records the session and sync generations of this moment in the job and starts it on a worker.
void start_vault_unlock(VaultUnlockJob job);

}  // namespace tarnwick::jobs
