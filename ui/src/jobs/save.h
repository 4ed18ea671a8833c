// Background saves of the unlocked vault: the job a frame starts when the vault has unsaved
// changes, the back-off after a failed save, and the gate that decides whether a save is due.
// The job saves local_vault.enc and, with a Drive client and no cloud decision pending, uploads it
// under the session's version tag; it never holds the screen state longer than one save.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drive/client.h"
#include "hardening.h"
#include "state/clock.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::jobs {

struct SaveJob {
    vault::Vault vault_copy;
    std::uint64_t copy_updated_at = 0;
    hardening::SharedKey key;
    std::string etag;
    drive::SharedDriveClient drive_client;
    bool upload_allowed = false;
    std::uint64_t generation = 0;
    state::SharedAppState state;
    state::Runtime runtime;
    std::shared_ptr<std::atomic<bool>> save_running;
    std::shared_ptr<state::SharedSaveRetry> save_retry;
};

inline constexpr std::string_view kReconcilingToast = "Google Drive has newer changes — reconciling...";

// What a job hands on after a version-tag conflict: the sync pass to start.
struct SyncRequest {
    hardening::SharedKey key;
    std::string salt;
    state::SharedSyncActivity activity;
};

// The toast for a failed background save: the write-protection text for permission and
// read-only errors, the size refusal without a promise to retry (only a smaller vault saves), the
// error's own Display text for everything else (a full disk included).
std::string save_failed_toast(const storage::StorageError& e);

// After a failure, given the consecutive failures before it: 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds save_retry_delay(std::uint32_t failures_before);

// Records a failed save of `failed_updated_at` at `now`: retried after the back-off, or, for a
// failure that the same vault would meet again (too large to save), only once the vault changes.
void schedule_save_retry(state::SaveRetryState& retry, state::Clock::time_point now, std::uint64_t failed_updated_at,
                         bool until_changed = false);
// Whether a failed save is of the kind that waits for a change of the vault.
bool fails_until_changed(const storage::StorageError& e);

// After an upload refused as a conflict, given the conflicts in a row before it: 1, 2, 4, ... then
// 60 seconds before the next upload. A vault that changes meanwhile does not shorten it.
std::chrono::seconds conflict_retry_delay(std::uint32_t conflicts_before);

// Records a conflict at `now`: uploads wait out conflict_retry_delay.
void schedule_conflict_retry(state::SaveRetryState& retry, state::Clock::time_point now);

// Whether uploads wait out a conflict back-off at `now`.
bool uploads_held(const state::SaveRetryState& retry, state::Clock::time_point now);

// Whether a save of a vault at `updated_at` is due now. A vault that changed since the failed
// save resets the back-off and is due at once. While uploads are held, only a save of what the
// disk does not hold yet is due.
bool save_due(state::SaveRetryState& retry, std::uint64_t updated_at, state::Clock::time_point now);

// When save_due may next change its answer without an edit, if it waits for a time at all.
std::optional<state::Clock::time_point> save_wake_time(const state::SaveRetryState& retry,
                                                       state::Clock::time_point now);

std::optional<SyncRequest> save_and_upload_task(SaveJob& job);
// The body of the job's thread: the task, then the sync pass it asked for.
void run_save_worker(SaveJob job);

}  // namespace tarnwick::jobs
