#include "views/vault/unsaved_prompt.h"

#include <imgui.h>

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <string>
#include <utility>

#include "clipboard.h"
#include "clock.h"
#include "core/paths.h"
#include "drive/oauth.h"
#include "drive/upload.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "storage/save.h"
#include "sync/flags.h"
#include "views/vault/file_menu.h"

namespace tarnwick::views::vault {
namespace {

// The frame's half of an upload before exit: every running sync job and session task drops its
// result, the client leaves the session for the job, and the shell ends the session.
void start_upload_before_exit(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    const std::uint64_t generation = sync::invalidate_sync_sessions();
    drive::cancel_authorization();
    SaveAndExitJob job;
    job.vault_copy = s.vault;
    job.etag = s.etag;
    job.runtime = ctx.runtime;
    job.drive_client = std::exchange(s.drive_client, nullptr);
    job.key = s.key;
    job.shared_state = ctx.shared_state;
    job.sync_activity = s.sync_activity;
    job.session_generation = generation;
    job.updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    ctx.next_state = state::Busy{std::string(kEncryptingAndUploading), true};
    state::spawn_detached([job = std::move(job)]() mutable { save_and_exit_thread(std::move(job)); });
}

void save_and_exit(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    const facts::FrameFacts& facts = ctx.facts;
    if (s.read_only) {
        s.toast = state::Toast{std::string(kReadOnlyCannotSave), app::now()};
        return;
    }
    // A vault file that has gone missing is written again even with nothing new in memory.
    if (s.unsaved() || !facts.local_vault_present) {
        auto saved = storage::save_vault_envelope(s.vault, *s.key);
        if (!saved.has_value()) {
            s.toast = state::Toast{std::string(kSaveFailedPrefix) + std::string(saved.error().summary()), app::now()};
            return;
        }
    }
    s.saved_updated_at = s.vault.updated_at;
    if (s.drive_client && ctx.upload) {
        start_upload_before_exit(ctx);
        return;
    }
    s.exit_prompt = false;
    request_window_close(s);
}

asio::awaitable<Result<std::string, storage::StorageError>> upload(SaveAndExitJob& job) {
    auto guard = co_await job.drive_client->mutex.lock();
    co_return co_await drive::upload_local_vault(job.drive_client->client, job.vault_copy, *job.key, job.etag,
                                                 job.session_generation);
}

void discard_and_exit(state::VaultSession& s) {
    // The changes count as handled, so the close that follows is not stopped again.
    s.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    request_window_close(s);
}

}  // namespace

std::string upload_before_exit_failed_text(std::string_view kind_text) {
    return "Saved locally, but Google Drive sync failed (" + std::string(kind_text) + "). Close again to exit offline.";
}

void save_and_exit_thread(SaveAndExitJob job) {
    Result<std::string, storage::StorageError> uploaded = app::block_on(*job.runtime, upload(job));
    const bool writable = core::vault_location_writable();
    std::unique_lock lock(job.shared_state->mutex);
    if (sync::SESSION_GENERATION.load() == job.session_generation) {
        const bool closing = state::is_closing_busy(job.shared_state->state);
        std::string etag = uploaded.has_value() ? std::move(*uploaded) : std::move(job.etag);
        auto session = state::session_from_job({std::move(job.vault_copy), std::move(etag), std::move(job.key),
                                                std::move(job.drive_client), std::move(job.sync_activity),
                                                job.updated_at, !writable});
        if (!uploaded.has_value()) {
            session->toast = state::Toast{upload_before_exit_failed_text(uploaded.error().summary()), app::now()};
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

UnsavedChoice draw_unsaved_prompt(bool upload) {
    gui::text(upload ? kUnsavedSyncText : kUnsavedLocalText);
    gui::space(10);
    return unsaved_changes_buttons();
}

UnsavedChoice unsaved_changes_buttons() {
    UnsavedChoice choice = UnsavedChoice::None;
    if (gui::button("Save & Exit")) choice = UnsavedChoice::SaveAndExit;
    ImGui::SameLine();
    if (gui::button("Discard Changes")) choice = UnsavedChoice::Discard;
    ImGui::SameLine();
    if (gui::button("Cancel")) choice = UnsavedChoice::Cancel;
    return choice;
}

void apply_unsaved_choice(UnsavedChoice choice, UnsavedContext& ctx) {
    switch (choice) {
        case UnsavedChoice::None:
            return;
        case UnsavedChoice::SaveAndExit:
            save_and_exit(ctx);
            return;
        case UnsavedChoice::Discard:
            discard_and_exit(ctx.session);
            return;
        case UnsavedChoice::Cancel:
            ctx.session.exit_prompt = false;
            return;
    }
}

}  // namespace tarnwick::views::vault
