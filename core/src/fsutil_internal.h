// What the shared fsutil code (fault injection, error texts, the zero overwrite) gives the
// platform bodies of platform/<name>/fsutil.cpp, and the system calls those bodies give the shared
// atomic write (fsutil_write.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::fsutil::detail {

struct Fault {
    int errnum = 0;
    std::size_t after_bytes = 0;
    testing::FaultHook on_fire;
};

// An error made by this module: errnum 0 and one of its fixed texts.
IoError made_error(IoErrorKind kind, std::string_view text);

// The kind of a C runtime error number. Both platforms number their errors this way (the Windows
// bodies turn Win32 errors into these numbers first), so one table serves both.
IoErrorKind kind_of_errno(int errnum);

// The armed fault of a step, used up by taking it.
std::optional<Fault> take_fault(testing::Step step);

// Fires the fault: runs its hook and returns the error number the step should fail with.
int fire(Fault& fault, const std::filesystem::path& subject);

// Splits dest the way a reader of the path means it: trailing separators and "." components
// are not the file name ("a/b/" names b in a). A final ".." has a parent but no file name; a
// root or empty path has neither.
struct DestParts {
    std::optional<std::filesystem::path> parent;
    std::optional<std::filesystem::path> name;
};
DestParts split_dest(const std::filesystem::path& dest);

// One read of the platform's on a file it opened: up to `n` bytes at `offset` into `into`; how
// many it read, 0 at the end of the file. Interrupted reads are retried, not reported.
using ReadAt = std::function<Result<std::size_t, IoError>(std::uint64_t offset, unsigned char* into, std::size_t n)>;

// A regular file opened as open_regular_file opens it, for read_file and read_file_ends: its size
// as fstat gives it, and the platform's reads on it.
struct OpenRead {
    UniqueFd file;
    std::uint64_t size = 0;
    ReadAt read;
};
Result<OpenRead, IoError> open_for_read(const std::filesystem::path& path, FinalLink link);

// Whether remove_stale_temp_files takes the entry `name` (UTF-8) for the given names and owners.
bool is_stale_temp_name(std::string_view name, const std::vector<std::string>& names, TempOwners owners);

// Zeroes [0, size) of fd and flushes it. Errors only stop the overwrite: false.
bool overwrite_with_zeros(int fd, std::size_t size);

// The system calls of the atomic write, one body each per platform. Those answering an int or a
// count fail as the C runtime's calls do, with -1 and errno set; replace_file and set_direct answer
// false and set errno.
//
// Whether dest is an entry the write refuses to replace (one that is no regular file and no link
// on Linux; a directory that is no link on Windows). A missing dest is not refused.
bool refuses_destination(const std::filesystem::path& dest);
// Whether the destination's parent directory is missing (and so must be created).
bool parent_missing(const std::filesystem::path& dir);
std::uint64_t process_id();
// Whether a process of that id runs (one that exists but may not be signalled or opened runs too).
bool process_running(std::uint64_t pid);
// Creates the temporary file: write-only, exclusive, private (mode 0600 on Linux), not inherited
// by child processes. The descriptor, or -1.
int create_temp_file(const std::filesystem::path& temp);
// One write of at most count bytes (fewer is a short write the caller continues).
std::ptrdiff_t write_some(int fd, const unsigned char* data, std::size_t count);
// Turns direct writes (past the page cache) on or off; false where the platform has none.
bool set_direct(int fd, bool on);
int flush_file(int fd);
// 0 once the descriptor is closed without an error.
int close_file(int fd);
// Moves from over to, replacing it.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a temporary file; failures are ignored.
void remove_file(const std::filesystem::path& path);
// A read-only descriptor of dir for flushing the rename into it, or -1 where directories are not
// flushed.
int open_directory(const std::filesystem::path& dir);

}  // namespace tarnwick::fsutil::detail
