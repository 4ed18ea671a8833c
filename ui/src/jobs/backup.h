// The backup a chosen file receives from the File menu's "Backup Vault...": the latest edits saved
// first, then the vault file's bytes without its sync members, written atomically; never onto the
// vault file in use or another of the program's files. A job that the frame with the file dialog's
// answer starts and later frames poll.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/job.h"
#include "secret.h"
#include "state/state.h"

namespace tarnwick::jobs {

inline constexpr std::string_view kBackupRefused =
    "Backup refused: choose a different destination than the active vault file.";
inline constexpr std::string_view kBackupRefusedDataFile =
    "Backup refused: choose a destination that is not one of Tarnwick's own files.";
inline constexpr std::string_view kBackupFlushFailed = "Backup failed (could not flush latest edits): ";
inline constexpr std::string_view kBackupFailed = "Backup failed: ";
inline constexpr std::string_view kBackupSaved = "Encrypted vault backup saved.";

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

// The job's body: the session's unsaved edits saved under the screen-state lock while its session is
// current (jobs/vault_write.h says why), the vault file read under the same lock, then the backup
// written to `chosen` outside it; the toast that tells how it went.
std::string write_backup(const state::SharedAppState& shared, std::uint64_t session_generation,
                         const std::filesystem::path& chosen);

struct BackupJob : Handle<std::string> {};
[[nodiscard]] std::shared_ptr<BackupJob> start_backup(const state::SharedAppState& shared,
                                                      std::filesystem::path chosen);

}  // namespace tarnwick::jobs
