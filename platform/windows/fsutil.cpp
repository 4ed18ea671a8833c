// Windows bodies of fsutil over the C runtime's descriptors (_wopen and friends, so UniqueFd keeps
// one meaning on both builds) and the Win32 calls the runtime lacks: the replacing rename and the
// attribute test that sees a link itself.
#include "fsutil.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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
// The runtime's _read and _write take an unsigned int count.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The C runtime's error number for a Win32 error of the calls made here, so that every error of
// this module carries one numbering on both builds.
int errno_of_win32(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EINVAL;
    }
}

auto os_fail(int errnum) { return fail(io_error_from_errno(errnum)); }

auto win32_fail() { return os_fail(errno_of_win32(::GetLastError())); }

// The entry itself, a link not followed; none when nothing is there (or it cannot be asked).
std::optional<DWORD> own_attributes(const std::filesystem::path& p) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return attributes;
}

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_dir_attr(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

Result<void, IoError> write_all(int fd, std::span<const unsigned char> bytes, const std::filesystem::path& subject,
                                std::optional<Fault> fault) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t want = std::min(bytes.size() - done, kMaxChunk);
        int n;
        if (fault && done >= fault->after_bytes) {
            const int injected = fire(*fault, subject);
            fault.reset();
            errno = injected;
            n = injected == 0 ? 0 : -1;
        } else {
            if (fault) want = std::min(want, fault->after_bytes - done);
            n = ::_write(fd, bytes.data() + done, static_cast<unsigned>(want));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return fail(made_error(IoErrorKind::WriteZero, kWriteZero));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

int fsync_step(int fd, testing::Step step, const std::filesystem::path& subject) {
    if (auto fault = take_fault(step)) {
        errno = fire(*fault, subject);
        return -1;
    }
    return ::_commit(fd);
}

bool overwrite_with_zeros(int fd, std::size_t size) {
    const std::array<unsigned char, kZeroBlockSize> zeros{};
    std::size_t left = size;
    while (left > 0) {
        const std::size_t block = std::min(left, kZeroBlockSize);
        if (!write_all(fd, std::span(zeros.data(), block), {}, std::nullopt).has_value()) return false;
        left -= block;
    }
    return ::_commit(fd) == 0;
}

// Another process (an indexer, a virus scanner, a reader of the old file) may hold the
// destination open for a moment; only that refusal is worth another try.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    constexpr std::array<int, 3> kDelaysMs = {0, 15, 30};
    for (int delay : kDelaysMs) {
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        if (errno_of_win32(::GetLastError()) != EACCES) break;
    }
    errno = errno_of_win32(::GetLastError());
    return false;
}

}  // namespace

