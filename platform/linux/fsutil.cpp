// Linux bodies of fsutil over the POSIX file interface: the system calls of the shared atomic write
// (fsutil_write.cpp), the secure delete, private directories and the regular-file open and read.
// The Windows build has its own beside it.
#include "fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "fsutil_internal.h"
#include "utf8.h"

namespace tarnwick::fsutil {

namespace {

using detail::kind_of_errno;
using detail::made_error;
using detail::overwrite_with_zeros;

auto os_fail(int errnum) { return fail(io_error_from_errno(errnum)); }

bool is_dir(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with the umask-filtered default mode. An entry that appears meanwhile (another
// thread or process making the same tree) is fine as long as it is a directory.
Result<void, IoError> create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        if (is_dir(dir)) return {};
        return os_fail(err);
    }
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir) return os_fail(err);
    if (auto r = create_dir_all(parent); !r.has_value()) return r;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
    if (is_dir(dir)) return {};
    return os_fail(err);
}

}  // namespace

IoError io_error_from_errno(int errnum) {
    char buf[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    return IoError{kind_of_errno(errnum), errnum, text};
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace detail {

bool refuses_destination(const std::filesystem::path& dest) {
    struct stat st;
    return ::lstat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool parent_missing(const std::filesystem::path& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) != 0;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

int create_temp_file(const std::filesystem::path& temp) {
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

std::ptrdiff_t write_some(int fd, const unsigned char* data, std::size_t count) { return ::write(fd, data, count); }

bool set_direct(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

int flush_file(int fd) { return ::fsync(fd); }

int close_file(int fd) {
    // EINTR still closed the descriptor.
    if (::close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

int open_directory(const std::filesystem::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace detail

Result<void, IoError> secure_delete(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return os_fail(errno);
    }
    if (S_ISREG(st.st_mode)) {
        // No O_CREAT, no O_TRUNC: truncating first would free the old blocks unwritten.
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.valid()) (void)overwrite_with_zeros(file.get(), static_cast<std::size_t>(st.st_size));
    }
    if (::unlink(path.c_str()) != 0) return os_fail(errno);
    return {};
}

namespace detail {

bool process_running(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 only checks: EPERM is a process of another user, which runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace detail

void remove_stale_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& names,
                             TempOwners owners) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    while (const dirent* entry = ::readdir(d)) {
        std::string_view name(entry->d_name);
        if (!utf8::is_valid(name)) continue;
        if (detail::is_stale_temp_name(name, names, owners)) (void)secure_delete(dir / std::string(name));
    }
}

Result<void, IoError> create_private_dir(const std::filesystem::path& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return create_dir_all(dir);
    if (auto r = create_dir_all(dir); !r.has_value()) return r;
    // Only the directory asked for is made private; tightening ancestors the caller never named
    // could lock other users out of shared parents.
    (void)::chmod(dir.c_str(), 0700);
    return {};
}

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, FinalLink link) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    UniqueFd file(::open(path.c_str(), flags));
    if (!file.valid()) return os_fail(errno);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(made_error(IoErrorKind::InvalidInput, kPathNotRegular));
    // Blocking again, so reads never answer EAGAIN (a file on a network mount may).
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_fail(errno);
    return file;
}

namespace {

detail::ReadAt reads_of(int fd) {
    return [fd](std::uint64_t offset, unsigned char* into, std::size_t n) -> Result<std::size_t, IoError> {
        for (;;) {
            const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(offset));
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return os_fail(errno);
        }
    };
}

}  // namespace

namespace detail {

Result<OpenRead, IoError> open_for_read(const std::filesystem::path& path, FinalLink link) {
    auto opened = open_regular_file(path, link);
    if (!opened.has_value()) return fail(std::move(opened.error()));
    UniqueFd file = std::move(opened).value();
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return os_fail(errno);
    ReadAt read = reads_of(file.get());
    return OpenRead{std::move(file), static_cast<std::uint64_t>(st.st_size), std::move(read)};
}

}  // namespace detail

}  // namespace tarnwick::fsutil
