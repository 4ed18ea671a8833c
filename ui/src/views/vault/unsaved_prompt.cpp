#include "views/vault/unsaved_prompt.h"

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/paths.h"
#include "drive/oauth.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "views/vault/file_menu.h"

namespace tarnwick::views::vault {
namespace {

// The frame's half of an upload before exit: every running sync job and session task drops its
// result, the client leaves the session for the job, and the shell ends the session.
void start_upload_before_exit(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    const std::uint64_t generation = state::invalidate_sync_sessions();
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
    job.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    ctx.next_state = state::Busy{std::string(kEncryptingAndUploading), true};
    jobs::start_save_and_exit(std::move(job));
}

// Once the vault file holds what the session holds: the upload, or the close.
void exit_after_save(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    if (s.drive_client && ctx.upload) {
        start_upload_before_exit(ctx);
        return;
    }
    s.exit_prompt = false;
    request_window_close(s);
}

void save_and_exit(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    if (s.read_only) {
        s.toast = state::Toast{std::string(kReadOnlyCannotSave), state::now()};
        return;
    }
    // A vault file that has gone missing is written again even with nothing new in memory.
    if (s.unsaved() || !ctx.facts.local_vault_present) {
        s.exit_save = jobs::start_save_for_exit(ctx.shared_state);
        return;
    }
    exit_after_save(ctx);
}

// The local save's result, in a later frame. One dropped by a lock or a reset leaves the prompt as
// it was; the session it was for is gone.
void take_exit_save(UnsavedContext& ctx) {
    state::VaultSession& s = ctx.session;
    std::optional<jobs::ExitSaveMessage> arrived;
    if (jobs::poll(*s.exit_save, arrived) == jobs::Polled::Waiting) return;
    s.exit_save.reset();
    if (!arrived) return;
    if (!arrived->has_value()) {
        s.toast = state::Toast{std::string(kSaveFailedPrefix) + std::string(arrived->error().summary()), state::now()};
        return;
    }
    s.saved_updated_at = std::max(s.saved_updated_at, arrived->value());
    exit_after_save(ctx);
}

void discard_and_exit(state::VaultSession& s) {
    // The changes count as handled, so the close that follows is not stopped again.
    s.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    request_window_close(s);
}

}  // namespace

UnsavedChoice draw_unsaved_prompt(bool upload, bool saving) {
    gui::text(upload ? kUnsavedSyncText : kUnsavedLocalText);
    gui::space(10);
    ImGui::BeginDisabled(saving);
    const UnsavedChoice choice = unsaved_changes_buttons();
    ImGui::EndDisabled();
    if (!saving) return choice;
    ImGui::SameLine();
    gui::spinner("##exit_saving");
    return UnsavedChoice::None;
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
    if (ctx.session.exit_save) {
        take_exit_save(ctx);
        return;
    }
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
