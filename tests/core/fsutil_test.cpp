/*
 * Exercises the file helpers against a real directory: atomic replacement, zeroing deletion,
 * removal of leftover temporary files, private directories, and opening and reading with limits.
 * Failures that are hard to cause are injected through a process-wide fault hook, which names a
 * step, an errno and a byte count and can run a callback while the temporary file still exists. An
 * armed fault is used up once it fires, so a later write in the same test runs normally. After
 * most writes the directory is listed, which shows that no temporary file stayed behind. Platform
 * differences are settled inside the tests by the constants of the support header.
 */
#include "fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fsutil_async.h"
#include "secret.h"
#include "support/bytes.h"
#include "support/local_env.h"

namespace fs = std::filesystem;
namespace fsutil = tarnwick::fsutil;
using fsutil::IoError;
using fsutil::IoErrorKind;
using Step = fsutil::testing::Step;

namespace {

using tarnwick::test::as_bytes;

// Reads through a plain stream, independent of the fsutil::read_file under test. A file that
// cannot be opened gives an empty string, so a caller that must tell missing from empty has to
// check for existence as well.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes unchanged on each platform, and truncation resets a file that is
// used again by the next row of a table. A failed write is not reported here.
void put_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Names are sorted because directory iteration has no defined order. Dot files are included, which
// is what makes a leftover temporary file visible.
std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the error expected from a failed system call. Comparisons cover the kind, the number and
// the text, so the text is taken from strerror instead of being spelled out.
IoError os_error(IoErrorKind kind, int errnum) { return IoError{kind, errnum, std::strerror(errnum)}; }
// Errors the module raises itself carry number 0, which sets them apart from system errors.
IoError made_error(std::string_view text) { return IoError{IoErrorKind::InvalidInput, 0, std::string(text)}; }

// Every test works in its own fresh directory under the test temp root and never near HOME.
class Fsutil : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fault setting belongs to the process and not to the fixture, so it is cleared on
        // both sides of a test. One left armed would otherwise strike the first write of the next
        // test.
        fsutil::testing::clear_faults();
        dir_ = tarnwick::test::make_temp_dir("fsutil_test");
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty path.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        fsutil::testing::clear_faults();
        std::error_code ec;
        // The error code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
};

// Large enough that a fault after 100 bytes leaves a visibly partial temporary file.
std::string big_content(char fill) { return std::string(64 * 1024, fill); }

}  // namespace

TEST_F(Fsutil, WriteAtomicCreatesThenReplacesPrivateFile) {
    const fs::path dest = dir_ / "vault";
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes("first")).has_value());
    // The first write creates the file and the second finds one in place, so both cases must end
    // with mode 0600 and a single entry.
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes("second")).has_value());
    EXPECT_EQ(read_file(dest), "second");
    EXPECT_TRUE(tarnwick::test::has_mode(dest, 0600));
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
}

// The refusal must leave nothing either beside the directory or inside it, which the two listings
// check.
TEST_F(Fsutil, WriteAtomicRefusesDirectoryDestinationWithoutLeavingTemp) {
    const fs::path dest = dir_ / "vault";
    fs::create_directory(dest);
    auto r = fsutil::write_atomic(dest, as_bytes("data"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), made_error("destination is not a regular file"));
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
    EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(Fsutil, WriteAtomicReplacesSymlinkAndLeavesItsTarget) {
    if (!tarnwick::test::kSymlinks) GTEST_SKIP() << tarnwick::test::kNoSymlinks;
    const fs::path target = dir_ / "target";
    const fs::path link = dir_ / "link";
    put_file(target, "target content");
    fs::create_symlink(target, link);

    // The rename replaces the link itself. Writing through the link would have changed the target
    // and left the link standing.
    ASSERT_TRUE(fsutil::write_atomic(link, as_bytes("new")).has_value());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(read_file(target), "target content");
}

TEST_F(Fsutil, WriteAtomicCreatesMissingParentsWithOnlyTheLeafPrivate) {
    // The expected modes depend on the umask: 0777 under 022 gives 0755. It is restored before the
    // first assertion, because a fatal one returns from the test and would leave the changed umask
    // to the tests that follow.
    const mode_t old_umask = ::umask(022);
    auto r = fsutil::write_atomic(dir_ / "a" / "b" / "c" / "file", as_bytes("x"));
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());

    EXPECT_TRUE(tarnwick::test::has_mode(dir_ / "a", 0755));
    EXPECT_TRUE(tarnwick::test::has_mode(dir_ / "a" / "b", 0755));
    EXPECT_TRUE(tarnwick::test::has_mode(dir_ / "a" / "b" / "c", 0700));
    EXPECT_EQ(read_file(dir_ / "a" / "b" / "c" / "file"), "x");
}

