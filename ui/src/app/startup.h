// The steps of start-up that differ between the builds.
#pragma once

struct SDL_Window;

namespace tarnwick::app {

// A helper program that exits early must not take the program with it: on Linux SIGPIPE is
// ignored, so writes to its closed pipe fail with EPIPE instead. Windows has no such signal.
void ignore_broken_pipes();

// Once the window exists. On Windows its Win32 handle is attached to the screen-capture setting,
// which then applies to it; the Linux build has no capture protection and does nothing.
void attach_native_window(SDL_Window* window);

}  // namespace tarnwick::app
