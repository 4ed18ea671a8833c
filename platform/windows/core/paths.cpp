// Windows bodies of core/paths: the roaming application-data folder, the executable's path from
// the loader, and no environment variable for portable mode (package identity decides instead).
#include "core/paths.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths_internal.h"
#include "fsutil.h"
#include "path_text.h"
#include "random.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kAppDirName = L"Tarnwick";

std::mutex g_roaming_seam_lock;
std::optional<fs::path> g_roaming_seam;

std::optional<fs::path> roaming_app_data() {
    {
        std::lock_guard lock(g_roaming_seam_lock);
        if (g_roaming_seam) return *g_roaming_seam;
    }
    wchar_t buf[MAX_PATH];
    if (::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK || buf[0] == L'\0')
        return std::nullopt;
    return fs::path(buf);
}

}  // namespace

std::optional<fs::path> user_data_dir() {
    std::optional<fs::path> base = roaming_app_data();
    if (!base) return std::nullopt;
    return *base / kAppDirName / L"data";
}

std::optional<fs::path> user_config_dir() {
    std::optional<fs::path> base = roaming_app_data();
    if (!base) return std::nullopt;
    return *base / kAppDirName / L"config";
}

std::optional<fs::path> detail::system_executable_path() {
    // A path may be longer than MAX_PATH; a result that fills the buffer was cut.
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}

std::optional<fs::path> portable_dir_from_environment() { return std::nullopt; }

bool location_writable(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A link is refused rather than followed, as on Linux.
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
        fsutil::UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
        return fd.valid();
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;

    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (!fsutil::exists(dir) && !fsutil::create_private_dir(dir).has_value()) return false;
    const DWORD dir_attributes = ::GetFileAttributesW(dir.c_str());
    if (dir_attributes != INVALID_FILE_ATTRIBUTES && (dir_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;

    // Only creating a file proves the folder takes writes: its attributes say nothing about
    // its access list or a read-only share.
    const random::UuidText uuid = random::uuid_v4();
    const fs::path probe =
        dir / path_text::from_utf8(std::string(kWriteProbePrefix) + std::string(uuid.data(), uuid.size()));
    fsutil::UniqueFd fd(
        ::_wopen(probe.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
    if (!fd.valid()) return false;
    fd.reset();
    (void)::DeleteFileW(probe.c_str());
    return true;
}

namespace testing {

void set_roaming_app_data(const fs::path& dir) {
    std::lock_guard lock(g_roaming_seam_lock);
    g_roaming_seam = dir;
}

void clear_roaming_app_data() {
    std::lock_guard lock(g_roaming_seam_lock);
    g_roaming_seam.reset();
}

}  // namespace testing

}  // namespace tarnwick::core
