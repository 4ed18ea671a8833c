// The one monotonic clock of the shell (idle lock, toasts, clipboard countdown, save back-off),
// with a test seam that moves it forward without waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace tarnwick::app {

using Clock = std::chrono::steady_clock;

namespace detail {
inline std::atomic<Clock::rep> g_offset{0};
}

inline Clock::time_point now() { return Clock::now() + Clock::duration(detail::g_offset.load()); }

namespace testing {
inline void advance_clock(Clock::duration by) { detail::g_offset.fetch_add(by.count()); }
inline void reset_clock() { detail::g_offset.store(0); }
}  // namespace testing

}  // namespace tarnwick::app
