/*
 * Deletes the vault in a fixed order: cloud files, Google sign-out, local data, then the window's
 * close. start_factory_reset stamps the session generation and gives the job to a detached thread,
 * where factory_reset_thread blocks on the cloud steps before it touches the disk. A failed cloud
 * deletion rebuilds the session from the job's copies, while a failed local wipe ends on an error
 * screen. That generation decides whether either screen may still be shown. The passphrase check
 * is a separate job that deletes nothing.
 */
#include "jobs/factory_reset.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <utility>

#include "core/audit_log.h"
#include "core/paths.h"
#include "drive/files.h"
#include "gui/repaint.h"
#include "scope_guard.h"
#include "state/sync_flags.h"
#include "storage/attempts.h"
#include "storage/wipe.h"

namespace tarnwick::jobs {

std::string factory_reset_wipe_failed_text(std::string_view wipe_error) {
    return "Factory reset could not delete all local files (" + std::string(wipe_error) +
           "). Check file permissions and remove local data manually.";
}

Result<void, std::string> wipe_local_data_locked() {
    std::lock_guard guard(state::SYNC_FLAGS.lock);
    return storage::wipe_local_data();
}

namespace {

// Every listed file goes, in the listing's order; the first failure leaves the rest.
asio::awaitable<Result<void, drive::DriveError>> delete_cloud_files(drive::DriveClient& client) {
    using R = Result<void, drive::DriveError>;
    auto files = co_await drive::list_vault_files(client);
    if (!files.has_value()) co_return R(fail(std::move(files.error())));
    // Forgotten only once the listing has succeeded and before the first deletion, so a run that
    // stops halfway does not leave the client remembering a file that is gone.
    client.vault_file_id.reset();
    if (auto fresh = co_await drive::ensure_fresh_access_token(client); !fresh.has_value()) {
        co_return R(fail(std::move(fresh.error())));
    }
    for (const drive::DriveFile& f : *files) {
        auto deleted = co_await drive::delete_file(client, f.id);
        // With three files and a failure on the second, the first is already deleted, the third
        // remains, and the caller gets the second one's error.
        if (!deleted.has_value()) co_return R(fail(std::move(deleted.error())));
    }
    co_return R();
}

// The client is shut down here, under its lock, once the sign-out has read its tokens: the
// session that used to do it no longer holds the client.
asio::awaitable<Result<void, drive::DriveError>> cloud_steps(FactoryResetJob& job) {
    using R = Result<void, drive::DriveError>;
    // delete_client takes precedence: when it is set, sign_out_client is not looked at. The guard
    // lasts until co_return, so the listing, the deletions, the sign-out and the reset run under a
    // single hold of the client's lock.
    if (job.delete_client) {
        auto guard = co_await job.delete_client->mutex.lock();
        auto deleted = co_await delete_cloud_files(job.delete_client->client);
        // Returns before the sign-out, so a failed deletion leaves the client's tokens in place.
        if (!deleted.has_value()) co_return deleted;
        co_await drive::sign_out(job.delete_client->client.store);
        (void)drive::try_reset_client_state(job.delete_client->client);
        co_return R();
    }
    if (job.sign_out_client) {
        auto guard = co_await job.sign_out_client->mutex.lock();
        co_await drive::sign_out(job.sign_out_client->client.store);
        (void)drive::try_reset_client_state(job.sign_out_client->client);
    }
    // The sign-out's result is not examined, so this branch reports success and the local wipe
    // follows.
    co_return R();
}

// Nothing local was removed: the vault screen comes back with the client handed back and the
// dialog in its wipe-only form.
void return_after_failed_delete(FactoryResetJob& job, const drive::DriveError& e) {
    state::FACTORY_RESET_RUNNING.store(false);
    // Asked before the screen-state mutex is taken, so the lock is not held during the folder
    // check.
    const bool writable = core::vault_location_writable();
    std::unique_lock lock(job.shared_state->mutex);
    // Compared under the mutex that guards the screen. A different generation means the session
    // has changed since the reset started, so the screen is left alone and the copies are dropped
    // with the job.
    if (state::SESSION_GENERATION.load() == job.session_generation) {
        auto session = state::session_from_job({std::move(job.vault_copy), std::move(job.etag), std::move(job.key),
                                                std::move(job.sign_out_client), std::move(job.sync_activity),
                                                job.saved_updated_at, !writable});
        state::modal::FactoryReset reopened;
        reopened.cloud_unreachable = true;
        reopened.error = cloud_delete_failed_text(e);
        session->modal = std::move(reopened);
        job.shared_state->state = state::Unlocked{std::move(session)};
    }
    // Released first, so neither the client's shutdown nor the repaint request runs under the
    // screen-state mutex.
    lock.unlock();
    // No session took the client back: it is shut down as a session's release would.
    if (job.sign_out_client) state::shutdown_drive_client(std::exchange(job.sign_out_client, nullptr));
    gui::request_repaint();
}

}  // namespace

std::string_view drive_error_kind_text(drive::DriveError::Kind kind) {
    switch (kind) {
        case drive::DriveError::Kind::AuthError:
            return "authorization failed";
        case drive::DriveError::Kind::NetworkError:
            return "network error";
        case drive::DriveError::Kind::Conflict:
            return "cloud copy changed (conflict)";
        case drive::DriveError::Kind::NotFound:
            return "not found";
        case drive::DriveError::Kind::Other:
            return "drive error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // with switch warnings on can point out a kind added later.
    return "drive error";
}

std::string cloud_delete_failed_text(const drive::DriveError& e) {
    return "Could not delete cloud vault (" + std::string(drive_error_kind_text(e.kind)) +
           "). Reconnect to delete both, or choose Wipe This Device Only.";
}

void factory_reset_thread(FactoryResetJob job) {
    if (job.delete_client || job.sign_out_client) {
        // The cloud goes first because its failure can still be undone locally: the vault file and
        // the job's copies are intact until the wipe below.
        const Result<void, drive::DriveError> cloud = state::block_on(*job.runtime, cloud_steps(job));
        if (!cloud.has_value()) {
            return_after_failed_delete(job, cloud.error());
            return;
        }
    }
    const Result<void, std::string> wiped = wipe_local_data_locked();
    if (!wiped.has_value()) {
        core::append_audit_log(core::kAuditWarn, kResetWipeWarning, false);
        // No session is handed back here, since some files may already be gone. The error screen
        // is stored only if the generation still matches.
        state::FACTORY_RESET_RUNNING.store(false);
        (void)state::store_screen_if_current(*job.shared_state, job.session_generation,
                                             state::Error{factory_reset_wipe_failed_text(wiped.error())});
        gui::request_repaint();
        return;
    }
    // Written after the wipe, which could otherwise remove the line along with the other local
    // data.
    core::append_audit_log(core::kAuditSecurity, kResetAuditText, true);
    state::FACTORY_RESET_RUNNING.store(false);
    gui::request_close();
}

void start_factory_reset(FactoryResetJob job) {
    // Taken on the calling thread before the spawn, so a lock that arrives before the worker runs
    // is still noticed.
    job.session_generation = state::SESSION_GENERATION.load();
    state::spawn_detached([job = std::move(job)]() mutable { factory_reset_thread(std::move(job)); });
}

ResetCheckAnswer check_reset_passphrase_thread(SecretString& passphrase) {
    const ScopeGuard wiping([&] { passphrase.clear(); });
    ResetCheckAnswer answer{storage::verify_passphrase(passphrase.view()), false};
    // The folder is checked only after a correct passphrase. `writable` is therefore also false
    // for a wrong passphrase or a failed check, and `verified` has to be read first.
    if (answer.verified.has_value() && *answer.verified) answer.writable = core::vault_location_writable();
    return answer;
}

}  // namespace tarnwick::jobs
