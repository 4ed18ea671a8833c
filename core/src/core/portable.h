// Portable mode as the screens ask about it: whether this run is portable, and whether portable
// mode may be offered at all. Where the portable directory is, and the override that selects it,
// belong to drive/paths; nothing here changes them.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick::core {

// The same answer as drive::is_portable_mode: the entry the screens use.
bool is_portable_mode();

// Whether portable mode may be offered. Platform-specific. On Windows: exactly when the process
// runs without package identity (is_unpackaged). On Linux: never inside a Flatpak; always
// when TARNWICK_PORTABLE_DIR names an absolute, existing directory; otherwise only when the
// executable's home directory is not a system or per-user binary directory (/bin, /usr/bin,
// /usr/local/bin, anything under /app/, or a directory ending in /.local/bin), where a vault
// beside the program would mix with other programs' files.
bool portable_mode_allowed();

// Whether the running executable's name asks for portable mode: a file name starting with
// "Tarnwick_Win_" or "Tarnwick_Linux_", or a third ancestor folder named "Tarnwick_Mac_*.app"
// (X.app/Contents/MacOS/program). Names that are not valid UTF-8 never match.
bool executable_asks_for_portable(const std::filesystem::path& exe);

// The directory start-up makes the data directory, if any, by the first rule that applies: a
// portable directory that already holds a vault; nothing when portable mode is not allowed;
// TARNWICK_PORTABLE_DIR when it names an absolute, existing directory; the directory beside an
// executable whose name asks for it. Platform-specific: on Windows a portable directory that
// already holds a vault, else nothing for a packaged run, else the executable's folder, unless
// that folder holds no vault or token cache while the per-user data folder does (nothing then).
std::optional<std::filesystem::path> startup_portable_dir();

#if defined(TARNWICK_WINDOWS_BODIES)
// True when the process does not run from an installed (MSIX) package.
bool is_unpackaged();
#endif

}  // namespace tarnwick::core
