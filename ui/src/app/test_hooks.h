// The seams through which the end-to-end tests watch and steer the real program: the widget dump,
// the smoke screenshot and, for the Drive client, the Google endpoint override. Two bodies exist:
// test_hooks.cpp, linked only into tarnwick_test, and no_test_hooks.cpp, linked into the program a
// user runs, which reads no environment variable and writes no file, so that no test switch can
// make it put vault content (toast texts, entry titles) anywhere outside the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "result.h"

struct SDL_Window;

namespace tarnwick::app::test_hooks {

// What the frame loop knows about the frame it just presented. The counters only grow; a driver
// that injected input waits until they cover its input and the loop has drawn the frames owed
// after it.
struct FrameFacts {
    std::uint64_t frame = 0;             // frames presented so far, this one included
    std::uint64_t button_releases = 0;   // mouse button releases handed to ImGui
    std::uint64_t wheel_moves = 0;       // mouse wheel events handed to ImGui
    std::uint64_t key_presses = 0;       // key presses handed to ImGui (held-back ones once released)
    std::uint64_t typed_characters = 0;  // characters of text input handed to ImGui
    bool settled = false;                // no frame owed after input and no key or button held back
    std::uint64_t jobs = 0;              // background jobs running at its start or its end (jobs::running)
};

// The frame loop's pieces a hook may run on its own.
struct Shell {
    SDL_Window* window = nullptr;
    std::function<void()> pump_events;
    std::function<void()> render;  // one frame into the back buffer, not yet presented
    std::function<void()> present;
};

// Once, before any window exists and before the application object reads its settings.
void at_start();

// Once, after the window and the application object exist and before the frame loop. When a hook
// takes the run over (the smoke screenshot), it returns the run's result and the loop never starts.
std::optional<Result<void, std::string>> take_over(const Shell& shell);

// After every presented frame.
void after_frame(const FrameFacts& facts);

}  // namespace tarnwick::app::test_hooks
