#include "save_job.h"

#include <algorithm>
#include <limits>

#include "gui/repaint.h"
#include "log.h"
#include "storage/save.h"
#include "sync/sync.h"

namespace tarnwick::app {
namespace {

constexpr std::string_view kTarget = "Tarnwick::app";
constexpr std::uint32_t kMaxShift = 5;
constexpr std::chrono::seconds kMaxDelay{30};

// Saves the session's current vault (edits made since the job started included) and books the
// outcome. Runs under the screen-state mutex.
void save_session_locally(SaveJob& job, state::VaultSession& session) {
    const std::uint64_t noted = session.vault.updated_at;
    auto saved = storage::save_vault_envelope(session.vault, *session.key);
    std::lock_guard retry_lock(job.save_retry->mutex);
    if (saved.has_value()) {
        // A session that gained a Drive client meanwhile keeps its mark, so the next frame uploads.
        if (!session.drive_client || !job.upload_allowed) session.saved_updated_at = std::max(session.saved_updated_at, noted);
        job.save_retry->state.reset();
        return;
    }
    const std::string summary(saved.error().summary());
    log::warn(kTarget, "[Tarnwick UI] Local vault save error: " + summary);
    schedule_save_retry(job.save_retry->state, now(), noted);
    session.toast = state::Toast{save_failed_toast(saved.error()), now()};
}

}  // namespace

std::string save_failed_toast(const storage::StorageError& e) {
    // Blaming write protection for a full disk sends the user after the wrong fault.
    const fsutil::IoError* io = e.io();
    const bool write_protected =
        io != nullptr && (io->kind == fsutil::IoErrorKind::PermissionDenied ||
                          io->kind == fsutil::IoErrorKind::ReadOnlyFilesystem);
    if (write_protected)
        return "Save failed (will retry): File is read-only or write-protected (" + std::string(e.summary()) + ")";
    return "Save failed (will retry): " + e.fmt();
}

std::chrono::seconds save_retry_delay(std::uint32_t failures_before) {
    const std::uint32_t shift = std::min(failures_before, kMaxShift);
    return std::min(std::chrono::seconds(std::uint64_t{2} << shift), kMaxDelay);
}

void schedule_save_retry(state::SaveRetryState& retry, Clock::time_point at, std::uint64_t failed_updated_at) {
    const std::uint32_t before = retry.failures;
    if (retry.failures != std::numeric_limits<std::uint32_t>::max()) ++retry.failures;
    retry.pending = failed_updated_at;
    retry.next_attempt = at + save_retry_delay(before);
}

bool save_due(state::SaveRetryState& retry, std::uint64_t updated_at, Clock::time_point at) {
    if (retry.pending && *retry.pending != updated_at) {
        retry.reset();
        return true;
    }
    return !retry.next_attempt || *retry.next_attempt <= at;
}

std::optional<SyncRequest> save_and_upload_task(SaveJob& job) {
    // Uploads come with the Drive client; until then every job is a local save.
    if (sync::SESSION_GENERATION.load() == job.generation) {
        std::lock_guard lock(job.state->mutex);
        state::VaultSession* session = state::session_of(job.state->state);
        if (sync::SESSION_GENERATION.load() == job.generation && session != nullptr) {
            save_session_locally(job, *session);
        }
    }
    job.save_running->store(false);
    gui::request_repaint();
    return std::nullopt;
}

void run_save_worker(SaveJob job) {
    std::optional<SyncRequest> request = save_and_upload_task(job);
    if (request) sync::request_sync(job.state, request->activity, job.runtime, request->key, request->salt);
}

}  // namespace tarnwick::app
