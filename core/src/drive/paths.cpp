#include "drive/paths.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "drive/token_cache.h"
#include "path_text.h"

namespace tarnwick::drive {

namespace fs = std::filesystem;

namespace {

// Reader-writer lock: every path operation reads the override, and only start-up and the
// welcome screen ever write it.
std::shared_mutex g_override_lock;
std::optional<fs::path> DATA_DIR_OVERRIDE;
std::atomic<bool> PORTABLE_MODE{false};
// Written once, by start-up, before any other thread exists; read by the welcome screen.
std::mutex g_startup_lock;
std::optional<fs::path> g_startup_dir;

// Existence as a reader of the path sees it: links followed, any kind of entry.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool has_app_extension(const fs::path& dir) {
    const std::string ext = path_text::to_utf8(dir.filename().extension());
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

namespace {

void use_data_dir(const std::optional<fs::path>& dir) {
    if (dir) {
        set_data_dir_override(*dir);
    } else {
        clear_data_dir_override();
    }
}

}  // namespace

void set_startup_data_dir(const std::optional<fs::path>& dir) {
    {
        std::lock_guard lock(g_startup_lock);
        g_startup_dir = dir;
    }
    use_data_dir(dir);
}

void restore_startup_data_dir() {
    std::optional<fs::path> dir;
    {
        std::lock_guard lock(g_startup_lock);
        dir = g_startup_dir;
    }
    use_data_dir(dir);
}

bool holds_local_data(const fs::path& dir) {
    return entry_exists(dir / kLocalVaultFile) || entry_exists(dir / kTokenCacheFile);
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
