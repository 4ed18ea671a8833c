#include "fsutil.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "fsutil_async.h"
#include "fsutil_internal.h"
#include "scope_guard.h"
#include "secret.h"

namespace tarnwick::fsutil {

std::string to_string(const IoError& e) {
    if (e.errnum == 0) return e.text;
    return e.text + " (os error " + std::to_string(e.errnum) + ")";
}

namespace detail {

IoError made_error(IoErrorKind kind, std::string_view text) { return IoError{kind, 0, std::string(text)}; }

IoErrorKind kind_of_errno(int errnum) {
    switch (errnum) {
        case ENOENT:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case EEXIST:
            return IoErrorKind::AlreadyExists;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case EINTR:
            return IoErrorKind::Interrupted;
        case EAGAIN:
            return IoErrorKind::WouldBlock;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case ENOTDIR:
            return IoErrorKind::NotADirectory;
        case EISDIR:
            return IoErrorKind::IsADirectory;
        case ENOTEMPTY:
            return IoErrorKind::DirectoryNotEmpty;
        case EROFS:
            return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP:
            return IoErrorKind::FilesystemLoop;
        case ENOSPC:
#ifdef EDQUOT  // no disk quotas in the Windows C runtime's numbering
        case EDQUOT:
#endif
            return IoErrorKind::StorageFull;
        case EFBIG:
            return IoErrorKind::FileTooLarge;
        case EBUSY:
        case ETXTBSY:
            return IoErrorKind::ResourceBusy;
        case EXDEV:
            return IoErrorKind::CrossesDevices;
        case ENAMETOOLONG:
            return IoErrorKind::InvalidFilename;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace detail

namespace {

using detail::Fault;
using detail::made_error;

constexpr std::size_t kStepCount = 4;

std::mutex g_fault_mutex;
std::array<std::optional<Fault>, kStepCount> g_faults;
// Lets every production write skip the mutex: only tests ever set it.
std::atomic<bool> g_faults_armed{false};

}  // namespace

namespace detail {

std::optional<Fault> take_fault(testing::Step step) {
    if (!g_faults_armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(g_fault_mutex);
    auto& slot = g_faults[static_cast<std::size_t>(step)];
    std::optional<Fault> taken = std::move(slot);
    slot.reset();
    return taken;
}

int fire(Fault& fault, const std::filesystem::path& subject) {
    if (fault.on_fire) fault.on_fire(subject);
    return fault.errnum;
}

namespace {

// The whole of a file known to hold `size` bytes, as read_file describes.
Result<SecretBytes, IoError> read_whole(const ReadAt& read, std::uint64_t size, std::size_t cap) {
    if (size > cap) return fail(made_error(IoErrorKind::FileTooLarge, kFileTooLarge));
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    SecretBytes out;
    // One byte past the known size, so a file that grew is noticed without a second buffer. The
    // bytes are read straight over the buffer and cut to what was read, so nothing fills it first.
    out.resize_for_overwrite(std::min<std::size_t>(static_cast<std::size_t>(size) + 1, limit));
    std::size_t count = 0;
    for (;;) {
        if (count == out.size()) {
            if (out.size() >= limit) break;
            // Only a file that grew after the size was taken gets here; it may keep growing up to
            // the cap.
            out.resize_for_overwrite(std::min(limit, out.size() + std::max<std::size_t>(out.size(), 4096)));
        }
        const std::size_t n = TRY(read(count, out.data() + count, out.size() - count));
        if (n == 0) break;
        count += n;
    }
    if (count > cap) return fail(made_error(IoErrorKind::FileTooLarge, kFileTooLarge));
    out.resize(count);
    return out;
}

// `length` bytes at `offset` into `out`; false when the file ends first.
Result<bool, IoError> read_exactly(const ReadAt& read, std::uint64_t offset, std::size_t length, SecretBytes& out) {
    out.resize_for_overwrite(length);
    for (std::size_t count = 0; count < length;) {
        const std::size_t n = TRY(read(offset + count, out.data() + count, length - count));
        if (n == 0) return false;
        count += n;
    }
    return true;
}

}  // namespace

}  // namespace detail

Result<SecretBytes, IoError> read_file(const std::filesystem::path& path, std::size_t cap, FinalLink link) {
    const detail::OpenRead file = TRY(detail::open_for_read(path, link));
    return detail::read_whole(file.read, file.size, cap);
}

Result<FileEnds, IoError> read_file_ends(const std::filesystem::path& path, std::size_t cap, std::size_t head,
                                         std::size_t tail, FinalLink link) {
    const detail::OpenRead file = TRY(detail::open_for_read(path, link));
    const detail::ReadAt& read = file.read;
    const std::uint64_t size = file.size;
    if (size > cap) return fail(made_error(IoErrorKind::FileTooLarge, kFileTooLarge));
    FileEnds out;
    if (size > head + tail) {
        bool complete = TRY(detail::read_exactly(read, 0, head, out.head));
        if (complete) complete = TRY(detail::read_exactly(read, size - tail, tail, out.tail));
        // Nothing may follow the size either: a file that changed meanwhile is read whole.
        SecretBytes past;
        if (complete && !TRY(detail::read_exactly(read, size, 1, past))) {
            out.size = size;
            return out;
        }
        out.head.clear();
        out.tail.clear();
    }
    out.head = TRY(detail::read_whole(read, size, cap));
    out.size = out.head.size();
    return out;
}

namespace detail {

DestParts split_dest(const std::filesystem::path& dest) {
    std::filesystem::path p = dest;
    for (;;) {
        std::filesystem::path f = p.filename();
        if (!f.empty() && f != ".") {
            if (f == "..") return {p.parent_path(), std::nullopt};
            return {p.parent_path(), std::move(f)};
        }
        std::filesystem::path up = p.parent_path();
        if (up == p) return {};
        p = std::move(up);
    }
}

namespace {

// The process id of a temporary name's tail "<pid>.<n>.tmp", if it has that form.
std::optional<std::uint64_t> writer_of(std::string_view tail) {
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 19 && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!tail.ends_with(".tmp")) return std::nullopt;
    tail.remove_suffix(4);
    const std::size_t dot = tail.find('.');
    if (dot == std::string_view::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1)))
        return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : tail.substr(0, dot)) pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    return pid;
}

}  // namespace

bool is_stale_temp_name(std::string_view name, const std::vector<std::string>& names, TempOwners owners) {
    if (name.size() < 4 || !name.ends_with(".tmp") || !name.starts_with('.')) return false;
    for (const std::string& wanted : names) {
        if (name.size() <= wanted.size() + 1 || name.substr(1, wanted.size()) != wanted ||
            name[wanted.size() + 1] != '.')
            continue;
        if (owners == TempOwners::Any) return true;
        // The writer's id is the second number from the end: the file's own name may hold dots
        // and digits (a conflict copy's "local_vault.enc.conflict-1700000000-1").
        std::string_view rest = name.substr(wanted.size() + 2);
        const std::size_t n_dot = rest.rfind('.', rest.size() - 5);
        if (n_dot == std::string_view::npos) continue;
        const std::size_t pid_dot = n_dot == 0 ? std::string_view::npos : rest.rfind('.', n_dot - 1);
        const std::string_view tail = pid_dot == std::string_view::npos ? rest : rest.substr(pid_dot + 1);
        const std::optional<std::uint64_t> pid = writer_of(tail);
        if (!pid || *pid == 0) continue;
        if (*pid == process_id() || !process_running(*pid)) return true;
    }
    return false;
}

}  // namespace detail

namespace testing {

void set_fault(Step step, int errnum, std::size_t after_bytes, FaultHook on_fire) {
    std::lock_guard lock(g_fault_mutex);
    g_faults[static_cast<std::size_t>(step)] = Fault{errnum, after_bytes, std::move(on_fire)};
    g_faults_armed.store(true, std::memory_order_release);
}

void clear_faults() {
    std::lock_guard lock(g_fault_mutex);
    for (auto& f : g_faults) f.reset();
    g_faults_armed.store(false, std::memory_order_release);
}

}  // namespace testing

// ---- Asynchronous write -------------------------------------------------------------------

namespace {

// Owned by the blocking job, so the copy lives as long as the job does even if the awaiting
// coroutine is torn down first; the SecretBytes wipes its whole capacity when released.
struct AsyncWriteJob {
    std::filesystem::path dest;
    SecretBytes bytes;
};

asio::awaitable<Result<void, IoError>> write_job(std::shared_ptr<AsyncWriteJob> job) {
    Result<void, IoError> result = write_atomic(job->dest, job->bytes.span());
    // The bytes are usually a sealed envelope; drop them as soon as the write is over.
    job->bytes = SecretBytes();
    co_return result;
}

asio::awaitable<Result<void, IoError>> run_write_job(asio::thread_pool::executor_type blocking,
                                                     std::shared_ptr<AsyncWriteJob> job) {
    // Named rather than built inside the co_await expression: g++ 12 can destroy temporaries of
    // a co_await expression twice (seen with a capturing lambda under ASan).
    asio::awaitable<Result<void, IoError>> task = write_job(std::move(job));
    Result<void, IoError> result;
    try {
        result = co_await asio::co_spawn(blocking, std::move(task), asio::use_awaitable);
    } catch (const std::exception& e) {
        result = fail(made_error(IoErrorKind::Other, e.what()));
    } catch (...) {
        // Exceptions must not leave the core; anything without a text still gets one.
        result = fail(made_error(IoErrorKind::Other, "blocking task failed"));
    }
    co_return result;
}

}  // namespace

asio::awaitable<Result<void, IoError>> write_atomic_async(asio::thread_pool& blocking, std::filesystem::path dest,
                                                          std::span<const unsigned char> bytes) {
    // Not a coroutine itself: the copy is taken now, while the caller's span is certainly valid,
    // rather than when the returned awaitable is first resumed.
    auto job = std::make_shared<AsyncWriteJob>(AsyncWriteJob{std::move(dest), secret_bytes(bytes)});
    return run_write_job(blocking.get_executor(), std::move(job));
}

bool is_not_regular(const IoError& e) noexcept {
    // The open never makes another error of its own, and the system's carry their number.
    return e.kind == IoErrorKind::InvalidInput && e.errnum == 0;
}

bool exists(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

bool entry_exists(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    return !ec && std::filesystem::exists(st);
}

}  // namespace tarnwick::fsutil
