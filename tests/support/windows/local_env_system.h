// Windows half of local_env.h. Windows has no POSIX modes, and no way for a test to make a folder
// refuse its own user's writes without changing access lists, so the read-only runs report that
// none is available and their tests skip.
#pragma once

#include <windows.h>
#include <gtest/gtest.h>
#include <psapi.h>
#include <stdlib.h>
#include <sys/types.h>
#include <tlhelp32.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "drive/paths.h"
#include "random.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

using mode_t = unsigned;

inline fs::path make_temp_dir(std::string_view prefix) {
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const random::UuidText uuid = random::uuid_v4();
        fs::path dir = fs::path(::testing::TempDir()) / (std::string(prefix) + "." + std::string(uuid.data(), 8));
        if (fs::create_directory(dir, ec)) return dir;
    }
    ADD_FAILURE() << "no temporary folder: " << ec.message();
    return {};
}

// The write bit Windows keeps (the read-only attribute) is all a mode can say there.
inline mode_t mode_of(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return 0;
    return static_cast<mode_t>(st.permissions()) & 07777;
}

// Windows sets no mode: what the program makes takes its folder's access list, which keeps other
// users out under the profile. What a mode can still say there is the read-only attribute (the
// owner's write bit), which would refuse the next replace or delete; so only that bit is compared.
inline ::testing::AssertionResult has_mode(const fs::path& p, mode_t want) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return ::testing::AssertionFailure() << p << " is missing";
    const bool writable = (st.permissions() & fs::perms::owner_write) != fs::perms::none;
    if (writable == ((want & 0200) != 0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << p << (writable ? " is writable" : " is read-only");
}

inline void set_env(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable from the C runtime's environment.
inline void unset_env(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

inline constexpr bool kWindows = true;
// libstdc++ makes no symbolic links on Windows (ENOSYS), and Wine's CreateSymbolicLinkW reports
// success without making one: the link cases cannot be set up there.
inline constexpr bool kSymlinks = false;
inline constexpr const char* kNoSymlinks = "no symbolic link can be made here (libstdc++ on Windows, Wine)";
// The clipboard is Win32's, which no program on PATH stands in for; its clearing is checked
// against Wine's clipboard in tests/windows/wine_test.cpp.
inline constexpr bool kHelperClipboard = false;
inline constexpr const char* kNoHelperClipboard =
    "the clipboard is Win32's: no helper program to fake (see windows/wine_test.cpp)";

// The per-user folders of a fixture's root: the roaming application data, which no environment
// variable moves, sits in root/appdata through the paths seam.
inline void point_user_dirs_at(const fs::path& root) { drive::testing::set_roaming_app_data(root / "appdata"); }
inline void release_user_dirs() { drive::testing::clear_roaming_app_data(); }
inline fs::path user_data_dir_under(const fs::path& root) { return root / "appdata" / "Tarnwick" / "data"; }
inline fs::path user_config_dir_under(const fs::path& root) { return root / "appdata" / "Tarnwick" / "config"; }

// Only the owner's write bit reaches the file (as the read-only attribute).
// The id of a process other than this one that runs as long as the test does: its parent when it
// is still there, else the first other process of the system's list.
inline std::uint64_t other_running_process_id() {
    const DWORD self = ::GetCurrentProcessId();
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    DWORD other = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self)
            parent = entry.th32ParentProcessID;
        else if (other == 0 && entry.th32ProcessID != 0)
            other = entry.th32ProcessID;
    }
    ::CloseHandle(snapshot);
    if (parent != 0) {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
        if (process != nullptr) {
            ::CloseHandle(process);
            return parent;
        }
    }
    return other;
}
inline std::uint64_t this_process_id() { return ::GetCurrentProcessId(); }

inline int set_mode(const fs::path& p, mode_t mode) {
    std::error_code ec;
    fs::permissions(p, static_cast<fs::perms>(mode), ec);
    return ec ? -1 : 0;
}
inline int make_fifo(const fs::path&) {
    errno = ENOSYS;
    return -1;
}

inline std::uint64_t file_identity(const fs::path& p) {
    const HANDLE h =
        ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return 0;
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

struct DescriptorFlags {
    bool nonblocking = false;
    bool close_on_exec = false;
};
inline std::optional<DescriptorFlags> descriptor_flags(int) { return std::nullopt; }

inline long peak_resident_kib() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

enum class ReadOnlyBy { Mount, Unprivileged, Permissions };

inline constexpr int kNoReadOnlyDir = 77;

inline int run_with_read_only_dir(const fs::path&, const fs::path&, const std::function<void()>&,
                                  const std::function<int(ReadOnlyBy)>&) {
    return kNoReadOnlyDir;
}

}  // namespace tarnwick::test