TEST_F(Fsutil, WriteAtomicLeavesExistingParentMode) {
    const fs::path parent = dir_ / "shared";
    fs::create_directory(parent);
    // 0751 is neither the private 0700 nor the usual 0755, so a reset to either would be noticed.
    ASSERT_EQ(tarnwick::test::set_mode(parent, 0751), 0);
    ASSERT_TRUE(fsutil::write_atomic(parent / "file", as_bytes("x")).has_value());
    EXPECT_TRUE(tarnwick::test::has_mode(parent, 0751));
}

TEST_F(Fsutil, WriteAtomicRejectsPathWithoutFileName) {
    // The directory `missing` is never created, and the path ends in "..", which does not count as
    // a file name.
    const std::vector<fs::path> cases = {dir_ / "missing" / "..", fs::path()};
    for (const fs::path& dest : cases) {
        SCOPED_TRACE(dest);
        auto r = fsutil::write_atomic(dest, as_bytes("x"));
        ASSERT_FALSE(r.has_value());
        // Windows resolves ".." by the text, so missing/.. is dir_ itself, a directory.
        const bool windows_directory = tarnwick::test::kWindows && !dest.empty();
        EXPECT_EQ(r.error(),
                  made_error(windows_directory ? "destination is not a regular file" : "path has no file name"));
    }
}

TEST_F(Fsutil, WriteAtomicFailureKeepsOldContentAndRemovesTemp) {
    // `after_bytes` is how much the write step accepts before the fault strikes. Rows for later
    // steps leave it at 0, and there the temporary file is already complete.
    struct Case {
        const char* name;
        Step step;
        int errnum;
        std::size_t after_bytes;
        IoError expected;
    };
    // A write that returns 0 sets no errno but makes no progress either. Retrying it could loop
    // without end, so it is expected as an error of its own kind, with number 0.
    const Case cases[] = {
        {"write fails at once", Step::Write, ENOSPC, 0, os_error(IoErrorKind::StorageFull, ENOSPC)},
        {"write fails after 100 bytes", Step::Write, EIO, 100, os_error(IoErrorKind::Other, EIO)},
        {"write accepts zero bytes", Step::Write, 0, 100,
         IoError{IoErrorKind::WriteZero, 0, "failed to write whole buffer"}},
        {"fsync fails", Step::Fsync, EIO, 0, os_error(IoErrorKind::Other, EIO)},
        {"rename denied", Step::Rename, EACCES, 0, os_error(IoErrorKind::PermissionDenied, EACCES)},
        {"rename across devices", Step::Rename, EXDEV, 0, os_error(IoErrorKind::CrossesDevices, EXDEV)},
    };
    const fs::path dest = dir_ / "vault";
    const std::string fresh = big_content('n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the same old content, so an earlier row cannot hide damage done by
        // a later one.
        put_file(dest, "old content");
        std::optional<std::uintmax_t> temp_size;
        // The callback runs before the temporary file is removed, which is the one moment its size
        // can be taken. The optional is declared inside the loop, so a fault that never fired
        // shows as an empty value.
        fsutil::testing::set_fault(c.step, c.errnum, c.after_bytes,
                                   [&](const fs::path& temp) { temp_size = fs::file_size(temp); });

        auto r = fsutil::write_atomic(dest, as_bytes(fresh));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        ASSERT_TRUE(temp_size.has_value()) << "fault did not fire";
        // For the write that fails after 100 bytes the temporary file holds 100 bytes. For fsync
        // and rename it holds the full 65536.
        const std::uintmax_t written = c.step == Step::Write ? c.after_bytes : fresh.size();
        EXPECT_EQ(*temp_size, written);
        EXPECT_EQ(read_file(dest), "old content");
        EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
    }
}

TEST_F(Fsutil, WriteAtomicContinuesShortAndInterruptedWrites) {
    const fs::path dest = dir_ / "vault";
    // The content is one repeated letter, so a piece lost or written twice after the interruption
    // shows up as a wrong length.
    const std::string fresh = big_content('s');
    // A cap of 7 bytes forces a short write, then EINTR interrupts the next one.
    fsutil::testing::set_fault(Step::Write, EINTR, 7);
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes(fresh)).has_value());
    EXPECT_EQ(read_file(dest), fresh);
}

