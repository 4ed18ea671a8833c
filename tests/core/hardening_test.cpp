/*
 * Checks process hardening: locked key pages, the stack that is wiped after use, core dump limits
 * and Argon2 key derivation. The tests steer the code through process-wide hooks in the testing
 * namespace, such as a made-up page size or a failing mapping, and then look at the handles that
 * come back. Where a result can be seen from outside, they ask the kernel or libargon2 directly,
 * through mincore, getrlimit, prctl and custom allocation callbacks. The fixture clears the hooks
 * after each test.
 */
#include "hardening.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

namespace tarnwick::hardening {
namespace {

// GoogleTest runs TearDown even when an ASSERT ended the test early, so a hook such as a forced
// mmap failure does not reach the next test.
class Hardening : public ::testing::Test {
  protected:
    void TearDown() override { testing::reset(); }
};

// Byte i is first + i, cut to 8 bits: pattern(9) starts with 9 and ends with 40 at index 31.
KeyBytes pattern(unsigned char first) {
    KeyBytes k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(first + i);
    return k;
}

TEST_F(Hardening, PageLengthFollowsTheReportedPageSize) {
    struct Case {
        long reported;
        std::size_t length;
    };
    // A reported size of zero or less falls back to 4096 and one below the 32 bytes of a key is
    // raised to 32; 33 shows that other sizes pass through without rounding.
    for (const Case c : {Case{4096, 4096}, Case{16, 32}, Case{-1, 4096}, Case{0, 4096}, Case{32, 32}, Case{33, 33},
                         Case{65536, 65536}}) {
        SCOPED_TRACE(c.reported);
        testing::set_page_size_source([r = c.reported] { return r; });
        LockedPage page = alloc_locked_page();
        ASSERT_NE(page.page, nullptr);
        EXPECT_EQ(page.length, c.length);
        // Freeing also clears the caller's handle, so the stale address cannot be used again by
        // accident.
        free_locked_page(page);
        EXPECT_EQ(page.page, nullptr);
    }
}

TEST_F(Hardening, KeyStillWorksWhenNoPageCanBeMapped) {
    testing::set_mmap_fails(true);
    const KeyBytes bytes = pattern(7);
    SharedKey key = locked_key_from_bytes(bytes);
    // A null page together with a non-null fallback is how a key shows that it lives in ordinary
    // memory; bytes() reads the same either way.
    EXPECT_EQ(key->page().page, nullptr);
    EXPECT_NE(key->page().fallback, nullptr);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), key->bytes().begin()));
}

TEST_F(Hardening, KeyFromBytesCopiesToTheStartOfAFreshPage) {
    const KeyBytes bytes = pattern(1);
    SharedKey a = locked_key_from_bytes(bytes);
    SharedKey b = locked_key_from_bytes(bytes);
    ASSERT_NE(a->page().page, nullptr);
    // Equal key bytes still get separate pages, so releasing one key cannot touch another.
    EXPECT_NE(a->page().page, b->page().page);
    EXPECT_EQ(a->bytes().data(), a->page().page);
    EXPECT_TRUE(a->page().dump_excluded);
}

TEST_F(Hardening, KeysCompareByAllThirtyTwoBytes) {
    KeyBytes last_differs = pattern(3);
    // Changes the last byte from 34 to 35, so a comparison that stops short of index 31 would
    // wrongly call the keys equal.
    last_differs[31] ^= 1;
    SharedKey a = locked_key_from_bytes(pattern(3));
    SharedKey same = locked_key_from_bytes(pattern(3));
    SharedKey other = locked_key_from_bytes(last_differs);
    EXPECT_TRUE(keys_equal(*a, *same));
    EXPECT_FALSE(keys_equal(*a, *other));
}

TEST_F(Hardening, ReleasingOneHandleLeavesTheKeyReadable) {
    SharedKey first = locked_key_from_bytes(pattern(9));
    SharedKey second = first;
    // The page has to live until the last handle goes; wiping it here would break the reads
    // through the second handle.
    first.reset();
    EXPECT_EQ(second->bytes()[0], 9);
    EXPECT_EQ(second->bytes()[31], 9 + 31);
}

// Key derivation leaves the wiping of its 64 MiB working memory to libargon2; this holds the
// installed library to it.
std::size_t g_nonzero_bytes_at_free = 1;
// Libargon2 takes the block from the out parameter, which is null when malloc fails.
int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
    *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void free_blocks(std::uint8_t* memory, std::size_t bytes) {
    // The count must come before the free, as the block may not be read afterwards. The counter
    // starts at 1, so the test also fails if this callback is never called.
    g_nonzero_bytes_at_free =
        static_cast<std::size_t>(std::count_if(memory, memory + bytes, [](auto b) { return b != 0; }));
    std::free(memory);
}

