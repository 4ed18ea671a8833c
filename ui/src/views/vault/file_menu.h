// The vault screen's File menu: backup export (written by jobs/backup), the settings snapshot taken
// on opening Settings, locking and quitting. It never uploads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "jobs/backup.h"
#include "jobs/file_dialog.h"
#include "secret.h"
#include "state/state.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kBackupFilterName = "Encrypted Vault";
inline constexpr std::string_view kBackupExtension = "enc";
inline constexpr std::string_view kBackupProposedName = "Tarnwick_backup.enc";
inline constexpr std::string_view kBackupDialogTitle = "Backup Vault";
inline constexpr std::string_view kNoFileDialog = "No file dialog available (install zenity or kdialog)";

// What the menu's items change: the session, the next screen, and for Settings the live settings
// it snapshots and the count of its openings.
struct FileMenuTarget {
    state::VaultSession& session;
    std::optional<state::AppState>& next_state;
    const core::AppConfig& config;
    std::optional<SettingsSnapshot>& settings_snapshot;
    std::uint32_t& settings_open_count;
};

struct FileMenuView {
    bool read_only = false;   // a read-only vault has no Import submenu
    bool backing_up = false;  // a backup's job runs: "Backup Vault..." waits for it
};

struct FileMenuAction {
    bool backup = false;
    bool settings = false;
    bool import_csv = false;
    bool import_password_safe = false;
    bool lock = false;
    bool quit = false;
};

// The menu's items, drawn inside the open "File" menu; a chosen item closes the menu.
[[nodiscard]] FileMenuAction draw_file_menu(const FileMenuView& view);
// After drawing: the backup's or an import's file dialog asked for, Settings opened (with the
// snapshot, once per opening), the vault locked after its save, or the close rule run. True when
// the vault was locked: the caller wipes the App's secrets and applies nothing else to the session.
[[nodiscard]] bool apply_file_menu(FileMenuTarget& target, const FileMenuAction& action);

// Opens the native file dialog on a worker for `purpose`, abandoning one still open.
void start_file_pick(state::VaultSession& session, state::FilePickWait::Purpose purpose, jobs::PickRequest request);
// Once a frame, menu open or not: acts on the dialog's answer when it has come (the backup's write
// starts, an import's dialog opens; no way of asking at all gives the toast kNoFileDialog), and
// shows the toast of a backup's write that has ended.
void poll_file_pick(state::VaultSession& session, const state::SharedAppState& shared);

using jobs::backup_json;
using jobs::is_active_vault_path;
using jobs::is_program_file_path;
using jobs::kBackupFailed;
using jobs::kBackupFlushFailed;
using jobs::kBackupRefused;
using jobs::kBackupRefusedDataFile;
using jobs::kBackupSaved;

// Asks the window to close as the window's own close button does: with unsaved changes the
// "Unsaved Changes" prompt opens instead. The clipboard is cleared first if it still holds ours.
void request_window_close(state::VaultSession& session);

}  // namespace tarnwick::views::vault
