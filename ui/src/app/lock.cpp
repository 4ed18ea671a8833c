#include "app/lock.h"

#include <memory>
#include <thread>
#include <utility>

#include "clipboard.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "jobs/lock_save.h"

namespace tarnwick::app {

std::uint64_t idle_seconds(state::Clock::time_point last_activity, state::Clock::time_point now) {
    if (now <= last_activity) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last_activity).count());
}

bool watchdog_pass(const WatchdogHandles& h) {
    const std::uint64_t timeout = h.auto_lock_secs->load();
    std::optional<std::string> notice;
    {
        std::unique_lock lock(h.state->mutex);
        state::VaultSession* session = state::session_of(h.state->state);
        if (session == nullptr || idle_seconds(session->last_activity, state::now()) < timeout) return false;
        notice = jobs::save_before_lock(*session);
        state::session_teardown();
        h.state->state = state::Starting{};
    }
    if (notice) {
        std::lock_guard guard(h.lock_notice->mutex);
        h.lock_notice->text = std::move(notice);
    }
    (void)clipboard::clear_if_unchanged();
    gui::request_gui_memory_reset();
    gui::request_repaint();
    return true;
}

void auto_lock_watchdog(WatchdogHandles handles) {
    // Only the App keeps its state alive: once the App is gone there is no vault left to lock,
    // and a watchdog that ran on would outlive it (and every test case that made one).
    const std::weak_ptr<state::SharedAppState::element_type> owner = std::exchange(handles.state, nullptr);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        handles.state = owner.lock();
        if (handles.state == nullptr) return;
        watchdog_pass(handles);
        handles.state.reset();
    }
}

void auto_lock_watchdog_entry(WatchdogHandles handles) { auto_lock_watchdog(std::move(handles)); }

}  // namespace tarnwick::app
