#include "core/portable.h"

#include "drive/paths.h"
#include "utf8.h"

namespace tarnwick::core {

bool is_portable_mode() { return drive::is_portable_mode(); }

bool executable_asks_for_portable(const std::filesystem::path& exe) {
    const std::string name = exe.filename().native();
    if (utf8::is_valid(name) && (name.starts_with("Tarnwick_Win_") || name.starts_with("Tarnwick_Linux_"))) {
        return true;
    }
    const std::filesystem::path folder = exe.parent_path();
    const std::filesystem::path parent = folder.parent_path();
    const std::filesystem::path third = parent.parent_path();
    // Three real ancestors: a path too short to have them yields itself or an empty parent.
    if (folder.empty() || parent.empty() || third.empty() || folder == parent || parent == third) return false;
    const std::string bundle = third.filename().native();
    return utf8::is_valid(bundle) && bundle.size() >= 13 && bundle.starts_with("Tarnwick_Mac_") &&
           bundle.ends_with(".app");
}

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

std::optional<std::filesystem::path> startup_portable_dir() {
    if (auto existing = drive::portable_data_dir()) return existing;
    if (!portable_mode_allowed()) return std::nullopt;
    if (auto from_env = drive::portable_dir_from_environment()) return from_env;
    const auto exe = drive::running_executable_path();
    if (!exe || !executable_asks_for_portable(*exe)) return std::nullopt;
    return drive::portable_dir_beside_executable();
}

}  // namespace tarnwick::core
