// Locking an idle vault: the auto-lock watchdog that applies the idle rule once a second whether or not frames are
// drawn. The watchdog locks by itself; only the reset of the GUI memory, which belongs to the GUI thread, waits for the
// next frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "state/clock.h"
#include "state/state.h"

namespace tarnwick::app {

// Whole seconds of inactivity at which a vault locks: 120 s means at 120 s or later, never at 119.9.
std::uint64_t idle_seconds(state::Clock::time_point last_activity, state::Clock::time_point now);

struct WatchdogHandles {
    std::shared_ptr<std::atomic<std::uint64_t>> auto_lock_secs;
    state::SharedAppState state;
    std::shared_ptr<state::LockNotice> lock_notice;
};

// One check of the idle rule; true when it locked the vault.
bool watchdog_pass(const WatchdogHandles& handles);
// Sleeps a second, checks, and so on until the App that owns the state is gone.
void auto_lock_watchdog(WatchdogHandles handles);
void auto_lock_watchdog_entry(WatchdogHandles handles);

}  // namespace tarnwick::app