// Buffers of several MiB take a different write path (past the page cache, in whole aligned
// blocks, the rest the ordinary way); every split of the content must still land byte for byte,
// and a failure inside the large part must still leave the old file alone.
TEST_F(Fsutil, WriteAtomicWritesLargeBuffersWholeAtAnyLengthAndStart) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t start;  // offset of the written bytes from a block-aligned buffer start
        // -1 means that the row arms no fault. It cannot be 0, because the hook takes 0 as a write
        // that accepts nothing.
        int fault_errnum;
        std::size_t fault_after;
        bool fails;
    };
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The faults strike at 5 MiB + 3 bytes, past a whole number of blocks. With EINTR the write
    // must go on from that odd offset, and with EIO it must give up without touching the
    // destination.
    const Case cases[] = {
        {"whole blocks", 8 * kMiB, 0, -1, 0, false},
        {"blocks and a tail", 8 * kMiB + 123, 0, -1, 0, false},
        {"unaligned start", 8 * kMiB + 5, 1, -1, 0, false},
        {"short write inside the blocks", 6 * kMiB + 9, 0, EINTR, 5 * kMiB + 3, false},
        {"failure inside the blocks", 6 * kMiB + 9, 0, EIO, 5 * kMiB + 3, true},
    };
    const fs::path dest = dir_ / "vault";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(dest, "old content");
        // Large secret buffers start on a 2 MiB boundary, as a saved envelope's text does.
        tarnwick::SecretBytes buffer;
        buffer.resize(c.start + c.size);
        // Neighbouring bytes differ by 31 modulo 256, starting 7, 38, 69, so content shifted by
        // one byte does not compare equal.
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 31 + 7);
        // Leaving out the first `start` bytes moves the beginning of the data off the block
        // boundary while its length stays `size`.
        const auto bytes = buffer.span().subspan(c.start);
        if (c.fault_errnum >= 0) fsutil::testing::set_fault(Step::Write, c.fault_errnum, c.fault_after);

        auto r = fsutil::write_atomic(dest, bytes);
        if (c.fails) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), os_error(IoErrorKind::Other, c.fault_errnum));
            EXPECT_EQ(read_file(dest), "old content");
        } else {
            ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
            const std::string written = read_file(dest);
            // The sizes are asserted first because std::equal is given no end for the second
            // range. The casts matter where char is signed: byte 0xFF would otherwise compare as
            // -1 against 255.
            ASSERT_EQ(written.size(), bytes.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), written.begin(),
                                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
        }
        EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
        // Clears a fault that did not fire, so it cannot reach the next row.
        fsutil::testing::clear_faults();
    }
}

TEST_F(Fsutil, WriteAtomicSucceedsWhenDirectoryFsyncFails) {
    const fs::path dest = dir_ / "vault";
    std::optional<fs::path> flushed_dir;
    // By the time the directory is flushed the rename has already put the new file in place.
    // Reporting failure then would tell the caller that the old content was kept, so the write
    // still counts as a success.
    fsutil::testing::set_fault(Step::DirFsync, EIO, 0, [&](const fs::path& d) { flushed_dir = d; });
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes("new")).has_value());
    EXPECT_EQ(read_file(dest), "new");
    // Windows has no directory flush: the rename's write-through stands in for it.
    if (tarnwick::test::kWindows) {
        EXPECT_FALSE(flushed_dir.has_value());
        return;
    }
    ASSERT_TRUE(flushed_dir.has_value());
    EXPECT_EQ(*flushed_dir, dir_);
}

TEST_F(Fsutil, WriteAtomicUsesPrivateSiblingTempWithPidAndCounter) {
    const fs::path dest = dir_ / "local_vault.enc";
    // The name starts with a dot and carries the writer's process id. The removal of leftovers by
    // running or gone writers, tested further down, relies on that id.
    const std::string prefix = ".local_vault.enc." + std::to_string(::getpid()) + ".";
    std::vector<unsigned long long> counters;
    for (int i = 0; i < 2; ++i) {
        // Failing the rename stops the write at its last step, when the temporary file is complete
        // and still has its own name. The callback can then check place, name, mode and content.
        fsutil::testing::set_fault(Step::Rename, EIO, 0, [&](const fs::path& temp) {
            EXPECT_EQ(temp.parent_path(), dir_);
            const std::string name = temp.filename().string();
            ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tmp")) << name;
            // The 4 is the length of ".tmp". For ".local_vault.enc.1234.7.tmp" the prefix has 22
            // characters and the name 27, which leaves one character, "7".
            const std::string counter = name.substr(prefix.size(), name.size() - prefix.size() - 4);
            ASSERT_FALSE(counter.empty()) << name;
            ASSERT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << name;
            counters.push_back(std::stoull(counter));
            EXPECT_TRUE(tarnwick::test::has_mode(temp, 0600));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp)));
            EXPECT_EQ(read_file(temp), "payload");
        });
        EXPECT_FALSE(fsutil::write_atomic(dest, as_bytes("payload")).has_value());
    }
    // A fatal assertion inside the callback leaves just the callback, so this count is what shows
    // that both rounds got as far as recording a counter.
    ASSERT_EQ(counters.size(), 2u);
    // The counter rises even though the first write failed, so two writes by one process do not
    // share a temporary name.
    EXPECT_LT(counters[0], counters[1]);
}

