#include "hardening.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "secret.h"

namespace tarnwick::hardening {

namespace {

std::atomic<bool> g_screen_capture_protection{true};
std::once_flag g_harden_once;
std::atomic<std::uint32_t> g_disable_core_dumps_calls{0};

// Test seams. Plain globals: tests set them before allocating and reset them afterwards.
std::mutex g_seam_mutex;
std::function<long()> g_page_size_source;
std::atomic<bool> g_mmap_fails{false};

long page_size_from_system();

std::size_t key_page_length() {
    long reported;
    {
        std::lock_guard lock(g_seam_mutex);
        reported = g_page_size_source ? g_page_size_source() : page_size_from_system();
    }
    // A nonsensical answer must not leave the key without room: 0 or less means a common page,
    // and anything below the key size still has to hold the key.
    if (reported <= 0) return 4096;
    if (reported < static_cast<long>(kKeyBytes) + 1) return kKeyBytes;
    return static_cast<std::size_t>(reported);
}

LockedPage heap_fallback() {
    LockedPage p;
    p.fallback = static_cast<unsigned char*>(std::calloc(1, kKeyBytes));
    if (!p.fallback) std::abort();  // as any allocation failure: nothing sensible is left to do
    return p;
}

}  // namespace

SharedKey locked_key_from_bytes(std::span<const unsigned char, kKeyBytes> bytes) {
    LockedPage page = alloc_locked_page();
    std::memcpy(page.bytes(), bytes.data(), kKeyBytes);
    return std::make_shared<const LockedKey>(page);
}

Result<SharedKey, CryptoError> argon2_into_locked_key(const Argon2Request& req) {
    if (req.password.size() >= (std::uint64_t{1} << 32) || req.salt.size() < ARGON2_MIN_SALT_LENGTH ||
        req.salt.size() >= (std::uint64_t{1} << 32))
        return fail(CryptoError::key_derivation_failed());

    LockedPage page = alloc_locked_page();
    argon2_context ctx{};
    ctx.out = page.bytes();
    ctx.outlen = kKeyBytes;
    // libargon2 takes a non-const password and salt but only reads them (ARGON2_DEFAULT_FLAGS
    // leaves the caller's password alone); the const_casts never lead to a write.
    ctx.pwd = const_cast<std::uint8_t*>(req.password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(req.password.size());
    ctx.salt = const_cast<std::uint8_t*>(req.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(req.salt.size());
    ctx.t_cost = req.t_cost;
    ctx.m_cost = req.m_cost;
    ctx.lanes = req.p_cost;
    ctx.threads = req.p_cost;
    ctx.version = ARGON2_VERSION_13;
    // libargon2 zeroes every working block before it frees it (tested against the installed
    // library in hardening_test), so the derivation state leaves no trace without a second wipe.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2id_ctx(&ctx);
    if (rc != ARGON2_OK) {
        free_locked_page(page);
        return fail(CryptoError::key_derivation_failed());
    }
    return std::make_shared<const LockedKey>(page);
}

bool keys_equal(const LockedKey& a, const LockedKey& b) noexcept {
    // sodium_memcmp runs in constant time over all 32 bytes with no early exit.
    return sodium_memcmp(a.bytes().data(), b.bytes().data(), kKeyBytes) == 0;
}

bool spawn_on_wiped_stack(std::function<void()> body) {
    try {
        // The reaper holds only the closure; the body's frames live on the wiped stack.
        std::thread([body = std::move(body)] { run_on_wiped_stack(body); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Out of line and with its buffer passed to the wipe, so the compiler can neither inline the
// frame away nor drop the writes.
[[gnu::noinline]] void wipe_stack_below(std::size_t bytes) noexcept {
    constexpr std::size_t kChunk = 16 * 1024;
    unsigned char chunk[kChunk];
    secure_wipe(chunk, sizeof chunk);
    if (bytes > kChunk) wipe_stack_below(bytes - kChunk);
    asm volatile("" : : "r"(chunk) : "memory");
}

namespace {
// libargon2 is built for lazy binding: the first call of each libc function it uses goes through
// the dynamic linker, which saves every vector register (holding passphrase and key material in
// the middle of a derivation) on the caller's stack. One throwaway derivation over no secret at
// start binds them all (two lanes, so the thread functions too) before any real one runs.
void bind_derivation_symbols() {
    unsigned char salt[16] = {};
    unsigned char out[kKeyBytes];
    (void)argon2id_hash_raw(1, 16, 2, "", 0, salt, sizeof salt, out, sizeof out);
    secure_wipe(out, sizeof out);
}
}  // namespace

void harden_process() {
    std::call_once(g_harden_once, [] {
        g_disable_core_dumps_calls.fetch_add(1);
        disable_core_dumps();
        bind_derivation_symbols();
    });
}

void set_screen_capture_protection(bool on) { g_screen_capture_protection.exchange(on); }
bool screen_capture_protection() { return g_screen_capture_protection.load(); }

namespace testing {
void set_page_size_source(std::function<long()> source) {
    std::lock_guard lock(g_seam_mutex);
    g_page_size_source = std::move(source);
}
void set_mmap_fails(bool fails) { g_mmap_fails.store(fails); }
void reset() {
    set_page_size_source({});
    set_mmap_fails(false);
    set_stack_map_fails(false);
}
std::uint32_t disable_core_dumps_calls() { return g_disable_core_dumps_calls.load(); }
}  // namespace testing

}  // namespace tarnwick::hardening

// ---------------------------------------------------------------------------------------------
// Linux bodies. The Windows build replaces this block with platform/windows/hardening.cpp.
// ---------------------------------------------------------------------------------------------
#ifndef _WIN32
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tarnwick::hardening {

namespace {
long page_size_from_system() { return sysconf(_SC_PAGESIZE); }

// As large as glibc's default thread stack: the jobs parse, merge and import whole vaults.
constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;

std::atomic<bool> g_stack_map_fails{false};
std::mutex g_last_stack_mutex;
testing::StackRange g_last_stack;

// A worker stack with one inaccessible page below it, so an overflow faults instead of running
// into a neighbouring mapping.
struct WorkerStack {
    unsigned char* mapping = nullptr;
    std::size_t mapping_length = 0;
    unsigned char* stack = nullptr;
    std::size_t stack_length = 0;
};

std::size_t system_page() {
    const long reported = page_size_from_system();
    return reported > 0 ? static_cast<std::size_t>(reported) : 4096;
}

std::optional<WorkerStack> map_worker_stack() {
    if (g_stack_map_fails.load()) return std::nullopt;
    const std::size_t guard = system_page();
    const std::size_t length = guard + kWorkerStackBytes;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED || p == nullptr) return std::nullopt;
    WorkerStack s;
    s.mapping = static_cast<unsigned char*>(p);
    s.mapping_length = length;
    s.stack = s.mapping + guard;
    s.stack_length = kWorkerStackBytes;
    (void)mprotect(s.mapping, guard, PROT_NONE);
    // A core image or crash report must not carry what the job left in its frames.
    (void)madvise(s.stack, s.stack_length, MADV_DONTDUMP);
    return s;
}

// Wipes only the pages the thread brought in: touching the untouched rest of 8 MiB would cost
// more than the job itself for a small save.
void wipe_and_unmap(const WorkerStack& s) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The ended frames' red zones are still poisoned in the shadow map.
    __asan_unpoison_memory_region(s.stack, s.stack_length);
#endif
    const std::size_t page = system_page();
    const std::size_t pages = (s.stack_length + page - 1) / page;
    std::vector<unsigned char> resident(pages, 1);
    if (mincore(s.stack, s.stack_length, resident.data()) != 0) std::fill(resident.begin(), resident.end(), 1);
    for (std::size_t i = 0; i < pages; ++i) {
        if ((resident[i] & 1U) != 0) secure_wipe(s.stack + i * page, std::min(page, s.stack_length - i * page));
    }
    {
        std::lock_guard lock(g_last_stack_mutex);
        g_last_stack = {s.stack, s.stack_length};
    }
    (void)munmap(s.mapping, s.mapping_length);
}

void* run_body(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

void run_on_wiped_stack(const std::function<void()>& body) {
    const std::optional<WorkerStack> stack = map_worker_stack();
    if (!stack) {
        body();
        return;
    }
    pthread_attr_t attr;
    bool started = false;
    pthread_t thread{};
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstack(&attr, stack->stack, stack->stack_length) == 0) {
            started = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body)) == 0;
        }
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        wipe_and_unmap(*stack);
        body();
        return;
    }
    (void)pthread_join(thread, nullptr);
    wipe_and_unmap(*stack);
}

namespace testing {
StackRange last_wiped_stack() {
    std::lock_guard lock(g_last_stack_mutex);
    return g_last_stack;
}
void set_stack_map_fails(bool fails) { g_stack_map_fails.store(fails); }
}  // namespace testing

LockedPage alloc_locked_page() {
    const std::size_t length = key_page_length();
    void* p = g_mmap_fails.load() ? MAP_FAILED
                                  : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || p == nullptr) return heap_fallback();

    LockedPage page;
    page.page = static_cast<unsigned char*>(p);
    page.length = length;
    // A key whose page cannot be locked (RLIMIT_MEMLOCK exhausted) is still better used than
    // refused: the user would otherwise be locked out of their vault by a resource limit.
    page.locked = mlock(p, length) == 0;
    page.dump_excluded = madvise(p, length, MADV_DONTDUMP) == 0;
    return page;
}

void free_locked_page(LockedPage& p) noexcept {
    if (p.page) {
        secure_wipe(p.page, kKeyBytes);
        munlock(p.page, p.length);
        munmap(p.page, p.length);
    } else if (p.fallback) {
        secure_wipe(p.fallback, kKeyBytes);
        secure_wipe(p.fallback, kKeyBytes);
        std::free(p.fallback);
    }
    p = LockedPage{};
}

void disable_core_dumps() {
    // Both calls are best effort: a process that cannot lower its limits still runs.
    rlimit none{0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

HardenReport harden_report() {
    HardenReport r;
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        r.rlimit_core_soft = core.rlim_cur;
        r.rlimit_core_hard = core.rlim_max;
    }
    r.dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
    rlimit memlock{};
    if (getrlimit(RLIMIT_MEMLOCK, &memlock) == 0) r.memlock_limit = memlock.rlim_cur;
    LockedPage page = alloc_locked_page();
    r.page_mapped = page.page != nullptr;
    r.page_length = page.page ? page.length : kKeyBytes;
    r.page_locked = page.locked;
    r.page_dump_excluded = page.dump_excluded;
    free_locked_page(page);
    return r;
}

}  // namespace tarnwick::hardening
#endif
