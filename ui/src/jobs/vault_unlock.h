// The vault unlock's job: key derivation, decryption, the format upgrade and the local sync
// bookkeeping run on a worker (jobs::start) while the Busy screen holds the job's handle; the frame
// that takes the result shows its next screen and starts what follows it. A lock or a change of
// screen meanwhile drops the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "hardening.h"
#include "jobs/job.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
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

// What both unlock jobs start from: the typed passphrase (wiped when the worker ends), the runtime,
// the session generation it started under, and whether the unlock enrols the biometric key.
struct UnlockRequest {
    SecretString passphrase;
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

// What the frame starts once it shows an unlock's next screen, with the screen state released (both
// take it): a sync pass for the session just opened, or the connect worker on ConnectDrive's slot.
struct AfterUnlock {
    enum class Kind : std::uint8_t { Nothing, Sync, Connect };
    Kind kind = Kind::Nothing;
    hardening::SharedKey key;
    std::string salt;
    state::SharedSyncActivity activity;  // Sync: the new session's
    state::SharedAuthUrlSlot slot;       // Connect
};
void start_after_unlock(AfterUnlock after, const state::SharedAppState& shared, const state::Runtime& runtime);

// An unlock's result: the next screen (none when the session ended before the task began or
// while it ran) and what follows it.
struct UnlockOutcome {
    std::optional<state::AppState> next;
    AfterUnlock after;
};

// The job the Busy screen holds while an unlock runs.
struct UnlockJob : Handle<UnlockOutcome> {};

// The job's body: unlock, upgrade, book-keeping, then the next screen. Runs on any thread but the
// GUI thread.
[[nodiscard]] UnlockOutcome unlock_vault_task(VaultUnlockJob& job);
// Records the session and sync generations of this moment in the job and starts it; the worker
// wipes the passphrase at its end.
[[nodiscard]] std::shared_ptr<UnlockJob> start_vault_unlock(VaultUnlockJob job);

}  // namespace tarnwick::jobs