TEST_F(Hardening, LibraryWipesArgon2WorkingMemoryBeforeFreeing) {
    std::array<unsigned char, 32> out{};
    std::array<unsigned char, 16> salt{};
    unsigned char pw[] = {'p', 'w'};
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = out.size();
    ctx.pwd = pw;
    ctx.pwdlen = sizeof pw;
    ctx.salt = salt.data();
    ctx.saltlen = salt.size();
    ctx.t_cost = 2;
    // The cost is in KiB, so this run fills 19 MiB, enough to show the wiping without the full
    // production size.
    ctx.m_cost = 19456;
    ctx.lanes = ctx.threads = 2;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = allocate_blocks;
    ctx.free_cbk = free_blocks;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(g_nonzero_bytes_at_free, 0u);
}

// Seven bytes is one below the shortest salt libargon2 accepts, and the refusal arrives as the
// general key derivation error.
TEST_F(Hardening, Argon2RefusesShortSaltBeforeHashing) {
    const std::array<unsigned char, 7> salt{};
    const std::array<unsigned char, 3> pw{'a', 'b', 'c'};
    auto key = argon2_into_locked_key({.password = pw, .salt = salt, .m_cost = 19456, .t_cost = 2, .p_cost = 1});
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), CryptoError::key_derivation_failed());
}

TEST_F(Hardening, HardenProcessRunsItsBodyOnceAndDisablesDumps) {
    harden_process();
    // The second call must be harmless: the counter checked below stays at 1.
    harden_process();
    EXPECT_EQ(testing::disable_core_dumps_calls(), 1u);
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    // The hard limit counts too, because without privileges a process cannot raise it again, while
    // a soft limit alone could be lifted.
    EXPECT_EQ(core.rlim_max, 0u);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST_F(Hardening, ScreenCaptureFlagIsStoredAndHasNoOtherEffectOnLinux) {
    EXPECT_TRUE(screen_capture_protection());
    set_screen_capture_protection(false);
    EXPECT_FALSE(screen_capture_protection());
    SharedKey key = locked_key_from_bytes(pattern(2));
    EXPECT_EQ(key->bytes()[0], 2);
    // Puts back the value that the first line of this test expects to find.
    set_screen_capture_protection(true);
}

// Whether any mapping of this process still covers `address`.
bool mapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Mincore wants a page-aligned start, so the low bits are cleared: with 4096-byte pages
    // 0x12345 becomes 0x12000.
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    unsigned char resident = 0;
    // ENOMEM is the answer for an unmapped range. Other failures count as mapped, so an unrelated
    // error cannot pass for a stack that is gone.
    return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

TEST_F(Hardening, WipedStackWorkRunsOnAMappingThatIsGoneAfterwards) {
    const unsigned char* frame = nullptr;
    std::thread::id ran_on;
    run_on_wiped_stack([&] {
        // Volatile makes the compiler really store the array, which gives the body a true address
        // on its stack.
        volatile unsigned char local[64] = {1};
        frame = const_cast<const unsigned char*>(local);
        ran_on = std::this_thread::get_id();
    });
    // The body has finished on another thread by the time the call returns, so both captured
    // variables can be read here without a lock.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    const testing::StackRange stack = testing::last_wiped_stack();
    ASSERT_NE(frame, nullptr);
    EXPECT_GE(frame, stack.base);
    // The range is half open: base belongs to the stack, base + length does not. The frame pointer
    // is compared but not dereferenced, as its memory is gone.
    EXPECT_LT(frame, stack.base + stack.length);
    EXPECT_FALSE(mapped(frame));
}

TEST_F(Hardening, WipedStackWorkStillRunsWhenNoStackCanBeMapped) {
    testing::set_stack_map_fails(true);
    std::thread::id ran_on;
    run_on_wiped_stack([&] { ran_on = std::this_thread::get_id(); });
    // With no stack to be had, the work runs on the calling thread instead of being dropped.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(Hardening, SpawnedWipedStackWorkRunsOnItsOwnWipedStack) {
    std::promise<const unsigned char*> ran;
    auto frame_future = ran.get_future();
    ASSERT_TRUE(spawn_on_wiped_stack([&ran] {
        volatile unsigned char local[64] = {1};
        ran.set_value(const_cast<const unsigned char*>(local));
    }));
    // Unlike run_on_wiped_stack, the spawning call does not wait for the body, so the address
    // comes through a promise. The time limit turns a body that never runs into a failure instead
    // of a hang.
    ASSERT_EQ(frame_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const unsigned char* frame = frame_future.get();
    // The reaper unmaps the stack once the body has returned.
    for (int i = 0; i < 3000 && mapped(frame); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached as soon as the mapping is gone, or after 3000 polls of 10 ms, about 30 seconds.
    EXPECT_FALSE(mapped(frame));
}

}  // namespace
}  // namespace tarnwick::hardening
