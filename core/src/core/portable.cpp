#include "core/portable.h"

#include "drive/paths.h"

namespace tarnwick::core {

bool is_portable_mode() { return drive::is_portable_mode(); }

}  // namespace tarnwick::core

// =============================================================================================
// Linux body. The Windows build asks whether it runs without package identity instead
// (platform/windows/core/portable.cpp).
// =============================================================================================

#include <cstdlib>
#include <string_view>

namespace tarnwick::core {

bool portable_mode_allowed() {
    if (std::getenv(drive::kFlatpakIdEnv) != nullptr) return false;
    if (drive::portable_dir_from_environment().has_value()) return true;
    const auto beside = drive::portable_dir_beside_executable();
    if (!beside) return false;
    // Compared byte for byte, unresolved: every pattern is ASCII, so the bytes of a name that is
    // not valid UTF-8 can match only where its replacement text would too.
    const std::string_view dir = beside->native();
    if (dir == "/bin" || dir == "/usr/bin" || dir == "/usr/local/bin") return false;
    if (dir.starts_with("/app/") || dir.ends_with("/.local/bin")) return false;
    return true;
}

}  // namespace tarnwick::core
