// Portable mode as the screens ask about it: whether this run is portable, and whether portable
// mode may be offered at all. Where the portable directory is, and the override that selects it,
// belong to drive/paths; nothing here changes them.
#pragma once

namespace tarnwick::core {

// The same answer as drive::is_portable_mode: the entry the screens use.
bool is_portable_mode();

// Whether portable mode may be offered. Platform-specific. On Linux: never inside a Flatpak; always
// when TARNWICK_PORTABLE_DIR names an absolute, existing directory; otherwise only when the
// executable's home directory is not a system or per-user binary directory (/bin, /usr/bin,
// /usr/local/bin, anything under /app/, or a directory ending in /.local/bin), where a vault
// beside the program would mix with other programs' files.
bool portable_mode_allowed();

}  // namespace tarnwick::core