TEST_F(Fsutil, WriteAtomicConcurrentWritersNeverMixContents) {
    const fs::path dest = dir_ / "vault";
    const std::string a = big_content('a');
    const std::string b = big_content('b');
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes(a)).has_value());

    constexpr int kRounds = 20;
    // Both writer threads set these flags, so they are atomic, and the test thread judges them
    // after the joins.
    std::atomic<bool> writer_failed{false};
    std::atomic<bool> writer_failed_otherwise{false};
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < kRounds; ++i) {
            auto r = fsutil::write_atomic(dest, as_bytes(content));
            if (r.has_value()) continue;
            writer_failed = true;
            // One kind of failure is tolerated here, the sharing refusal. Any other error fails
            // the test on every platform.
            if (r.error() != os_error(IoErrorKind::PermissionDenied, EACCES)) writer_failed_otherwise = true;
        }
    };
    // std::thread copies its arguments by default, and std::cref hands the writer the existing 64
    // KiB string instead.
    std::thread ta(writer, std::cref(a));
    std::thread tb(writer, std::cref(b));
    // Readers racing the writers must only ever see one whole content.
    for (int i = 0; i < 2 * kRounds; ++i) {
        // The file is opened anew each round. An open stream would keep reading the file it first
        // found and would never see a replacement.
        std::ifstream in(dest, std::ios::binary);
        // Windows refuses an open for the moment a rename replaces the file; nothing is read then.
        if (!in) {
            EXPECT_TRUE(tarnwick::test::kWindows) << "the destination vanished";
            continue;
        }
        const std::string seen{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(seen == a || seen == b) << "torn read of " << seen.size() << " bytes";
    }
    ta.join();
    tb.join();
    // On Windows a reader holding the file open refuses the replacing rename, and the three tries
    // may all fall inside one read: that writer gives up with the sharing refusal, never with a
    // half-replaced file.
    if (!tarnwick::test::kWindows) {
        EXPECT_FALSE(writer_failed);
    }
    EXPECT_FALSE(writer_failed_otherwise);
    // Either writer may have renamed last, so both contents are accepted, though not a mixture of
    // them.
    const std::string last = read_file(dest);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
}

TEST_F(Fsutil, WriteAtomicReleasesLockAndTempWhenStepThrows) {
    const fs::path dest = dir_ / "vault";
    put_file(dest, "old");
    // The callback throws while the temporary file exists and the write lock is held. Both must be
    // given up during unwinding, since no error return runs on this path.
    fsutil::testing::set_fault(Step::Fsync, EIO, 0, [](const fs::path&) { throw std::runtime_error("boom"); });
    EXPECT_THROW((void)fsutil::write_atomic(dest, as_bytes("new")), std::runtime_error);
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
    // A lock still held would deadlock here.
    ASSERT_TRUE(fsutil::write_atomic(dest, as_bytes("after")).has_value());
    EXPECT_EQ(read_file(dest), "after");
}

TEST_F(Fsutil, WriteAtomicAsyncWritesWithoutBlockingTheCaller) {
    const fs::path dest = dir_ / "vault";
    asio::io_context io;
    asio::thread_pool pool(1);
    std::promise<void> caller_ran;
    // The future has a wait limit of 30 seconds in the holder, so a write that blocks the caller's
    // thread makes the test fail instead of hang.
    std::shared_future<void> caller_ran_f = caller_ran.get_future().share();
    // A plain bool is enough: the holder thread writes it, and the test reads it after joining
    // that thread.
    bool holder_saw_caller = false;
    // Another thread's write holds the process-wide write lock until a task on the caller's
    // (single) thread has run, so the awaited write can only finish after that task. Run on the
    // caller's thread it would wait for the lock, and the holder would wait for it in vain.
    std::promise<void> holder_in;
    fsutil::testing::set_fault(Step::Fsync, EIO, 0, [&](const fs::path&) {
        holder_in.set_value();
        holder_saw_caller = caller_ran_f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    std::optional<tarnwick::Result<void, IoError>> held;
    std::thread holder([&] { held = fsutil::write_atomic(dir_ / "other", as_bytes("held")); });
    // Nothing is started on the caller's thread before the holder is inside its fsync step.
    // Without this wait the awaited write could take the lock first, meet the fault itself and
    // prove nothing.
    holder_in.get_future().wait();

    std::optional<tarnwick::Result<void, IoError>> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto pending = [&] {
                // The caller's buffer is gone before the task is awaited: the task owns a copy.
                std::string content = "async content";
                return fsutil::write_atomic_async(pool, dest, as_bytes(content));
            }();
            got = co_await std::move(pending);
        },
        asio::detached);
    // Spawned second on the same single-threaded context, so it can run only once the first
    // coroutine has suspended in its co_await. Its promise is what lets the holder go on.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            caller_ran.set_value();
            co_return;
        },
        asio::detached);
    // Returns when both coroutines have finished. The holder is joined after it, because the
    // holder depends on the second coroutine having run.
    io.run();
    holder.join();

    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->has_value());
    EXPECT_TRUE(holder_saw_caller);
    ASSERT_TRUE(held.has_value());
    // The holder's own write fails with the EIO of the armed fault. That fault is then used up,
    // which is why the awaited write passes its fsync.
    EXPECT_FALSE(held->has_value());
    EXPECT_EQ(read_file(dest), "async content");
}

