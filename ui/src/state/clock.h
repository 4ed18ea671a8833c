// The one monotonic clock of the shell (idle lock, toasts, clipboard countdown, save back-off),
// with a test seam that moves it forward without waiting, and can stop it so that a slow frame on a
// loaded machine does not move a deadline under a test.
#pragma once

#include <atomic>
#include <chrono>

namespace tarnwick::state {

using Clock = std::chrono::steady_clock;

namespace detail {
inline std::atomic<Clock::rep> g_offset{0};
inline std::atomic<bool> g_frozen{false};
inline std::atomic<Clock::rep> g_frozen_at{0};
}  // namespace detail

inline Clock::time_point now() {
    const Clock::duration offset(detail::g_offset.load());
    if (detail::g_frozen.load()) return Clock::time_point(Clock::duration(detail::g_frozen_at.load())) + offset;
    return Clock::now() + offset;
}

namespace testing {
inline void advance_clock(Clock::duration by) { detail::g_offset.fetch_add(by.count()); }
// From here on only advance_clock moves the clock, until reset_clock.
inline void freeze_clock() {
    detail::g_frozen_at.store(now().time_since_epoch().count());
    detail::g_offset.store(0);
    detail::g_frozen.store(true);
}
inline void reset_clock() {
    detail::g_frozen.store(false);
    detail::g_offset.store(0);
}
}  // namespace testing

}  // namespace tarnwick::state
