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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fsutil_internal.h"
#include "utf8.h"

namespace tarnwick::fsutil {

namespace {

using detail::kind_of_errno;
using detail::made_error;
using detail::overwrite_with_zeros;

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

namespace detail {

bool refuses_destination(const std::filesystem::path& dest) {
    const std::optional<DWORD> attributes = own_attributes(dest);
    return attributes && is_dir_attr(*attributes) && !is_link(*attributes);
}

bool parent_missing(const std::filesystem::path& dir) { return !own_attributes(dir); }

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

int create_temp_file(const std::filesystem::path& temp) {
    return ::_wopen(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

std::ptrdiff_t write_some(int fd, const unsigned char* data, std::size_t count) {
    return ::_write(fd, data, static_cast<unsigned>(std::min(count, kMaxChunk)));
}

// No direct writes here: every write goes through the system cache.
bool set_direct(int, bool) {
    errno = EINVAL;
    return false;
}

int flush_file(int fd) { return ::_commit(fd); }

int close_file(int fd) { return ::_close(fd); }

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

void remove_file(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

// No directory flush: Windows has none, and MOVEFILE_WRITE_THROUGH already waits for the rename to
// reach the disk.
int open_directory(const std::filesystem::path&) { return -1; }

}  // namespace detail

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
