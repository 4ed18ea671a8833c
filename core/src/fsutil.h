// fsutil: the one place where files are replaced (atomic write through a private temporary
// sibling), securely removed (zero overwrite, then unlink), and where private directories are
// made, and the one place where files are opened and read whole (without waiting on a FIFO,
// without following a planted link, never beyond a size cap). It never decides what a file holds
// or where it lives; the callers own content and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "secret.h"

namespace tarnwick::fsutil {

// Modelled on the error kinds an OS reports, so callers can branch on "not found" or
// "permission denied" without looking at raw errno values.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    WriteZero,
    Interrupted,
    WouldBlock,
    TimedOut,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StorageFull,
    FileTooLarge,
    ResourceBusy,
    CrossesDevices,
    InvalidFilename,
    OutOfMemory,
    Unsupported,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int errnum = 0;    // the system's error number, 0 for errors made by this module
    std::string text;  // the system's description, or one of this module's fixed texts

    friend bool operator==(const IoError&, const IoError&) = default;
};

inline constexpr std::string_view kDestinationNotRegular = "destination is not a regular file";
inline constexpr std::string_view kPathHasNoFileName = "path has no file name";
inline constexpr std::string_view kPathNotRegular = "path is not a regular file";
// Windows refuses a directory or link at the path itself before opening it.
inline constexpr std::string_view kPathNotRegularNonSymlink = "path is not a regular non-symlink file";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";
inline constexpr std::string_view kFileTooLarge = "file is too large";

// The error for a failed system call, with the system's text for errnum.
IoError io_error_from_errno(int errnum);

// For people: "No such file or directory (os error 2)", or the bare text of an error made here.
std::string to_string(const IoError& e);

// Owns one open file descriptor and closes it (ignoring the result) when released.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// Replaces dest with bytes so that readers and crashes see either the old or the new content,
// never a mixture. All calls in the process are serialised. Missing parent directories are
// created private. A symlink at dest is replaced, its target left alone.
Result<void, IoError> write_atomic(const std::filesystem::path& dest, std::span<const unsigned char> bytes);

// Overwrites a regular file with zeros, flushes, then unlinks it. A missing path is success.
// Symlinks and other non-regular entries are unlinked without being opened. Only the unlink's
// result is reported: an overwrite that fails never keeps the file on disk.
Result<void, IoError> secure_delete(const std::filesystem::path& path);

// Which leftovers of atomic writes remove_stale_temp_files takes.
enum class TempOwners : std::uint8_t {
    // Every one: a wipe or a re-key, after which nothing of the old files may stay.
    Any,
    // Those whose writer has gone: the process id in the name (".<name>.<pid>.<n>.tmp") is of no
    // running process, or is this process's own, which has written nothing yet (the start of the
    // program; another process's earlier run under the same number). A name without a process id
    // is left alone.
    Gone,
};

// Securely deletes leftovers ".<name>.<anything>.tmp" of interrupted atomic writes to any of
// names inside dir (a name also covers its companions ".<name>.<more>.<anything>.tmp"). Best
// effort: nothing is reported.
void remove_stale_temp_files(const std::filesystem::path& dir, const std::vector<std::string>& names,
                             TempOwners owners = TempOwners::Any);

// Creates dir and its missing ancestors. A dir that did not exist ends with mode 0700; an
// existing one keeps its mode, and ancestors keep the umask's mode.
Result<void, IoError> create_private_dir(const std::filesystem::path& dir);

// Whether a link in the last component of a path to be read is refused (program data files,
// where a planted link must not redirect the read) or followed (a file the user picked).
enum class FinalLink { Refuse, Follow };

// The only way the program opens a file for reading. The open itself never waits (a FIFO,
// device or socket at the path cannot block it), the type is checked on the descriptor (no
// race with a swap after a stat), and only a regular file comes back, in blocking mode.
// Errors: the system's for the open (a refused final link is FilesystemLoop, ELOOP); anything
// that is not a regular file, a directory included, is InvalidInput with kPathNotRegular.
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, FinalLink link = FinalLink::Refuse);

// The whole of a regular file opened as open_regular_file does, in a wiped buffer allocated
// once at the size fstat gives (plus the one byte that shows growth). A file over cap bytes is
// refused with FileTooLarge, errnum 0, kFileTooLarge: by its size before anything is read, and
// by what the reads yield when it grew meanwhile; no more than cap + 1 bytes are ever read.
// Read failures are the system's errors.
Result<SecretBytes, IoError> read_file(const std::filesystem::path& path, std::size_t cap,
                                       FinalLink link = FinalLink::Refuse);

// The two ends of a file: for a reader that wants only what stands around megabytes it does not
// need (the members of an envelope around its payload).
struct FileEnds {
    SecretBytes head;  // the first bytes; the whole file when it is no longer than both ends
    SecretBytes tail;  // the last bytes; empty when `head` holds the whole file
    std::uint64_t size = 0;
};

// The first `head` and the last `tail` bytes of a regular file opened as open_regular_file does,
// from one open file at the size fstat gives; a file no longer than head + tail bytes, or one that
// changed size while read, comes whole in `head`, read as read_file reads it. Refused over cap
// and failing as read_file does.
Result<FileEnds, IoError> read_file_ends(const std::filesystem::path& path, std::size_t cap, std::size_t head,
                                         std::size_t tail, FinalLink link = FinalLink::Refuse);

// Whether e, an error of open_regular_file or read_file, is the refusal of something that is
// not a regular file.
bool is_not_regular(const IoError& e) noexcept;

// Whether the path's metadata can be read (links followed): the program's test for "the file
// exists", where an error counts as absence.
bool exists(const std::filesystem::path& path) noexcept;
// Whether there is an entry of any kind at the path itself (a link, a dangling one too, is not
// followed); an error counts as absence.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Test seam: makes one step of the next write_atomic fail, like a device that breaks after N
// bytes. Process-wide; a fault is used up by the next write_atomic that reaches its step.
// Not for production code.
namespace testing {

enum class Step {
    Write,     // fails once after_bytes are written; errnum 0 means the system accepted zero bytes
    Fsync,     // fsync of the temporary file
    Rename,    // rename of the temporary file over the destination
    DirFsync,  // fsync of the destination's directory after the rename
};

// Called when the fault fires, with the temporary file (or the directory for DirFsync), while
// the file is still in place. It runs under the write lock: it must not call write_atomic.
using FaultHook = std::function<void(const std::filesystem::path&)>;

void set_fault(Step step, int errnum, std::size_t after_bytes = 0, FaultHook on_fire = {});
void clear_faults();

}  // namespace testing

}  // namespace tarnwick::fsutil