TEST_F(Fsutil, WriteAtomicAsyncReportsFailedJobAsGenericError) {
    const fs::path dest = dir_ / "vault";
    put_file(dest, "old");
    // The exception is thrown on the pool's thread. It must reach the awaiting coroutine as an
    // error value that carries the exception's text, not as an exception or a task that never
    // completes.
    fsutil::testing::set_fault(Step::Write, EIO, 0, [](const fs::path&) { throw std::runtime_error("job died"); });
    asio::io_context io;
    asio::thread_pool pool(1);
    std::optional<tarnwick::Result<void, IoError>> got;
    const std::string content = "new";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { got = co_await fsutil::write_atomic_async(pool, dest, as_bytes(content)); },
        asio::detached);
    io.run();

    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), (IoError{IoErrorKind::Other, 0, "job died"}));
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"vault"});
}

// A missing file already is what the caller asked for, so deleting twice is no error.
TEST_F(Fsutil, SecureDeleteOfMissingPathSucceeds) { EXPECT_TRUE(fsutil::secure_delete(dir_ / "absent").has_value()); }

TEST_F(Fsutil, SecureDeleteZeroesWholeFileBeforeUnlinking) {
    // 20000 bytes: two full zero blocks and a 3616-byte remainder. The hard link keeps the
    // inode readable after the unlink, so the overwrite itself can be inspected.
    const fs::path victim = dir_ / "secret";
    const fs::path witness = dir_ / "witness";
    put_file(victim, std::string(20000, '\xA5'));
    fs::create_hard_link(victim, witness);

    ASSERT_TRUE(fsutil::secure_delete(victim).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    // The full length of 20000 also shows that the file was overwritten in place and not truncated
    // first, which would leave the old blocks on disk without zeroes.
    EXPECT_EQ(read_file(witness), std::string(20000, '\0'));
}

TEST_F(Fsutil, SecureDeleteRemovesFileItCannotOpenForWriting) {
    // As root the open succeeds anyway; the removal is what must hold in every case.
    const fs::path victim = dir_ / "readonly";
    put_file(victim, "secret");
    // Mode 0400 denies writing to the owner too, so the overwrite may be impossible. Removal needs
    // permission on the directory, not on the file.
    ASSERT_EQ(tarnwick::test::set_mode(victim, 0400), 0);
    ASSERT_TRUE(fsutil::secure_delete(victim).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
}

TEST_F(Fsutil, SecureDeleteUnlinksNonRegularEntriesWithoutOpeningThem) {
    if (!tarnwick::test::kSymlinks) GTEST_SKIP() << tarnwick::test::kNoSymlinks;
    const fs::path target = dir_ / "target";
    const fs::path link = dir_ / "link";
    const fs::path fifo = dir_ / "fifo";
    put_file(target, "keep me");
    fs::create_symlink(target, link);
    // Opening a FIFO for writing would block with no reader, so this also proves it is not opened.
    // Windows has no FIFOs.
    if (!tarnwick::test::kWindows) {
        ASSERT_EQ(tarnwick::test::make_fifo(fifo), 0);
    }

    // The link comes first, and its target must keep its content: an overwrite that followed the
    // link would zero a file nobody asked to delete.
    for (const fs::path& p : {link, fifo}) {
        if (p == fifo && tarnwick::test::kWindows) continue;
        SCOPED_TRACE(p);
        ASSERT_TRUE(fsutil::secure_delete(p).has_value());
        EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    }
    EXPECT_EQ(read_file(target), "keep me");
}

TEST_F(Fsutil, SecureDeleteOfDirectoryReportsTheUnlinkError) {
    const fs::path sub = dir_ / "sub";
    fs::create_directory(sub);
    auto r = fsutil::secure_delete(sub);
    // Windows unlinks a directory like any entry it does not overwrite.
    if (tarnwick::test::kWindows) {
        EXPECT_TRUE(r.has_value());
        EXPECT_FALSE(fs::exists(sub));
        return;
    }
    ASSERT_FALSE(r.has_value());
    // Linux answers unlink on a directory with EISDIR. The error is passed on and the directory
    // stays.
    EXPECT_EQ(r.error(), os_error(IoErrorKind::IsADirectory, EISDIR));
    EXPECT_TRUE(fs::is_directory(sub));
}

TEST_F(Fsutil, RemoveStaleTempFilesMatchesOnlyLeftoversOfGivenNames) {
    struct Case {
        std::string name;
        bool removed;
    };
    // A match needs the leading dot, one of the given names in full, a dot after it and ".tmp" in
    // lower case at the very end. That is why "local_vault.encx" and ".tmp.bak" do not qualify.
    const Case cases[] = {
        {".local_vault.enc.99.3.tmp", true},
        {".local_state.enc.7.0.tmp", true},
        {".local_vault.enc.99.3.tmp.bak", false},
        {"local_vault.enc.tmp", false},
        // Not beside its lower-case twin: on Windows the two spellings name one file.
        {".local_vault.enc.99.4.TMP", false},
        {".local_vault.encx.99.3.tmp", false},
        {".config.json.1.1.tmp", false},
        {"local_vault.enc", false},
    };
    for (const Case& c : cases) put_file(dir_ / c.name, "leftover");
    // A name that is no text: bytes that are not UTF-8, or on Windows an unpaired surrogate.
    const fs::path malformed = tarnwick::test::kWindows ? dir_ / std::wstring(L".local_vault.enc.\xD800.tmp")
                                                        : dir_ / std::string(".local_vault.enc.\xff.tmp");
    put_file(malformed, "leftover");
    // Wine keeps names as UTF-8 on the host and cannot hold such a name: nothing to test there.
    const bool name_kept =
        !tarnwick::test::kWindows || std::any_of(fs::directory_iterator(dir_), fs::directory_iterator(),
                                                 [&](const fs::directory_entry& e) { return e.path() == malformed; });
    // Leftovers may hold secrets: they must go through the zeroing delete.
    const fs::path witness = dir_ / "witness";
    // The link keeps the content reachable under a name the cleanup does not match, so the
    // overwrite can be checked after the removal.
    fs::create_hard_link(dir_ / ".local_vault.enc.99.3.tmp", witness);

    // Without the third argument, whether the writer still runs plays no part.
    fsutil::remove_stale_temp_files(dir_, {"local_vault.enc", "local_state.enc"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed);
    }
    if (name_kept) {
        EXPECT_TRUE(fs::exists(malformed));
    }
    // "leftover" has 8 bytes, so 8 zero bytes mean that the file was overwritten over its whole
    // length.
    EXPECT_EQ(read_file(witness), std::string(8, '\0'));
}

TEST_F(Fsutil, RemoveStaleTempFilesOfGoneWritersSparesTheOnesOfRunningProcesses) {
    const std::string running = std::to_string(tarnwick::test::other_running_process_id());
    // "0" would mean that no other running process was found, and the rows that expect a file to
    // be spared would then be meaningless.
    ASSERT_NE(running, "0");
    const std::string self = std::to_string(tarnwick::test::this_process_id());
    // No process has this id on either system (Linux ids end below 2^22, Windows' are 32 bits
    // and none is this high under a test).
    const std::string gone = "4294967292";
    struct Case {
        std::string name;
        bool removed;
    };
    // The id and the counter are taken from the end of the name, so in
    // ".local_vault.enc.conflict-1700000000-2.<id>.1.tmp" the digits of the companion's own name
    // are not mistaken for an id. Twenty nines do not fit into 64 bits, so that row has no usable
    // id and is kept.
    const Case cases[] = {
        {".local_vault.enc." + gone + ".3.tmp", true},
        {".local_vault.enc." + running + ".3.tmp", false},
        // This process has written none yet: an earlier process under the same id left it.
        {".local_vault.enc." + self + ".0.tmp", true},
        {".local_state.enc." + gone + ".12.tmp", true},
        // A companion's, whose own name holds dots and digits.
        {".local_vault.enc.conflict-1700000000-2." + gone + ".1.tmp", true},
        {".local_vault.enc.conflict-1700000000-2." + running + ".1.tmp", false},
        // No writer's id to go by: left alone.
        {".local_vault.enc.abc.3.tmp", false},
        {".local_vault.enc.0.3.tmp", false},
        {".local_vault.enc.3.tmp", false},
        {".local_vault.enc." + gone + ".x.tmp", false},
        {".local_vault.enc.99999999999999999999.3.tmp", false},
        {".config.json." + gone + ".1.tmp", false},
        {"local_vault.enc", false},
    };
    for (const Case& c : cases) put_file(dir_ / c.name, "leftover");
    const fs::path witness = dir_ / "witness";
    fs::create_hard_link(dir_ / (".local_vault.enc." + gone + ".3.tmp"), witness);

    // With TempOwners::Gone a file is removed only if its name gives a usable id that belongs to
    // no other running process. A file of a running one may be in the middle of a write, and
    // removing it would break that write's rename.
    fsutil::remove_stale_temp_files(dir_, {"local_vault.enc", "local_state.enc"}, fsutil::TempOwners::Gone);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed);
    }
    EXPECT_EQ(read_file(witness), std::string(8, '\0'));

    // The same directory for a wipe: every one goes.
    fsutil::remove_stale_temp_files(dir_, {"local_vault.enc", "local_state.enc"});
    // The second pass removes what the first one spared, even the name without a readable id. The
    // file for config.json stays in both passes, because its name was not asked for.
    EXPECT_FALSE(fs::exists(dir_ / (".local_vault.enc." + running + ".3.tmp")));
    EXPECT_FALSE(fs::exists(dir_ / ".local_vault.enc.abc.3.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / (".config.json." + gone + ".1.tmp")));
}

TEST_F(Fsutil, CreatePrivateDirKeepsExistingDirectoryAndRefusesFile) {
    const fs::path existing = dir_ / "existing";
    fs::create_directory(existing);
    ASSERT_EQ(tarnwick::test::set_mode(existing, 0755), 0);
    ASSERT_TRUE(fsutil::create_private_dir(existing).has_value());
    // A directory that already exists is accepted with its mode untouched and is not narrowed to
    // 0700.
    EXPECT_TRUE(tarnwick::test::has_mode(existing, 0755));

    const fs::path file = dir_ / "file";
    put_file(file, "x");
    auto r = fsutil::create_private_dir(file);
    ASSERT_FALSE(r.has_value());
    // Windows' recursive creation reports the file in the way as not a directory.
    EXPECT_EQ(r.error(), tarnwick::test::kWindows ? os_error(IoErrorKind::NotADirectory, ENOTDIR)
                                                  : os_error(IoErrorKind::AlreadyExists, EEXIST));
}

TEST_F(Fsutil, OpenRegularFileReadsRegularFile) {
    const fs::path p = dir_ / "file";
    put_file(p, "content");
    auto r = fsutil::open_regular_file(p);
    ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
    char buf[16] = {};
    // The first read returns the 7 bytes of "content", so the descriptor is handed over at the
    // start of the file, with nothing consumed by the checks.
    EXPECT_EQ(::read(r->get(), buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "content");
}

TEST_F(Fsutil, OpenRegularFileRefusesEverythingElse) {
    if (!tarnwick::test::kSymlinks) GTEST_SKIP() << tarnwick::test::kNoSymlinks;
    put_file(dir_ / "file", "content");
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "file", dir_ / "link_to_file");
    fs::create_symlink(dir_ / "dir", dir_ / "link_to_dir");
    fs::create_symlink(dir_ / "absent", dir_ / "dangling");
    // No writer ever opens these: an open that waited for one would hang the test.
    // Windows has no FIFOs, nor /dev/null.
    if (!tarnwick::test::kWindows) {
        ASSERT_EQ(tarnwick::test::make_fifo(dir_ / "fifo"), 0);
    }
    fs::create_symlink(dir_ / "fifo", dir_ / "link_to_fifo");
    const IoError not_regular = made_error("path is not a regular file");
    const IoError loop = os_error(IoErrorKind::FilesystemLoop, ELOOP);
    const IoError absent = os_error(IoErrorKind::NotFound, ENOENT);
    // One path with the error expected under each way of treating a final link. For "dangling" the
    // refusal is ELOOP, because the link itself is the obstacle, while following it gives ENOENT
    // for the missing target.
    struct Case {
        fs::path path;
        IoError refused;   // links refused
        IoError followed;  // links followed
    };
    const Case cases[] = {
        {dir_ / "link_to_dir", loop, not_regular}, {dir_ / "dir", not_regular, not_regular},
        {dir_ / "absent", absent, absent},         {dir_ / "dangling", loop, absent},
        {dir_ / "fifo", not_regular, not_regular}, {dir_ / "link_to_fifo", loop, not_regular},
        {"/dev/null", not_regular, not_regular},
    };
    for (const Case& c : cases) {
        // The suffix test covers both "fifo" and "link_to_fifo".
        if (tarnwick::test::kWindows && (c.path.filename().string().ends_with("fifo") || c.path == "/dev/null"))
            continue;
        SCOPED_TRACE(c.path.string());
        auto refused = fsutil::open_regular_file(c.path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.refused);
        // is_not_regular must hold for the module's own refusal and for no other error in this
        // table, so a caller can tell a wrong kind of file from a missing one or a link.
        EXPECT_EQ(fsutil::is_not_regular(refused.error()), c.refused == not_regular);
        auto followed = fsutil::open_regular_file(c.path, fsutil::FinalLink::Follow);
        ASSERT_FALSE(followed.has_value());
        EXPECT_EQ(followed.error(), c.followed);
    }
    // A link to a regular file is the one entry whose outcome turns from refusal to success with
    // FinalLink::Follow.
    auto r = fsutil::open_regular_file(dir_ / "link_to_file");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), loop);
    EXPECT_TRUE(fsutil::open_regular_file(dir_ / "link_to_file", fsutil::FinalLink::Follow).has_value());
}

