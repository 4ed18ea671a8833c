// Linux bodies of the key pages, the wiped-stack threads and the process hardening step.
#include "hardening.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "hardening_internal.h"
#include "secret.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tarnwick::hardening {

namespace detail {
long page_size_from_system() { return sysconf(_SC_PAGESIZE); }
}  // namespace detail

namespace {
using detail::page_size_from_system;

LockedPage heap_fallback() {
    LockedPage p;
    p.fallback = static_cast<unsigned char*>(std::calloc(1, kKeyBytes));
    if (!p.fallback) std::abort();  // as any allocation failure: nothing sensible is left to do
    return p;
}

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
    void* p =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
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
    const std::size_t length = detail::key_page_length();
    void* p = detail::mmap_fails() ? MAP_FAILED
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

// Linux has no screen-capture protection to apply: the setting is only kept.
void set_screen_capture_protection(bool on) { (void)detail::exchange_capture_setting(on); }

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
