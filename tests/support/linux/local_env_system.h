// Linux half of local_env.h: POSIX temporary folders, modes and environment, and folders made
// read-only by a private mount, a dropped user or permission bits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(std::string_view prefix) {
    std::string tmpl = ::testing::TempDir() + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return fs::path(tmpl);
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Whether p has the mode the program gives what it makes: the exact bits.
inline ::testing::AssertionResult has_mode(const fs::path& p, mode_t want) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is missing";
    const mode_t got = st.st_mode & 07777;
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << p << " has mode 0" << std::oct << got << ", not 0" << want;
}

inline void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
inline void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

// The cases about what only one system has (FIFOs, POSIX modes, helper programs) skip on the other.
inline constexpr bool kWindows = false;
// Whether a test can make symbolic links (fs::create_symlink).
inline constexpr bool kSymlinks = true;
inline constexpr const char* kNoSymlinks = "";
// Whether the clipboard goes through a helper program on PATH, which install_fake_clipboard fakes.
inline constexpr bool kHelperClipboard = true;
inline constexpr const char* kNoHelperClipboard = "";

// The per-user folders of a fixture's root: HOME and the XDG variables (set by the fixture) place
// them; nothing else to point.
inline void point_user_dirs_at(const fs::path&) {}
inline void release_user_dirs() {}
inline fs::path user_data_dir_under(const fs::path& root) { return root / "data" / "tarnwick"; }
inline fs::path user_config_dir_under(const fs::path& root) { return root / "config" / "tarnwick"; }

inline int set_mode(const fs::path& p, mode_t mode) { return ::chmod(p.c_str(), mode); }

// The id of a process other than this one that runs as long as the test does: its parent.
inline std::uint64_t other_running_process_id() { return static_cast<std::uint64_t>(::getppid()); }
inline std::uint64_t this_process_id() { return static_cast<std::uint64_t>(::getpid()); }
inline int make_fifo(const fs::path& p) { return ::mkfifo(p.c_str(), 0600); }

// What tells a file apart from a new one of the same name (a rewrite gets another).
inline std::uint64_t file_identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

struct DescriptorFlags {
    bool nonblocking = false;
    bool close_on_exec = false;
};
inline std::optional<DescriptorFlags> descriptor_flags(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    const int descriptor = ::fcntl(fd, F_GETFD);
    if (status < 0 || descriptor < 0) return std::nullopt;
    return DescriptorFlags{(status & O_NONBLOCK) != 0, (descriptor & FD_CLOEXEC) != 0};
}

inline long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// How a directory was made to refuse writes.
enum class ReadOnlyBy {
    Mount,         // a tmpfs remounted read-only in a private mount namespace: EROFS
    Unprivileged,  // root dropped to an unprivileged user over root-owned files: EACCES
    Permissions,   // a non-root run with the directory's write bits removed: EACCES
};

// The exit code of run_with_read_only_dir when the system offers none of the ways above.
inline constexpr int kNoReadOnlyDir = 77;

// Runs check in a forked child in which dir (empty, under the fixture's root) refuses writes,
// after populate has filled it. Returns the child's exit code: what check returned, or
// kNoReadOnlyDir. A mount made in the child vanishes with it; the caller's process is unchanged.
inline int run_with_read_only_dir(const fs::path& root, const fs::path& dir, const std::function<void()>& populate,
                                  const std::function<int(ReadOnlyBy)>& check) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0) {
            populate();
            if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0)
                ::_exit(check(ReadOnlyBy::Mount));
            ::_exit(kNoReadOnlyDir);
        }
        populate();
        if (::geteuid() == 0) {
            // The unprivileged user must reach dir, but not write in it or in anything populate made.
            for (fs::path p = dir;; p = p.parent_path()) {
                ::chmod(p.c_str(), 0755);
                if (p == root || p == p.parent_path()) break;
            }
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kNoReadOnlyDir);
            ::_exit(check(ReadOnlyBy::Unprivileged));
        }
        ::chmod(dir.c_str(), 0555);
        ::_exit(check(ReadOnlyBy::Permissions));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarnwick::test
