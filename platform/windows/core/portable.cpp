// Windows bodies of the portable-mode gate and the start-up portable rule: package identity
// stands in for the Linux gate, and no environment variable is consulted.
#include "core/portable.h"

#include "core/paths.h"
#include "win32.h"

namespace tarnwick::core {

bool is_unpackaged() {
    const win32::Api& w = win32::api();
    // Without the call (before Windows 8) there are no packages to run from.
    if (w.get_current_package_full_name == nullptr) return true;
    std::uint32_t length = 0;
    const long rc = w.get_current_package_full_name(&length, nullptr);
    if (rc == win32::kErrorInsufficientBuffer) return length == 0;
    return rc != win32::kErrorSuccess || length == 0;
}

bool portable_mode_allowed() { return is_unpackaged(); }

std::optional<std::filesystem::path> startup_portable_dir() {
    // A vault beside the executable is used, packaged or not.
    if (auto existing = core::portable_data_dir()) return existing;
    if (!is_unpackaged()) return std::nullopt;
    return core::portable_dir_beside_executable();
}

}  // namespace tarnwick::core
