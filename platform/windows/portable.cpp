// Windows bodies of the portable-mode gate and the start-up portable rule: package identity
// stands in for the Linux gate, and no environment variable is consulted.
#include "core/portable.h"

#include "drive/paths.h"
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
    if (auto existing = drive::portable_data_dir()) return existing;
    if (!is_unpackaged()) return std::nullopt;
    // A copy that signed in to Google Drive before this build kept its token cache and vault in
    // the per-user folder: they are found there again, unless the folder beside the executable
    // already holds data of its own.
    const auto beside = drive::portable_dir_beside_executable();
    if (beside && drive::holds_local_data(*beside)) return beside;
    if (const auto user = drive::user_data_dir(); user && drive::holds_local_data(*user)) return std::nullopt;
    return beside;
}

}  // namespace tarnwick::core
