/*
 * Turns File menu clicks into work on the session. draw_file_menu only reports what was chosen,
 * and apply_file_menu carries it out. A choice that needs a path takes two steps: start_file_pick
 * leaves a pending dialog and its purpose in the session, and poll_file_pick, run each frame,
 * takes the answer and starts the backup job or opens the import dialog. Locking saves first, and
 * quitting with unsaved changes only raises a prompt.
 */
#include "views/vault/file_menu.h"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clipboard.h"
#include "gui/memory.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "jobs/backup.h"
#include "jobs/file_dialog.h"
#include "jobs/lock_save.h"
#include "state/clock.h"
#include "views/vault/import_dialogs.h"
#include "views/vault/settings.h"

namespace tarnwick::views::vault {
namespace {

constexpr std::string_view kLockFailedPrefix = "Could not lock: failed to save vault (";
constexpr std::string_view kLockFailedSuffix = "). Use Quit -> Discard Changes to exit without saving.";

// Replaces a toast still showing; the time stamp marks when the new one began.
void post(state::VaultSession& s, std::string text) { s.toast = state::Toast{std::move(text), state::now()}; }

void ask_backup_path(state::VaultSession& s) {
    const jobs::FileFilter filter{std::string(kBackupFilterName), {std::string(kBackupExtension)}};
    start_file_pick(s, state::FilePickWait::Purpose::Backup,
                    jobs::PickRequest{jobs::PickRequest::Mode::Save, std::string(kBackupDialogTitle), filter,
                                      std::string(kBackupProposedName)});
}

// Saves before anything else: on failure the screen stays, a toast says why, and the false result
// keeps the caller from treating the vault as locked.
bool lock_vault(FileMenuTarget& t) {
    state::VaultSession& s = t.session;
    if (auto saved = jobs::save_unsaved(s); !saved.has_value()) {
        post(s, std::string(kLockFailedPrefix) + std::string(saved.error().summary()) + std::string(kLockFailedSuffix));
        return false;
    }
    (void)clipboard::clear_if_unchanged();
    t.next_state = state::Starting{};
    gui::request_gui_memory_reset();
    return true;
}

}  // namespace

void start_file_pick(state::VaultSession& s, state::FilePickWait::Purpose purpose, jobs::PickRequest request) {
    // Without this the old dialog would live on until the new one had been built, since the right
    // side of the assignment runs first.
    s.file_pick.reset();
    s.file_pick = state::FilePickWait{purpose, std::make_unique<jobs::PendingPick>(std::move(request))};
}

void poll_file_pick(state::VaultSession& s, const state::SharedAppState& shared) {
    // Ahead of the early return, so a finished backup is reported with no dialog open.
    jobs::take_toast_job(s.backup_job, s.toast);
    if (!s.file_pick) return;
    std::optional<jobs::PickResult> answer = s.file_pick->pick->take();
    if (!answer) return;  // the dialog's worker asks for a repaint when the user answers
    // Read before the reset destroys it; the answer is a local and outlives the wait.
    const state::FilePickWait::Purpose purpose = s.file_pick->purpose;
    s.file_pick.reset();
    if (answer->status == jobs::PickResult::Status::Unavailable) {
        post(s, std::string(kNoFileDialog));
        return;
    }
    // Any other answer without a chosen file ends the wait silently.
    if (answer->status != jobs::PickResult::Status::Chosen) return;
    switch (purpose) {
        case state::FilePickWait::Purpose::Backup:
            s.backup_job = jobs::start_backup(shared, std::move(answer->path));
            return;
        case state::FilePickWait::Purpose::ImportCsv:
            open_csv_import(s, std::move(answer->path));
            return;
        case state::FilePickWait::Purpose::ImportPasswordSafe:
            open_password_safe_import(s, std::move(answer->path));
            return;
    }
}

FileMenuAction draw_file_menu(const FileMenuView& view) {
    FileMenuAction action;
    // A plain button leaves its popup open, unlike an ImGui menu item, so a click closes the menu
    // by hand.
    const auto item = [](std::string_view label) {
        const bool clicked = gui::button(label);
        if (clicked) ImGui::CloseCurrentPopup();
        return clicked;
    };
    ImGui::BeginDisabled(view.backing_up);
    action.backup = item("Backup Vault...");
    ImGui::EndDisabled();
    action.settings = item("Settings");
    if (!view.read_only) {
        if (gui::begin_menu("Import")) {
            const ImportMenuAction import = draw_import_menu();
            action.import_csv = import.csv;
            action.import_password_safe = import.password_safe;
            ImGui::EndMenu();
        }
    }
    action.lock = item("Lock Vault");
    action.quit = item("Quit");
    return action;
}

bool apply_file_menu(FileMenuTarget& t, const FileMenuAction& action) {
    state::VaultSession& s = t.session;
    if (action.backup) ask_backup_path(s);
    if (action.settings) views::vault::open_settings(s, t.config, t.settings_snapshot, t.settings_open_count);
    apply_import_menu(s, ImportMenuAction{action.import_csv, action.import_password_safe});
    // lock_vault runs only when asked for, and a failed save gives false, so true means the lock
    // went through.
    const bool locked = action.lock && lock_vault(t);
    if (action.quit) request_window_close(s);
    return locked;
}

void request_window_close(state::VaultSession& session) {
    (void)clipboard::clear_if_unchanged();
    // The flag alone closes nothing; without unsaved changes the close is requested at once.
    if (session.unsaved()) {
        session.exit_prompt = true;
    } else {
        gui::request_close();
    }
}

}  // namespace tarnwick::views::vault
