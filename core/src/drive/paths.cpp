#include "drive/paths.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "drive/token_cache.h"

namespace tarnwick::drive {

namespace fs = std::filesystem;

namespace {

// Reader-writer lock: every path operation reads the override, and only start-up and the
// welcome screen ever write it.
std::shared_mutex g_override_lock;
std::optional<fs::path> DATA_DIR_OVERRIDE;
std::atomic<bool> PORTABLE_MODE{false};

// Existence as a reader of the path sees it: links followed, any kind of entry.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool has_app_extension(const fs::path& dir) {
    const std::string ext = dir.filename().extension().string();
    if (ext.size() != 4 || ext[0] != '.') return false;
    for (std::size_t i = 1; i < ext.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ext[i])) != "app"[i - 1]) return false;
    return true;
}

// The parent of p, or none for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    return parent;
}

}  // namespace

fs::path data_dir() {
    if (auto dir = data_dir_override()) return *dir;
    if (auto dir = portable_data_dir()) return *dir;
    if (auto dir = user_data_dir()) return *dir;
    return fs::path(".");
}

fs::path local_vault_path() { return data_dir() / kLocalVaultFile; }
fs::path token_cache_path() { return data_dir() / kTokenCacheFile; }
fs::path local_state_path() { return data_dir() / kLocalStateFile; }
fs::path pending_remote_path() { return data_dir() / kPendingRemoteFile; }

std::optional<fs::path> data_dir_override() {
    std::shared_lock lock(g_override_lock);
    return DATA_DIR_OVERRIDE;
}

void set_data_dir_override(const fs::path& dir) {
    {
        std::unique_lock lock(g_override_lock);
        DATA_DIR_OVERRIDE = dir;
    }
    PORTABLE_MODE.store(true);
    // The remembered key tag belongs to the cache of the directory we are leaving.
    reset_token_cache_flag();
}

void clear_data_dir_override() {
    // Flag first: a reader that still sees the override then answers "not portable" by the
    // override rule rather than "portable" for a directory that is going away.
    PORTABLE_MODE.store(false);
    {
        std::unique_lock lock(g_override_lock);
        DATA_DIR_OVERRIDE.reset();
    }
    reset_token_cache_flag();
}

std::optional<fs::path> executable_home_dir(const fs::path& exe) {
    const std::optional<fs::path> parent = parent_of(exe);
    if (!parent) return std::nullopt;
    // A macOS-style bundle X.app/Contents/MacOS/exe belongs to the directory holding X.app, so
    // a portable vault sits beside the bundle rather than inside it.
    if (parent->filename() == "MacOS") {
        const std::optional<fs::path> contents = parent_of(*parent);
        if (contents && contents->filename() == "Contents") {
            const std::optional<fs::path> bundle = parent_of(*contents);
            if (bundle && has_app_extension(*bundle)) {
                if (std::optional<fs::path> home = parent_of(*bundle)) return home;
            }
        }
    }
    return parent;
}

std::optional<fs::path> portable_dir_from_executable(const fs::path& exe) {
    if (std::optional<fs::path> home = executable_home_dir(exe); home && entry_exists(*home / kLocalVaultFile))
        return home;
    if (std::optional<fs::path> parent = parent_of(exe); parent && entry_exists(*parent / kLocalVaultFile))
        return parent;
    return std::nullopt;
}

bool is_portable_mode() {
    if (PORTABLE_MODE.load()) return true;
    if (data_dir_override().has_value()) return false;
    return portable_data_dir().has_value();
}

bool vault_location_writable() { return location_writable(local_vault_path()); }

}  // namespace tarnwick::drive

// =============================================================================================
// Linux bodies. The Windows build has its own in platform/windows/drive/paths.cpp.
// =============================================================================================

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fsutil.h"
#include "json.h"
#include "random.h"
#include "utf8.h"

namespace tarnwick::drive {

namespace {

constexpr std::string_view kAppDirName = "tarnwick";

std::mutex g_executable_seam_lock;
std::optional<fs::path> g_executable_seam;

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

std::optional<fs::path> running_executable_path() {
    {
        std::lock_guard lock(g_executable_seam_lock);
        if (g_executable_seam) {
            if (g_executable_seam->empty()) return std::nullopt;
            return *g_executable_seam;
        }
    }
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

std::optional<fs::path> portable_data_dir() {
    if (std::optional<fs::path> dir = portable_dir_from_environment()) {
        struct stat st;
        if (::stat((*dir / kLocalVaultFile).c_str(), &st) == 0) return dir;
    }
    const std::optional<fs::path> exe = running_executable_path();
    if (!exe) return std::nullopt;
    return portable_dir_from_executable(*exe);
}

std::optional<fs::path> portable_dir_beside_executable() {
    if (std::optional<fs::path> dir = portable_dir_from_environment()) return dir;
    const std::optional<fs::path> exe = running_executable_path();
    if (!exe) return std::nullopt;
    return executable_home_dir(*exe);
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

namespace testing {

void set_executable_path(const fs::path& exe) {
    std::lock_guard lock(g_executable_seam_lock);
    g_executable_seam = exe;
}

void clear_executable_path() {
    std::lock_guard lock(g_executable_seam_lock);
    g_executable_seam.reset();
}

}  // namespace testing

}  // namespace tarnwick::drive
