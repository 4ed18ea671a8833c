/*
 * Uploads the saved vault of a closing session on a detached worker and then gives the session
 * back. The worker blocks on the upload coroutine, takes the screen-state lock and, if the session
 * generation still matches, rebuilds an unlocked session from the job's fields. The window is
 * asked to close only when the upload landed and the close is still pending; a failed upload
 * leaves the session open. The local save is a separate job with its own handle.
 */
#include "jobs/save_and_exit.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <optional>
#include <utility>

#include "clipboard.h"
#include "core/paths.h"
#include "drive/upload.h"
#include "gui/repaint.h"
#include "hardening.h"
#include "jobs/vault_write.h"
#include "state/clock.h"

namespace tarnwick::jobs {
namespace {

asio::awaitable<Result<std::string, storage::StorageError>> upload(SaveAndExitJob& job) {
    // The guard lives in the coroutine's frame, so the client stays locked until the upload has
    // finished.
    auto guard = co_await job.drive_client->mutex.lock();
    co_return co_await drive::upload_local_vault(job.drive_client->client, job.vault_copy, *job.key, job.etag,
                                                 job.session_generation);
}

}  // namespace

std::string upload_before_exit_failed_text(std::string_view kind_text) {
    return "Saved locally, but Google Drive sync failed (" + std::string(kind_text) + "). Close again to exit offline.";
}

std::shared_ptr<ExitSave> start_save_for_exit(const state::SharedAppState& shared) {
    auto job = std::make_shared<ExitSave>();
    // The generation is read on the calling thread, not when the job runs, which ties the save to
    // the session that asked for it.
    static_cast<Handle<ExitSaveMessage>&>(*job) = start<ExitSaveMessage>(
        [shared, generation = state::SESSION_GENERATION.load()] { return save_current_session(shared, generation); });
    return job;
}

void save_and_exit_thread(SaveAndExitJob job) {
    Result<std::string, storage::StorageError> uploaded = state::block_on(*job.runtime, upload(job));
    // Probed before the lock is taken, so a slow medium does not hold up the screen state.
    const bool writable = core::vault_location_writable();
    std::unique_lock lock(job.shared_state->mutex);
    // On a mismatch nothing is moved out of the job, so its Drive client is still set for the
    // shutdown below.
    if (state::SESSION_GENERATION.load() == job.session_generation) {
        // Read now because the state it looks at is replaced by Unlocked further down.
        const bool closing = state::is_closing_busy(job.shared_state->state);
        // A failed upload keeps the version tag the job came with.
        std::string etag = uploaded.has_value() ? std::move(*uploaded) : std::move(job.etag);
        auto session = state::session_from_job({std::move(job.vault_copy), std::move(etag), std::move(job.key),
                                                std::move(job.drive_client), std::move(job.sync_activity),
                                                job.saved_updated_at, !writable});
        if (!uploaded.has_value()) {
            session->toast = state::Toast{upload_before_exit_failed_text(uploaded.error().summary()), state::now()};
        }
        job.shared_state->state = state::Unlocked{std::move(session)};
        if (uploaded.has_value() && closing) {
            (void)clipboard::clear_if_unchanged();
            gui::request_close();
        }
    }
    lock.unlock();
    // A client no session took back is shut down here, outside the screen-state lock.
    if (job.drive_client) state::shutdown_drive_client(std::exchange(job.drive_client, nullptr));
    gui::request_repaint();
}

void start_save_and_exit(SaveAndExitJob job) {
    state::spawn_detached([job = std::move(job)]() mutable { save_and_exit_thread(std::move(job)); });
}

}  // namespace tarnwick::jobs
