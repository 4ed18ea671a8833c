// The atomic write, one algorithm for both builds: the lock, the temporary name and its counter,
// the write with its fault seams, the flush, the rename and the directory flush. The system calls
// it makes are the platform bodies' (fsutil_internal.h, platform/<name>/fsutil.cpp).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "fsutil.h"
#include "fsutil_internal.h"
#include "scope_guard.h"

namespace tarnwick::fsutil {

namespace {

using detail::DestParts;
using detail::Fault;
using detail::fire;
using detail::made_error;
using detail::split_dest;
using detail::take_fault;

std::mutex WRITE_LOCK;
std::atomic<std::uint64_t> TEMP_FILE_COUNTER{0};

constexpr std::size_t kZeroBlockSize = 8192;

auto system_fail(int errnum) { return fail(io_error_from_errno(errnum)); }

// Large writes skip the page cache where the platform can (Linux's O_DIRECT): the data goes to the
// disk once, at the fsync that follows anyway, instead of being copied into freshly allocated cache
// pages first (for a 40 MB vault that copy cost more than sealing it). The kernel needs the buffer,
// the length and the file offset aligned to the device's block size; 4 KiB covers every common one.
constexpr std::size_t kDirectWriteMin = std::size_t{4} << 20;
constexpr std::size_t kDirectAlign = 4096;

// How many leading bytes may be written directly: whole aligned blocks of a large buffer that
// starts on a block boundary, none otherwise.
std::size_t direct_prefix(std::span<const unsigned char> bytes) {
    if (bytes.size() < kDirectWriteMin || reinterpret_cast<std::uintptr_t>(bytes.data()) % kDirectAlign != 0) return 0;
    return bytes.size() / kDirectAlign * kDirectAlign;
}

// Writes every byte, continuing short writes and retrying EINTR. The first `direct` bytes are
// written directly when the platform and the file system take it; a refusal (EINVAL: no support,
// or an alignment stricter than assumed) falls back to ordinary writes from where it stood. The
// Write fault, when armed, caps the writes at its byte count (so the short-write path runs too) and
// then fails once.
Result<void, IoError> write_all(int fd, std::span<const unsigned char> bytes, const std::filesystem::path& subject,
                                std::optional<Fault> fault, std::size_t direct = 0) {
    if (direct > 0 && !detail::set_direct(fd, true)) direct = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (direct > 0 && done >= direct) {
            direct = 0;
            if (!detail::set_direct(fd, false)) return system_fail(errno);
        }
        std::size_t want = (direct > 0 ? direct : bytes.size()) - done;
        std::ptrdiff_t n;
        if (fault && done >= fault->after_bytes) {
            int injected = fire(*fault, subject);
            fault.reset();
            errno = injected;
            n = injected == 0 ? 0 : -1;
        } else {
            if (fault) want = std::min(want, fault->after_bytes - done);
            n = detail::write_some(fd, bytes.data() + done, want);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && direct > 0) {
                direct = 0;
                if (!detail::set_direct(fd, false)) return system_fail(errno);
                continue;
            }
            return system_fail(errno);
        }
        if (n == 0) return fail(made_error(IoErrorKind::WriteZero, kWriteZero));
        done += static_cast<std::size_t>(n);
        // A short direct write leaves the offset unaligned; the rest goes the ordinary way.
        if (direct > 0 && done % kDirectAlign != 0) direct = done;
    }
    if (direct > 0 && !detail::set_direct(fd, false)) return system_fail(errno);
    return {};
}

int flush_step(int fd, testing::Step step, const std::filesystem::path& subject) {
    if (auto fault = take_fault(step)) {
        errno = fire(*fault, subject);
        return -1;
    }
    return detail::flush_file(fd);
}

}  // namespace

namespace detail {

bool overwrite_with_zeros(int fd, std::size_t size) {
    // One fixed block on the stack: the file's size never decides how much memory we take.
    const std::array<unsigned char, kZeroBlockSize> zeros{};
    std::size_t left = size;
    while (left > 0) {
        std::size_t block = std::min(left, kZeroBlockSize);
        if (!write_all(fd, std::span(zeros.data(), block), {}, std::nullopt).has_value()) return false;
        left -= block;
    }
    return flush_file(fd) == 0;
}

}  // namespace detail

Result<void, IoError> write_atomic(const std::filesystem::path& dest, std::span<const unsigned char> bytes) {
    // A guard, not lock()/unlock(): an exception thrown while held (a test hook, bad_alloc in
    // path code) must still release the lock.
    std::lock_guard lock(WRITE_LOCK);

    if (detail::refuses_destination(dest)) return fail(made_error(IoErrorKind::InvalidInput, kDestinationNotRegular));

    DestParts parts = split_dest(dest);
    if (parts.parent && !parts.parent->empty() && detail::parent_missing(*parts.parent)) {
        if (auto r = create_private_dir(*parts.parent); !r.has_value()) return r;
    }
    if (!parts.name) return fail(made_error(IoErrorKind::InvalidInput, kPathHasNoFileName));

    // Same directory as dest, so the rename never crosses file systems; pid and counter keep
    // concurrent writers (threads here, other processes) on distinct names.
    const std::uint64_t n = TEMP_FILE_COUNTER.fetch_add(1);
    std::filesystem::path temp_name(".");
    temp_name += parts.name->native();
    temp_name += "." + std::to_string(detail::process_id()) + "." + std::to_string(n) + ".tmp";
    const std::filesystem::path temp = *parts.parent / temp_name;

    UniqueFd file(detail::create_temp_file(temp));
    if (!file.valid()) return system_fail(errno);

    ScopeGuard remove_temp([&] {
        file.reset();
        detail::remove_file(temp);
    });

    if (auto r = write_all(file.get(), bytes, temp, take_fault(testing::Step::Write), direct_prefix(bytes));
        !r.has_value())
        return r;
    if (flush_step(file.get(), testing::Step::Fsync, temp) != 0) return system_fail(errno);
    // After a successful flush a failing close is rare, but it is the last word on whether the
    // data made it (NFS reports deferred write errors here).
    if (detail::close_file(file.release()) != 0) return system_fail(errno);

    bool renamed;
    if (auto fault = take_fault(testing::Step::Rename)) {
        errno = fire(*fault, temp);
        renamed = false;
    } else {
        renamed = detail::replace_file(temp, dest);
    }
    if (!renamed) return system_fail(errno);
    std::move(remove_temp).cancel();

    // Make the rename itself durable. The new content is already in place either way, so a
    // directory that cannot be flushed does not turn the write into a failure.
    const std::filesystem::path dir = parts.parent->empty() ? std::filesystem::path(".") : *parts.parent;
    UniqueFd dir_fd(detail::open_directory(dir));
    if (dir_fd.valid()) (void)flush_step(dir_fd.get(), testing::Step::DirFsync, dir);
    return {};
}

}  // namespace tarnwick::fsutil
