// Where Tarnwick's files live: the data directory (per-user, portable, or the process-wide
// override) and the name of every file in it, plus the test of whether the vault's location
// accepts writes. Paths are worked out afresh on every call and never cached. Apart from the write
// test's transient probe file, nothing here creates, reads or writes a file; the owners do.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::drive {

// Every name the data directory may hold.
inline constexpr std::string_view kLocalVaultFile = "local_vault.enc";
// The vault file's name with its extension replaced by "etag".
inline constexpr std::string_view kEtagFile = "local_vault.etag";
inline constexpr std::string_view kLocalStateFile = "local_state.enc";
inline constexpr std::string_view kBaseSnapshotFile = "local_vault.base.enc";
inline constexpr std::string_view kPendingRemoteFile = "local_vault.enc.pending_remote";
inline constexpr std::string_view kPrechangeFile = "local_vault.enc.prechange";
inline constexpr std::string_view kPremigrateFile = "local_vault.enc.premigrate";
// Followed by Unix seconds, "-" and a number.
inline constexpr std::string_view kConflictBackupPrefix = "local_vault.enc.conflict-";
// Names used by older builds: never written any more, only removed.
inline constexpr std::string_view kLegacyBackupFile = "local_vault.enc.bak";
inline constexpr std::string_view kLegacyCorruptPrefix = "local_vault.enc.corrupt-";
inline constexpr std::string_view kTokenCacheFile = "tokencache.enc";
inline constexpr std::string_view kAuditLogFile = "tarnwick.log";
// Followed by a random UUID; exists only while location_writable runs.
inline constexpr std::string_view kWriteProbePrefix = ".tarnwick_write_probe_";
// The settings file, in the configuration directory rather than the data directory.
inline constexpr std::string_view kConfigFile = "config.json";

// Environment variables consulted on Linux.
inline constexpr const char* kPortableDirEnv = "TARNWICK_PORTABLE_DIR";
inline constexpr const char* kFlatpakIdEnv = "FLATPAK_ID";

// The data directory in force, first match wins: the override; a portable directory that holds
// a vault; the per-user data directory; "." when no home directory can be found. Never created
// here: the first atomic write into it makes it, private.
std::filesystem::path data_dir();

// data_dir() joined with the file's name.
std::filesystem::path local_vault_path();
std::filesystem::path token_cache_path();
std::filesystem::path local_state_path();
std::filesystem::path pending_remote_path();

// The per-user directories, or none when no home can be found. Platform-specific: on Linux
// "tarnwick" under the XDG data and configuration homes (the variable when it holds an absolute
// path, else ~/.local/share and ~/.config).
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_config_dir();

// The process-wide override. Setting it also switches portable mode on, clearing it switches
// portable mode off; both make the token cache forget the key tag of the previous directory.
// Meant for start-up and the welcome screen, while no storage work runs: the override and the
// portable flag are two separate stores, so another thread may briefly see one changed before
// the other.
std::optional<std::filesystem::path> data_dir_override();
void set_data_dir_override(const std::filesystem::path& dir);
void clear_data_dir_override();

// Start-up's choice for this run: the override it sets (none: the per-user directories), kept so
// that the welcome screen's Drive sign-in can return to it after "Use Portable Mode" pointed
// elsewhere. A copy's token cache and vault must lie where its next start looks, and that start
// makes the same choice again.
void set_startup_data_dir(const std::optional<std::filesystem::path>& dir);
// The override start-up set again, or none when it set none.
void restore_startup_data_dir();

// Whether dir holds a vault or a token cache: the data a start decision opens.
bool holds_local_data(const std::filesystem::path& dir);

// TARNWICK_PORTABLE_DIR with surrounding white space trimmed, when FLATPAK_ID is absent (a
// sandboxed install never runs portable), the value is valid UTF-8, and it names an absolute,
// existing directory (links followed). Whether a vault is there is not checked. Platform-specific:
// the Windows build never consults the environment.
std::optional<std::filesystem::path> portable_dir_from_environment();

// A portable directory that already holds local_vault.enc: TARNWICK_PORTABLE_DIR (unless in a
// Flatpak) when it is an absolute directory holding one, else the running executable's home or
// parent directory when that holds one. Platform-specific.
std::optional<std::filesystem::path> portable_data_dir();

// Where a new portable vault would go: TARNWICK_PORTABLE_DIR (unless in a Flatpak) when it is an
// absolute, existing directory, else the running executable's home directory. Platform-specific.
std::optional<std::filesystem::path> portable_dir_beside_executable();

// The directory that counts as the executable's home: its parent, except that an executable in
// X.app/Contents/MacOS (".app" in any ASCII case) belongs to the directory holding X.app.
std::optional<std::filesystem::path> executable_home_dir(const std::filesystem::path& exe);

// The executable's home directory, else its plain parent, whichever holds local_vault.enc.
std::optional<std::filesystem::path> portable_dir_from_executable(const std::filesystem::path& exe);

// True when this process chose portable mode; otherwise false under an override, else whether a
// portable directory with a vault is found. Evaluated on every call, so a vault placed beside the
// executable turns portable mode on without any override.
bool is_portable_mode();

// Whether local_vault.enc could be written where it lies now.
bool vault_location_writable();

// Whether path could be written: an existing regular file must open for writing (a link or any
// other kind of entry never counts); for a missing one, its directory (created, private, when
// missing) must accept a probe file, which is removed again at once.
bool location_writable(const std::filesystem::path& path);

// The running executable as the operating system reports it, or none. Platform-specific.
std::optional<std::filesystem::path> running_executable_path();

// Test seam: pretends the running executable lives at the given path (an empty path: it cannot
// be determined). Process-wide. Not for production code.
namespace testing {
void set_executable_path(const std::filesystem::path& exe);
void clear_executable_path();
#if defined(TARNWICK_WINDOWS_BODIES)
// Windows keeps the per-user folders under the roaming application data, which no environment
// variable moves: tests give each case a folder of its own here, as HOME and the XDG variables do
// on Linux.
void set_roaming_app_data(const std::filesystem::path& dir);
void clear_roaming_app_data();
#endif
}  // namespace testing

}  // namespace tarnwick::drive
