// Windows bodies of the key pages, the screen-capture setting, the wiped-stack threads and the
// process hardening step, over the Win32 table (win32.h).
#include "hardening.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "hardening_internal.h"
#include "secret.h"
#include "win32.h"

namespace tarnwick::hardening {

namespace detail {
long page_size_from_system() { return static_cast<long>(win32::api().page_size()); }
}  // namespace detail

namespace {

std::atomic<void*> g_capture_window{nullptr};  // CAPTURE_WINDOW

// Failures are not reported: the window simply stays capturable, as it would be on a system
// without the affinity call.
void apply_capture_setting(void* window, bool on) {
    const win32::Api& w = win32::api();
    if (on) {
        if (w.set_window_display_affinity(window, win32::kWdaExcludeFromCapture) == 0)
            (void)w.set_window_display_affinity(window, win32::kWdaMonitor);
    } else {
        (void)w.set_window_display_affinity(window, win32::kWdaNone);
    }
}

// A thread's stack cannot be supplied on Windows, so the worker wipes its own stack below the
// frame that called the body. The depth stays well inside the 2 MiB that mingw executables
// reserve per thread: touching past the reservation would be a stack overflow, not a wipe.
constexpr std::size_t kWorkerWipeBytes = std::size_t{1} << 20;
std::atomic<bool> g_stack_map_fails{false};

}  // namespace

LockedPage alloc_locked_page() {
    const win32::Api& w = win32::api();
    const std::size_t length = detail::key_page_length();
    void* region = detail::mmap_fails()
                       ? nullptr
                       : w.virtual_alloc(nullptr, length, win32::kMemCommitReserve, win32::kPageReadWrite);
    LockedPage p;
    if (region == nullptr) {
        p.fallback = static_cast<unsigned char*>(std::calloc(1, kKeyBytes));
        if (p.fallback == nullptr) std::abort();  // as any allocation failure: nothing sensible is left to do
        return p;
    }
    // An unlocked page is still better used than refused, as on Linux.
    p.locked = w.virtual_lock(region, length) != 0;
    p.dump_excluded = w.wer_register_excluded_memory_block != nullptr &&
                      w.wer_register_excluded_memory_block(region, static_cast<win32::Dword>(length)) == 0;
    p.length = length;
    p.page = static_cast<unsigned char*>(region);
    return p;
}

void free_locked_page(LockedPage& p) noexcept {
    const win32::Api& w = win32::api();
    if (p.page != nullptr) {
        secure_wipe(p.page, kKeyBytes);
        if (p.dump_excluded && w.wer_unregister_excluded_memory_block != nullptr)
            (void)w.wer_unregister_excluded_memory_block(p.page);
        (void)w.virtual_unlock(p.page, p.length);
        (void)w.virtual_free(p.page, 0, win32::kMemRelease);
    } else if (p.fallback != nullptr) {
        secure_wipe(p.fallback, kKeyBytes);
        secure_wipe(p.fallback, kKeyBytes);
        std::free(p.fallback);
    }
    p = LockedPage{};
}

// Windows has no process-wide dump switch; only the key pages are kept out of error reports.
void disable_core_dumps() {}

void set_screen_capture_protection(bool on) {
    (void)detail::exchange_capture_setting(on);
    if (void* window = g_capture_window.load(); window != nullptr) apply_capture_setting(window, on);
}

void attach_capture_window(void* window) {
    (void)g_capture_window.exchange(window);
    if (window != nullptr) apply_capture_setting(window, screen_capture_protection());
}

void run_on_wiped_stack(const std::function<void()>& body) {
    if (!g_stack_map_fails.load()) {
        try {
            std::thread worker([&body] {
                body();
                wipe_stack_below(kWorkerWipeBytes);
            });
            worker.join();
            return;
        } catch (const std::system_error&) {
        }
    }
    body();
}

HardenReport harden_report() {
    HardenReport r;
    r.dumpable = false;
    LockedPage page = alloc_locked_page();
    r.page_mapped = page.page != nullptr;
    r.page_length = r.page_mapped ? page.length : kKeyBytes;
    r.page_locked = page.locked;
    r.page_dump_excluded = page.dump_excluded;
    free_locked_page(page);
    return r;
}

namespace testing {
StackRange last_wiped_stack() { return {}; }
void set_stack_map_fails(bool fails) { g_stack_map_fails.store(fails); }
}  // namespace testing

}  // namespace tarnwick::hardening