TEST_F(Fsutil, OpenRegularFileHandsBackABlockingDescriptor) {
    put_file(dir_ / "file", "content");
    auto r = fsutil::open_regular_file(dir_ / "file");
    ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
    // The skip comes after the open, so Windows still checks that the file opens.
    if (tarnwick::test::kWindows) GTEST_SKIP() << "Windows descriptors have neither flag";
    const auto flags = tarnwick::test::descriptor_flags(r->get());
    ASSERT_TRUE(flags.has_value());
    // With the non-blocking flag cleared, reads behave as on an ordinary descriptor. Close-on-exec
    // keeps it from passing to a program that the process starts.
    EXPECT_FALSE(flags->nonblocking);
    EXPECT_TRUE(flags->close_on_exec);
}

TEST_F(Fsutil, ReadFileHoldsToItsCap) {
    const IoError too_large{IoErrorKind::FileTooLarge, 0, "file is too large"};
    struct Case {
        const char* name;
        std::string content;
        std::size_t cap;
        bool accepted;
    };
    // The cap is inclusive: 10 bytes pass a cap of 10 and 11 do not. A cap of 0 therefore still
    // accepts an empty file.
    const Case cases[] = {
        {"empty", "", 0, true},
        {"exactly the cap", "0123456789", 10, true},
        {"under the cap", "0123456789", 4096, true},
        {"one byte over", "0123456789A", 10, false},
        {"over a zero cap", "x", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(dir_ / "file", c.content);
        auto r = fsutil::read_file(dir_ / "file", c.cap);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
            EXPECT_EQ(r->view(), c.content);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), too_large);
        }
    }
}

