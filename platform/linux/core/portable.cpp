// Linux bodies of the portable-mode gate and the start-up portable rule.
#include "core/portable.h"

#include <cstdlib>
#include <string_view>

#include "core/paths.h"

namespace tarnwick::core {

bool portable_mode_allowed() {
    if (std::getenv(core::kFlatpakIdEnv) != nullptr) return false;
    if (core::portable_dir_from_environment().has_value()) return true;
    const auto beside = core::portable_dir_beside_executable();
    if (!beside) return false;
    // Compared byte for byte, unresolved: every pattern is ASCII, so the bytes of a name that is
    // not valid UTF-8 can match only where its replacement text would too.
    const std::string_view dir = beside->native();
    if (dir == "/bin" || dir == "/usr/bin" || dir == "/usr/local/bin") return false;
    if (dir.starts_with("/app/") || dir.ends_with("/.local/bin")) return false;
    return true;
}

std::optional<std::filesystem::path> startup_portable_dir() {
    if (auto existing = core::portable_data_dir()) return existing;
    if (!portable_mode_allowed()) return std::nullopt;
    if (auto from_env = core::portable_dir_from_environment()) return from_env;
    const auto exe = core::running_executable_path();
    if (!exe || !executable_asks_for_portable(*exe)) return std::nullopt;
    return core::portable_dir_beside_executable();
}

}  // namespace tarnwick::core
