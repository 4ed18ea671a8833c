/*
 * Immediate requests go out through a wake function kept under a mutex, while the close flag and
 * the request count are atomics and the deadline is plain, unlocked state.
 */
#include "gui/repaint.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace tarnwick::gui {
namespace {

std::mutex g_wake_mutex;
std::function<void()> g_wake;
std::atomic<unsigned long long> g_requests{0};
std::atomic<bool> g_close{false};
// GUI thread only.
std::optional<Clock::time_point> g_deadline;

}  // namespace

void request_repaint() {
    g_requests.fetch_add(1, std::memory_order_relaxed);
    std::function<void()> wake;
    {
        // Copied under the lock but called after it is released, so a wake function that itself
        // calls set_wake or request_repaint cannot deadlock.
        std::lock_guard lock(g_wake_mutex);
        wake = g_wake;
    }
    if (wake) wake();
}

void request_repaint_after(Clock::duration after) {
    if (after < Clock::duration::zero()) after = Clock::duration::zero();
    const Clock::time_point at = Clock::now() + after;
    // Requests for 50 ms and then 20 ms keep the 20 ms one.
    if (!g_deadline || at < *g_deadline) g_deadline = at;
}

std::optional<Clock::time_point> take_repaint_deadline() { return std::exchange(g_deadline, std::nullopt); }

void request_close() {
    // Set before the wake, so the woken loop already sees it.
    g_close.store(true);
    request_repaint();
}

bool close_requested() { return g_close.load(); }

std::function<void()> set_wake(std::function<void()> wake) {
    std::lock_guard lock(g_wake_mutex);
    return std::exchange(g_wake, std::move(wake));
}

namespace testing {
unsigned long long repaint_requests() { return g_requests.load(); }
void reset() {
    g_requests.store(0);
    g_close.store(false);
    g_deadline.reset();
}
}  // namespace testing

}  // namespace tarnwick::gui