// A file whose content outgrows the size fstat gave (as one appended to while it is read does):
// procfs reports size 0 for its regular files.
TEST_F(Fsutil, ReadFileMeasuresWhatItReadsNotOnlyTheSize) {
    const std::string expected = read_file("/proc/self/limits");
    // Makes sure that the cap of 100 used below is really exceeded. With a shorter file the
    // refusal would not be expected at all.
    ASSERT_GT(expected.size(), 100u);
    auto whole = fsutil::read_file("/proc/self/limits", 1 << 20);
    ASSERT_TRUE(whole.has_value()) << fsutil::to_string(whole.error());
    EXPECT_EQ(whole->view(), expected);

    // The reported size of 0 is under the cap, so this refusal can only come from counting the
    // bytes as they are read.
    auto capped = fsutil::read_file("/proc/self/limits", 100);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error(), (IoError{IoErrorKind::FileTooLarge, 0, "file is too large"}));
}

TEST_F(Fsutil, ReadFileEndsReadsTheEndsOfALongFileAndAShortOneWhole) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t cap;
        std::optional<std::string> head;  // none: refused as too large
        std::string tail;
    };
    // With 4 bytes asked for at each end, a file of up to 8 comes back whole in `head` with an
    // empty `tail`, so no byte is given twice. At 9 bytes the ends are "0123" and "5678", and the
    // "4" between them is left out.
    const Case cases[] = {
        {"empty", "", 100, "", ""},
        {"no longer than both ends", "01234567", 100, "01234567", ""},
        {"one byte longer", "012345678", 100, "0123", "5678"},
        {"long", "0123456789abcdef", 100, "0123", "cdef"},
        {"over the cap", "0123456789abcdef", 15, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(dir_ / "file", c.content);
        auto r = fsutil::read_file_ends(dir_ / "file", c.cap, 4, 4);
        // The cap applies to the whole file and not to the 8 bytes returned: 16 bytes against a
        // cap of 15 are refused.
        if (!c.head) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), (IoError{IoErrorKind::FileTooLarge, 0, "file is too large"}));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
        EXPECT_EQ(r->head.view(), *c.head);
        EXPECT_EQ(r->tail.view(), c.tail);
        // `size` is the length of the whole file, which shows the caller whether something lies
        // between the two ends.
        EXPECT_EQ(r->size, c.content.size());
    }
    auto absent = fsutil::read_file_ends(dir_ / "absent", 100, 4, 4);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, IoErrorKind::NotFound);
    fs::create_directory(dir_ / "dir");
    auto dir = fsutil::read_file_ends(dir_ / "dir", 100, 4, 4);
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(fsutil::is_not_regular(dir.error()));
}

