// Linux bodies of fsutil over the POSIX file interface; the Windows build has its own beside it.
#include "fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "fsutil_internal.h"
#include "scope_guard.h"
#include "utf8.h"

namespace tarnwick::fsutil {

namespace {

using detail::DestParts;
using detail::Fault;
using detail::fire;
using detail::kind_of_errno;
using detail::made_error;
using detail::split_dest;
using detail::take_fault;

std::mutex WRITE_LOCK;
std::atomic<std::uint64_t> TEMP_FILE_COUNTER{0};

constexpr std::size_t kZeroBlockSize = 8192;

auto os_fail(int errnum) { return fail(io_error_from_errno(errnum)); }

// Large writes skip the page cache: the data goes to the disk once, at the fsync that follows
// anyway, instead of being copied into freshly allocated cache pages first (for a 40 MB vault
// that copy cost more than sealing it). The kernel needs the buffer, the length and the file
// offset aligned to the device's block size; 4 KiB covers every common one.
constexpr std::size_t kDirectWriteMin = std::size_t{4} << 20;
constexpr std::size_t kDirectAlign = 4096;

// How many leading bytes may be written with O_DIRECT: whole aligned blocks of a large buffer that
// starts on a block boundary, none otherwise.
std::size_t direct_prefix(std::span<const unsigned char> bytes) {
    if (bytes.size() < kDirectWriteMin || reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectAlign != 0) return 0;
    return bytes.size() / kDirectAlign * kDirectAlign;
}

bool set_direct(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Writes every byte, continuing short writes and retrying EINTR. The first `direct` bytes go
// through O_DIRECT when the file system takes it; a refusal (EINVAL: no support, or an alignment
// stricter than assumed) falls back to ordinary writes from where it stood. The Write fault, when
// armed, caps the writes at its byte count (so the short-write path runs too) and then fails once.
Result<void, IoError> write_all(int fd, std::span<const unsigned char> bytes, const std::filesystem::path& subject,
                                std::optional<Fault> fault, std::size_t direct = 0) {
    if (direct > 0 && !set_direct(fd, true)) direct = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (direct > 0 && done >= direct) {
            direct = 0;
            if (!set_direct(fd, false)) return os_fail(errno);
        }
        std::size_t want = (direct > 0 ? direct : bytes.size()) - done;
        ssize_t n;
        if (fault && done >= fault->after_bytes) {
            int injected = fire(*fault, subject);
            fault.reset();
            errno = injected;
            n = injected == 0 ? 0 : -1;
        } else {
            if (fault) want = std::min(want, fault->after_bytes - done);
            n = ::write(fd, bytes.data() + done, want);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && direct > 0) {
                direct = 0;
                if (!set_direct(fd, false)) return os_fail(errno);
                continue;
            }
            return os_fail(errno);
        }
        if (n == 0) return fail(made_error(IoErrorKind::WriteZero, kWriteZero));
        done += static_cast<std::size_t>(n);
        // A short direct write leaves the offset unaligned; the rest goes the ordinary way.
        if (direct > 0 && done % kDirectAlign != 0) direct = done;
    }
    if (direct > 0 && !set_direct(fd, false)) return os_fail(errno);
    return {};
}

int fsync_step(int fd, testing::Step step, const std::filesystem::path& subject) {
    if (auto fault = take_fault(step)) {
        errno = fire(*fault, subject);
        return -1;
    }
    return ::fsync(fd);
}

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

// Zeroes [0, size) of fd. Errors only stop the overwrite; the caller unlinks regardless.
bool overwrite_with_zeros(int fd, std::size_t size) {
    // One fixed block on the stack: the file's size never decides how much memory we take.
    const std::array<unsigned char, kZeroBlockSize> zeros{};
    std::size_t left = size;
    while (left > 0) {
        std::size_t block = std::min(left, kZeroBlockSize);
        if (!write_all(fd, std::span(zeros.data(), block), {}, std::nullopt).has_value()) return false;
        left -= block;
    }
    return ::fsync(fd) == 0;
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

Result<void, IoError> write_atomic(const std::filesystem::path& dest, std::span<const unsigned char> bytes) {
    // A guard, not lock()/unlock(): an exception thrown while held (a test hook, bad_alloc in
    // path code) must still release the lock.
    std::lock_guard lock(WRITE_LOCK);

    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(made_error(IoErrorKind::InvalidInput, kDestinationNotRegular));

    DestParts parts = split_dest(dest);
    if (parts.parent && !parts.parent->empty()) {
        struct stat pst;
        if (::stat(parts.parent->c_str(), &pst) != 0) {
            if (auto r = create_private_dir(*parts.parent); !r.has_value()) return r;
        }
    }
    if (!parts.name) return fail(made_error(IoErrorKind::InvalidInput, kPathHasNoFileName));

    // Same directory as dest, so the rename never crosses file systems; pid and counter keep
    // concurrent writers (threads here, other processes) on distinct names.
    const std::uint64_t n = TEMP_FILE_COUNTER.fetch_add(1);
    std::string temp_name = ".";
    temp_name += parts.name->native();
    temp_name += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    const std::filesystem::path temp = *parts.parent / temp_name;

    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) return os_fail(errno);

    ScopeGuard remove_temp([&] {
        file.reset();
        ::unlink(temp.c_str());
    });

    if (auto r = write_all(file.get(), bytes, temp, take_fault(testing::Step::Write), direct_prefix(bytes));
        !r.has_value())
        return r;
    if (fsync_step(file.get(), testing::Step::Fsync, temp) != 0) return os_fail(errno);
    // After a successful fsync a failing close is rare, but it is the last word on whether the
    // data made it (NFS reports deferred write errors here). EINTR still closed the descriptor.
    if (::close(file.release()) != 0 && errno != EINTR) return os_fail(errno);

    int rename_rc;
    if (auto fault = take_fault(testing::Step::Rename)) {
        errno = fire(*fault, temp);
        rename_rc = -1;
    } else {
        rename_rc = ::rename(temp.c_str(), dest.c_str());
    }
    if (rename_rc != 0) return os_fail(errno);
    std::move(remove_temp).cancel();

    // Make the rename itself durable. The new content is already in place either way, so a
    // directory that cannot be flushed does not turn the write into a failure.
    const std::filesystem::path dir = parts.parent->empty() ? std::filesystem::path(".") : *parts.parent;
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (dir_fd.valid()) (void)fsync_step(dir_fd.get(), testing::Step::DirFsync, dir);
    return {};
}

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

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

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
