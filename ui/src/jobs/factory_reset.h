// The factory reset's two jobs: the passphrase check the dialog waits for (the passphrase against
// the local vault file, then whether its folder can be written), and the reset itself on a thread
// of its own while the shell shows its busy screen: the cloud copy's deletion and the Google
// sign-out when connected, the local data wipe under the SyncFlags lock, the audit line and the
// window's close. A failed cloud deletion hands the session back with the dialog in its wipe-only
// form, nothing local removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto_error.h"
#include "drive/client.h"
#include "hardening.h"
#include "jobs/job.h"
#include "jobs/session_hand_back.h"
#include "result.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "vault.h"

namespace tarnwick::jobs {

inline constexpr std::string_view kResetAuditText =
    "FACTORY RESET EXECUTED - User confirmed factory reset from Settings";
inline constexpr std::string_view kResetWipeWarning = "Factory reset could not remove all local files";

// "Factory reset could not delete all local files ({}). Check file permissions and remove local
// data manually." with the wipe's error text.
std::string factory_reset_wipe_failed_text(std::string_view wipe_error);

// "Could not delete cloud vault ({}). Reconnect to delete both, or choose Wipe This Device Only."
// with the kind text of the Drive error.
std::string cloud_delete_failed_text(const drive::DriveError& e);
// "authorization failed", "network error", "cloud copy changed (conflict)", "not found", "drive error".
std::string_view drive_error_kind_text(drive::DriveError::Kind kind);

// What the worker needs. The session's Drive client moves into the job in the frame that starts
// it: the session's release would otherwise reset the client's token store before the job locks
// it, and the sign-out would find nothing to revoke. The copies rebuild the session when the
// cloud deletion fails.
struct FactoryResetJob : SessionHandBack {
    drive::SharedDriveClient delete_client;
    drive::SharedDriveClient sign_out_client;
};
void factory_reset_thread(FactoryResetJob job);
// Starts it on a thread of its own under the session generation of now.
void start_factory_reset(FactoryResetJob job);

// storage::wipe_local_data while holding the SyncFlags lock, so no save or upload commits during it.
Result<void, std::string> wipe_local_data_locked();

// The passphrase check's answer, and whether the vault's folder can be written (a reset that
// cannot delete is refused before anything goes).
struct ResetCheckAnswer {
    Result<bool, CryptoError> verified;
    bool writable = false;
};
using PassphraseCheckJob = jobs::Handle<ResetCheckAnswer>;
using PassphraseCheckChannel = jobs::Channel<ResetCheckAnswer>;

// The job's body: storage::verify_passphrase (it only reads the vault file), then the write check
// when it opened; its copy of the passphrase is wiped at its end.
ResetCheckAnswer check_reset_passphrase_thread(SecretString& passphrase);

}  // namespace tarnwick::jobs
