#include "jobs/save.h"

#include <algorithm>
#include <limits>

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "drive/upload.h"
#include "gui/repaint.h"
#include "log.h"
#include "state/clock.h"
#include "storage/save.h"
#include "sync/sync.h"

namespace tarnwick::jobs {
namespace {

constexpr std::uint32_t kMaxShift = 5;
constexpr std::chrono::seconds kMaxDelay{30};
constexpr std::uint32_t kMaxConflictShift = 6;
constexpr std::chrono::seconds kMaxConflictDelay{60};

// Saves the session's current vault (edits made since the job started included) and books the
// outcome. Runs under the screen-state mutex. A save held back from uploading leaves the vault
// marked for upload, so that the upload follows once the back-off ends.
void save_session_locally(SaveJob& job, state::VaultSession& session, bool held) {
    const std::uint64_t noted = session.vault.updated_at;
    auto saved = storage::save_vault_envelope(session.vault, *session.key);
    std::lock_guard retry_lock(job.save_retry->mutex);
    if (saved.has_value()) {
        if (held) {
            job.save_retry->state.saved_while_held = noted;
        } else if (!session.drive_client || !job.upload_allowed) {
            // A session that gained a Drive client meanwhile keeps its mark, so the next frame uploads.
            session.saved_updated_at = std::max(session.saved_updated_at, noted);
        }
        job.save_retry->state.clear_failures();
        return;
    }
    const std::string summary(saved.error().summary());
    log::warn(state::kLogTarget, "[Tarnwick UI] Local vault save error: " + summary);
    schedule_save_retry(job.save_retry->state, state::now(), noted, fails_until_changed(saved.error()));
    session.toast = state::Toast{save_failed_toast(saved.error()), state::now()};
}

}  // namespace

std::string save_failed_toast(const storage::StorageError& e) {
    // The edits stay in the session; the next change that makes the vault small enough saves it.
    if (e.kind() == storage::StorageError::Kind::VaultTooLarge) return "Save failed: " + e.fmt();
    // Blaming write protection for a full disk sends the user after the wrong fault.
    const fsutil::IoError* io = e.io();
    const bool write_protected = io != nullptr && (io->kind == fsutil::IoErrorKind::PermissionDenied ||
                                                   io->kind == fsutil::IoErrorKind::ReadOnlyFilesystem);
    if (write_protected)
        return "Save failed (will retry): File is read-only or write-protected (" + std::string(e.summary()) + ")";
    return "Save failed (will retry): " + e.fmt();
}

std::chrono::seconds save_retry_delay(std::uint32_t failures_before) {
    const std::uint32_t shift = std::min(failures_before, kMaxShift);
    return std::min(std::chrono::seconds(std::uint64_t{2} << shift), kMaxDelay);
}

bool fails_until_changed(const storage::StorageError& e) {
    return e.kind() == storage::StorageError::Kind::VaultTooLarge;
}

void schedule_save_retry(state::SaveRetryState& retry, state::Clock::time_point at, std::uint64_t failed_updated_at,
                         bool until_changed) {
    const std::uint32_t before = retry.failures;
    if (retry.failures != std::numeric_limits<std::uint32_t>::max()) ++retry.failures;
    retry.pending = failed_updated_at;
    // Sealing a vault near the size limit again every 30 s would change nothing but the CPU load.
    retry.until_changed = until_changed;
    if (retry.until_changed)
        retry.next_attempt.reset();
    else
        retry.next_attempt = at + save_retry_delay(before);
}

std::chrono::seconds conflict_retry_delay(std::uint32_t conflicts_before) {
    const std::uint32_t shift = std::min(conflicts_before, kMaxConflictShift);
    return std::min(std::chrono::seconds(std::uint64_t{1} << shift), kMaxConflictDelay);
}

void schedule_conflict_retry(state::SaveRetryState& retry, state::Clock::time_point at) {
    const std::uint32_t before = retry.conflicts;
    if (retry.conflicts != std::numeric_limits<std::uint32_t>::max()) ++retry.conflicts;
    retry.upload_after = at + conflict_retry_delay(before);
    retry.saved_while_held.reset();
}

bool uploads_held(const state::SaveRetryState& retry, state::Clock::time_point at) {
    return retry.upload_after && *retry.upload_after > at;
}

bool save_due(state::SaveRetryState& retry, std::uint64_t updated_at, state::Clock::time_point at) {
    if (retry.pending && *retry.pending != updated_at) {
        retry.clear_failures();
    } else if (retry.until_changed || (retry.next_attempt && *retry.next_attempt > at)) {
        return false;
    }
    if (uploads_held(retry, at)) return retry.saved_while_held != updated_at;
    return true;
}

std::optional<state::Clock::time_point> save_wake_time(const state::SaveRetryState& retry,
                                                       state::Clock::time_point at) {
    if (retry.next_attempt && *retry.next_attempt > at) return retry.next_attempt;
    if (uploads_held(retry, at)) return retry.upload_after;
    return std::nullopt;
}

namespace {

bool is_conflict(const storage::StorageError& e) {
    const drive::DriveError* d = e.drive();
    return e.kind() == storage::StorageError::Kind::Drive && d != nullptr &&
           d->kind == drive::DriveError::Kind::Conflict;
}

// Step 5 for an upload error other than a superseded session. Runs under the screen-state mutex.
std::optional<SyncRequest> book_upload_failure(SaveJob& job, state::VaultSession& session,
                                               const storage::StorageError& upload_error) {
    const bool conflict = is_conflict(upload_error);
    // A client a later sync pass gave the session is not the one that failed.
    if (!conflict && session.drive_client == job.drive_client) {
        state::shutdown_drive_client(std::exchange(session.drive_client, nullptr));
    }
    const std::uint64_t noted = session.vault.updated_at;
    auto saved = storage::save_vault_envelope(session.vault, *session.key);
    std::lock_guard retry_lock(job.save_retry->mutex);
    if (!saved.has_value()) {
        log::warn(state::kLogTarget,
                  "[Tarnwick UI] Local vault save error after Drive failure: " + std::string(saved.error().summary()));
        schedule_save_retry(job.save_retry->state, state::now(), noted, fails_until_changed(saved.error()));
        session.toast = state::Toast{"Save failed (will retry): Drive: " + std::string(upload_error.summary()) +
                                         "; local: " + std::string(saved.error().summary()),
                                     state::now()};
        return std::nullopt;
    }
    session.saved_updated_at = std::max(session.saved_updated_at, noted);
    job.save_retry->state.clear_failures();
    if (!conflict) {
        const drive::DriveError* d = upload_error.drive();
        if (d != nullptr && d->sign_in_revoked()) {
            session.sign_in_expired = true;
            session.toast = state::Toast{std::string(sync::kSignInExpiredToast), state::now()};
        } else {
            session.toast = state::Toast{
                "Saved locally (Drive sync issue: " + std::string(upload_error.summary()) + ")", state::now()};
        }
        return std::nullopt;
    }
    // The pass below merges at once; the next upload waits, longer after each conflict in a row,
    // so that a cloud copy that keeps refusing does not turn the program into a request storm.
    schedule_conflict_retry(job.save_retry->state, state::now());
    session.toast = state::Toast{std::string(kReconcilingToast), state::now()};
    return SyncRequest{session.key, std::string(session.vault.salt.view()), session.sync_activity};
}

asio::awaitable<std::optional<SyncRequest>> upload_path(SaveJob& job) {
    // Lock order: the client's lock, then the screen state, then the retry state.
    auto client_guard = co_await job.drive_client->mutex.lock();
    if (state::SESSION_GENERATION.load() != job.generation) co_return std::nullopt;
    auto uploaded = co_await drive::upload_local_vault(job.drive_client->client, job.vault_copy, *job.key, job.etag,
                                                       job.generation);
    if (!uploaded.has_value() && uploaded.error().kind() == storage::StorageError::Kind::SessionSuperseded) {
        co_return std::nullopt;
    }
    // Only an error from Drive itself says anything about Drive. A local write that failed before
    // the transfer (full disk, read-only folder) is a local save failure: dropping the client for it
    // would show "Offline local fallback" while Drive is fine, and send the user after the wrong fault.
    const bool drive_failed = !uploaded.has_value() && uploaded.error().kind() == storage::StorageError::Kind::Drive;
    if (drive_failed) {
        log::warn(state::kLogTarget,
                  "[Tarnwick UI] Google Drive upload issue: " + std::string(uploaded.error().summary()));
    }
    std::lock_guard lock(job.state->mutex);
    state::VaultSession* session = state::session_of(job.state->state);
    if (state::SESSION_GENERATION.load() != job.generation || session == nullptr) co_return std::nullopt;
    if (drive_failed) co_return book_upload_failure(job, *session, uploaded.error());
    if (!uploaded.has_value()) {
        // The retry saves locally again; the client stays, so the next save after it uploads.
        save_session_locally(job, *session, false);
        co_return std::nullopt;
    }
    session->etag = std::move(*uploaded);
    session->saved_updated_at = std::max(session->saved_updated_at, job.copy_updated_at);
    std::lock_guard retry_lock(job.save_retry->mutex);
    job.save_retry->state.reset();
    co_return std::nullopt;
}

}  // namespace

std::optional<SyncRequest> save_and_upload_task(SaveJob& job) {
    std::optional<SyncRequest> request;
    if (state::SESSION_GENERATION.load() == job.generation) {
        bool held = false;
        if (job.drive_client && job.upload_allowed) {
            std::lock_guard retry_lock(job.save_retry->mutex);
            held = uploads_held(job.save_retry->state, state::now());
        }
        if (job.drive_client && job.upload_allowed && !held) {
            request = state::block_on(*job.runtime, upload_path(job));
        } else {
            std::lock_guard lock(job.state->mutex);
            state::VaultSession* session = state::session_of(job.state->state);
            if (state::SESSION_GENERATION.load() == job.generation && session != nullptr) {
                save_session_locally(job, *session, held);
            }
        }
    }
    job.save_running->store(false);
    gui::request_repaint();
    return request;
}

void run_save_worker(SaveJob job) {
    std::optional<SyncRequest> request = save_and_upload_task(job);
    if (request) sync::request_sync(job.state, request->activity, job.runtime, request->key, request->salt);
}

}  // namespace tarnwick::jobs
