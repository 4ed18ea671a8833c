// The vault screen's File menu: backup export, the settings snapshot taken on opening Settings,
// locking and quitting; and the two pieces of the backup that need no GUI: the check that keeps a
// backup off the vault file in use, and the backup's bytes. It never uploads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "secret.h"
#include "state.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kBackupFilterName = "Encrypted Vault";
inline constexpr std::string_view kBackupExtension = "enc";
inline constexpr std::string_view kBackupProposedName = "Tarnwick_backup.enc";
inline constexpr std::string_view kBackupDialogTitle = "Backup Vault";
inline constexpr std::string_view kBackupRefused =
    "Backup refused: choose a different destination than the active vault file.";
inline constexpr std::string_view kBackupRefusedDataFile =
    "Backup refused: choose a destination that is not one of Tarnwick's own files.";
inline constexpr std::string_view kBackupFlushFailed = "Backup failed (could not flush latest edits): ";
inline constexpr std::string_view kBackupFailed = "Backup failed: ";
inline constexpr std::string_view kBackupSaved = "Encrypted vault backup saved.";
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
    bool read_only = false;  // a read-only vault has no Import submenu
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
void start_file_pick(state::VaultSession& session, state::FilePickWait::Purpose purpose, platform::PickRequest request);
// Once a frame, menu open or not: acts on the dialog's answer when it has come (the backup is
// written, an import's dialog opens; no way of asking at all gives the toast kNoFileDialog).
void poll_file_pick(state::VaultSession& session);

// Whether `chosen` designates the vault file at `active`: the same components, or the same file
// once links, ".." and other spellings are resolved (for a file that does not exist yet, through
// the part of its path that exists, the directories a write would create taken as written), or
// another name of the same file (a hard link, another case on a file system that ignores it).
bool is_active_vault_path(const std::filesystem::path& active, const std::filesystem::path& chosen);

// Whether `chosen`, resolved as is_active_vault_path resolves it, designates one of the program's
// other files: in the data directory the vault's companions, the version-tag sidecar, the local
// state, the base snapshot, the token cache, the log and their temporaries; the settings file.
bool is_program_file_path(const std::filesystem::path& chosen);

// The backup of a vault file: a JSON object without "etag" and "unsynced_changes", compact, with
// the members of every object sorted by name; anything else comes back byte for byte.
SecretBytes backup_json(SecretBytes file_bytes);

// Asks the window to close as the window's own close button does: with unsaved changes the
// "Unsaved Changes" prompt opens instead. The clipboard is cleared first if it still holds ours.
void request_window_close(state::VaultSession& session);

}  // namespace tarnwick::views::vault
