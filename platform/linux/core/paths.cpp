// Linux bodies of core/paths: XDG directories, /proc/self/exe, TARNWICK_PORTABLE_DIR, the write test.
#include "core/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/paths_internal.h"
#include "fsutil.h"
#include "json.h"
#include "random.h"
#include "utf8.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppDirName = "tarnwick";

// A path pasted with a no-break space around it is trimmed like one with plain spaces; text that
// is not UTF-8 is refused whole.
std::optional<std::string> trim_unicode_space(std::string_view s) {
    if (!utf8::is_valid(s)) return std::nullopt;
    return std::string(utf8::trim_white_space(s));
}

bool is_directory(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// $HOME when set and non-empty, else the password database's entry for this user.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return fs::path(found->pw_dir);
}

// An XDG base directory: the variable when it holds an absolute path (a relative one is invalid
// by the XDG rules and ignored), else the home directory joined with the fallback.
std::optional<fs::path> xdg_home(const char* variable, std::string_view fallback) {
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return fs::path(v);
    if (std::optional<fs::path> home = home_dir()) return *home / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_data_dir() {
    std::optional<fs::path> base = xdg_home("XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / kAppDirName;
}

std::optional<fs::path> user_config_dir() {
    std::optional<fs::path> base = xdg_home("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / kAppDirName;
}

std::optional<fs::path> detail::system_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::optional<fs::path> portable_dir_from_environment() {
    // Present with any value, the empty string included: inside the sandbox the variable may
    // have been set by the host for another install.
    if (std::getenv(kFlatpakIdEnv) != nullptr) return std::nullopt;
    const char* raw = std::getenv(kPortableDirEnv);
    if (raw == nullptr) return std::nullopt;
    const std::optional<std::string> dir = trim_unicode_space(raw);
    if (!dir || dir->empty() || (*dir)[0] != '/') return std::nullopt;
    if (!is_directory(*dir)) return std::nullopt;
    return fs::path(*dir);
}

bool location_writable(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        // A link is refused rather than followed: writes replace the entry itself, so whether
        // the link's target is writable says nothing about them.
        if (!S_ISREG(st.st_mode)) return false;
        fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        return fd.valid();
    }
    if (errno != ENOENT) return false;

    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0 && !fsutil::create_private_dir(dir).has_value()) return false;
    if (::lstat(dir.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode)) return false;

    // Only creating a file proves the directory takes writes: permission bits say nothing about
    // a read-only mount, and access() answers for the real rather than the effective user.
    const random::UuidText uuid = random::uuid_v4();
    const fs::path probe = dir / (std::string(kWriteProbePrefix) + std::string(uuid.data(), uuid.size()));
    fsutil::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    fd.reset();
    (void)::unlink(probe.c_str());
    return true;
}

}  // namespace tarnwick::core