IoError io_error_from_errno(int errnum) {
    char buf[256];
    if (::strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
    return IoError{kind_of_errno(errnum), errnum, buf};
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = fd;
}

Result<void, IoError> write_atomic(const std::filesystem::path& dest, std::span<const unsigned char> bytes) {
    std::lock_guard lock(WRITE_LOCK);

    if (auto attributes = own_attributes(dest); attributes && is_dir_attr(*attributes) && !is_link(*attributes))
        return fail(made_error(IoErrorKind::InvalidInput, kDestinationNotRegular));

    DestParts parts = split_dest(dest);
    if (parts.parent && !parts.parent->empty() && !own_attributes(*parts.parent)) {
        if (auto r = create_private_dir(*parts.parent); !r.has_value()) return r;
    }
    if (!parts.name) return fail(made_error(IoErrorKind::InvalidInput, kPathHasNoFileName));

    const std::uint64_t n = TEMP_FILE_COUNTER.fetch_add(1);
    std::wstring temp_name = L".";
    temp_name += parts.name->native();
    temp_name += L"." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(n) + L".tmp";
    const std::filesystem::path temp = *parts.parent / temp_name;

    UniqueFd file(
        ::_wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
    if (!file.valid()) return os_fail(errno);

    ScopeGuard remove_temp([&] {
        file.reset();
        ::DeleteFileW(temp.c_str());
    });

    if (auto r = write_all(file.get(), bytes, temp, take_fault(testing::Step::Write)); !r.has_value()) return r;
    if (fsync_step(file.get(), testing::Step::Fsync, temp) != 0) return os_fail(errno);
    if (::_close(file.release()) != 0) return os_fail(errno);

    bool renamed;
    if (auto fault = take_fault(testing::Step::Rename)) {
        errno = fire(*fault, temp);
        renamed = false;
    } else {
        renamed = replace_file(temp, dest);
    }
    if (!renamed) return os_fail(errno);
    std::move(remove_temp).cancel();
    // No directory flush: Windows has none, and MOVEFILE_WRITE_THROUGH already waits for the
    // rename to reach the disk.
    return {};
}

Result<void, IoError> secure_delete(const std::filesystem::path& path) {
    const std::optional<DWORD> attributes = own_attributes(path);
    if (!attributes) {
        const int err = errno_of_win32(::GetLastError());
        if (err == ENOENT) return {};
        return os_fail(err);
    }
    if (is_dir_attr(*attributes)) {
        if (!::RemoveDirectoryW(path.c_str())) return win32_fail();
        return {};
    }
    if (!is_link(*attributes)) {
        // The read-only attribute refuses the delete itself, not only the overwrite; on Linux only
        // the folder decides whether the entry goes.
        if ((*attributes & FILE_ATTRIBUTE_READONLY) != 0)
            (void)::SetFileAttributesW(path.c_str(), *attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        UniqueFd file(::_wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
        struct _stat64 st {};
        if (file.valid() && ::_fstat64(file.get(), &st) == 0)
            (void)overwrite_with_zeros(file.get(), static_cast<std::size_t>(st.st_size));
    }
    if (!::DeleteFileW(path.c_str())) return win32_fail();
    return {};
}

namespace detail {

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_running(std::uint64_t pid) {
    if (pid == 0 || pid > 0xFFFFFFFFu) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    // No such process answers ERROR_INVALID_PARAMETER; one that may not be opened runs.
    if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) == 0 || code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace detail

void remove_stale_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& names,
                             TempOwners owners) {
    std::error_code ec;
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A name with an unpaired surrogate is no text, as a name that is not UTF-8 is on Linux;
        // the shown form (U+FFFD for the surrogate) would match where the name itself does not.
        const std::filesystem::path file_name = it->path().filename();
        const std::wstring& wide = file_name.native();
        const std::u16string units(wide.begin(), wide.end());
        const std::optional<std::string> text = utf8::from_utf16(units);
        if (!text) continue;
        if (detail::is_stale_temp_name(*text, names, owners)) stale.push_back(it->path());
    }
    for (const std::filesystem::path& p : stale) (void)secure_delete(p);
}

Result<void, IoError> create_private_dir(const std::filesystem::path& dir) {
    // No mode: a folder under the user's profile inherits an ACL that already keeps others out.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) return {};
    if (std::error_code dir_ec; std::filesystem::is_directory(dir, dir_ec)) return {};
    return os_fail(ec.category() == std::generic_category() ? ec.value()
                                                            : errno_of_win32(static_cast<DWORD>(ec.value())));
}

Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, FinalLink link) {
    if (auto attributes = own_attributes(path)) {
        if (is_dir_attr(*attributes) || (link == FinalLink::Refuse && is_link(*attributes)))
            return fail(made_error(IoErrorKind::InvalidInput, kPathNotRegularNonSymlink));
    }
    UniqueFd file(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (!file.valid()) return os_fail(errno);
    struct _stat64 st {};
    if (::_fstat64(file.get(), &st) != 0) return os_fail(errno);
    if ((st.st_mode & _S_IFMT) != _S_IFREG) return fail(made_error(IoErrorKind::InvalidInput, kPathNotRegular));
    return file;
}

namespace {

detail::ReadAt reads_of(int fd) {
    return [fd](std::uint64_t offset, unsigned char* into, std::size_t n) -> Result<std::size_t, IoError> {
        if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return os_fail(errno);
        for (;;) {
            const int got = ::_read(fd, into, static_cast<unsigned>(std::min(n, kMaxChunk)));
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
    struct _stat64 st {};
    if (::_fstat64(file.get(), &st) != 0) return os_fail(errno);
    ReadAt read = reads_of(file.get());
    return OpenRead{std::move(file), static_cast<std::uint64_t>(st.st_size), std::move(read)};
}

}  // namespace detail

}  // namespace tarnwick::fsutil
