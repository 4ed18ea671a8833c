#include "views/vault/unsaved_prompt.h"

#include <imgui.h>

#include <string>
#include <utility>

#include "clock.h"
#include "core/paths.h"
#include "drive/oauth.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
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
    jobs::SaveAndExitJob job;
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
    jobs::start_save_and_exit(std::move(job));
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
        auto saved = jobs::save_for_exit(s.vault, *s.key);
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

void discard_and_exit(state::VaultSession& s) {
    // The changes count as handled, so the close that follows is not stopped again.
    s.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    request_window_close(s);
}

}  // namespace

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
