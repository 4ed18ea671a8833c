// The upload before exit that "Save & Exit" starts for a connected vault, on a thread of its own
// while the shell shows its busy screen: the saved vault uploaded under the client's lock, then
// the session handed back (with the toast of a failed upload) unless a lock or a reset ended it,
// and the window closed after a landed upload when the close is still asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "hardening.h"
#include "jobs/job.h"
#include "jobs/session_hand_back.h"
#include "result.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::jobs {

// "Saved locally, but Google Drive sync failed ({}). Close again to exit offline." with the
// upload error's short kind text.
std::string upload_before_exit_failed_text(std::string_view kind_text);

// The local save of "Save & Exit", a job while the prompt shows that it saves: the session's vault
// written under the screen-state lock (jobs/vault_write.h), its updated_at handed back.
using ExitSaveMessage = Result<std::uint64_t, storage::StorageError>;
struct ExitSave : Handle<ExitSaveMessage> {};
[[nodiscard]] std::shared_ptr<ExitSave> start_save_for_exit(const state::SharedAppState& shared);

// The upload's worker. The session's Drive client moves into the job in the frame that starts it,
// so the session's release cannot reset the client under the upload; the job hands it back.
struct SaveAndExitJob : SessionHandBack {
    drive::SharedDriveClient drive_client;
};
void save_and_exit_thread(SaveAndExitJob job);
// Starts it on a thread of its own.
void start_save_and_exit(SaveAndExitJob job);

}  // namespace tarnwick::jobs
