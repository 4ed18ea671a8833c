// How anything in the program asks for another frame, and how the window shell learns when to
// draw next: an immediate request from any thread, a deadline from the GUI thread, and a close
// request. The frame loop sleeps until an event or the earliest deadline; nothing here touches
// the ImGui context, so worker threads may call the thread-safe parts freely.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwick::gui {

using Clock = std::chrono::steady_clock;

// Any thread: draw another frame soon. Never blocks.
void request_repaint();

// GUI thread: draw a frame no later than `after` from now (the earliest of the frame's requests wins).
void request_repaint_after(Clock::duration after);

// GUI thread, once per loop turn: the earliest deadline asked for since the last call, if any.
std::optional<Clock::time_point> take_repaint_deadline();

// Any thread: close the window at the end of the current or next frame, whatever the screen.
void request_close();
bool close_requested();

// The window shell installs how an immediate request wakes its loop (an SDL user event); tests
// install a counter. Returns the previous wake function.
std::function<void()> set_wake(std::function<void()> wake);

namespace testing {
// Immediate requests since the last reset, and a reset of all of this module's state.
unsigned long long repaint_requests();
void reset();
}  // namespace testing

}  // namespace tarnwick::gui