TEST_F(Fsutil, ReadFileGivesTheOpenErrors) {
    if (!tarnwick::test::kSymlinks) GTEST_SKIP() << tarnwick::test::kNoSymlinks;
    fs::create_directory(dir_ / "dir");
    // Windows has no FIFOs.
    if (!tarnwick::test::kWindows) {
        ASSERT_EQ(tarnwick::test::make_fifo(dir_ / "fifo"), 0);
    }
    fs::create_symlink(dir_ / "absent", dir_ / "dangling");
    struct Case {
        const char* name;
        IoError expected;
    };
    // The errors of opening arrive unchanged, and final links are refused here, so the dangling
    // link gives ELOOP and not ENOENT.
    const Case cases[] = {
        {"dir", made_error("path is not a regular file")},
        {"fifo", made_error("path is not a regular file")},
        {"dangling", os_error(IoErrorKind::FilesystemLoop, ELOOP)},
        {"absent", os_error(IoErrorKind::NotFound, ENOENT)},
    };
    for (const Case& c : cases) {
        if (tarnwick::test::kWindows && std::string_view(c.name) == "fifo") continue;
        SCOPED_TRACE(c.name);
        auto r = fsutil::read_file(dir_ / c.name, 4096);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST_F(Fsutil, ErrorTextShowsSystemNumberOnlyForSystemErrors) {
    // The number in brackets appears for errors that came from the system. With number 0 the text
    // stands alone, since "os error 0" would suggest a system call that never failed.
    EXPECT_EQ(fsutil::to_string(fsutil::io_error_from_errno(EACCES)), "Permission denied (os error 13)");
    EXPECT_EQ(fsutil::to_string(made_error("path has no file name")), "path has no file name");
}
