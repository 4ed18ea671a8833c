// The window shell: SDL2 with the program's one window and its OpenGL 3.0 context, the ImGui
// context with its SDL2 and OpenGL3 backends, and the frame loop, which sleeps until an event or
// the earliest repaint deadline a frame asked for. It owns no application state: what a frame
// shows belongs to app::App, which the creator builds once the window exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "result.h"

struct SDL_Window;

namespace tarnwick::app {
class App;
}
namespace tarnwick::gui::images {
struct RgbaImage;
}

namespace tarnwick::app::shell {

// Called once, after the window, its GL context and the ImGui context exist.
using Creator = std::function<std::unique_ptr<app::App>(SDL_Window* window)>;

// Opens the window titled "Tarnwick" (640 x 600, at least 480 x 560) with `icon`, builds the App
// with `create` and draws frames until the window closes, then runs the App's exit hook. No
// display (or only SDL's offscreen or dummy stand-in) is an error; so is a failing GL context.
Result<void, std::string> run(const gui::images::RgbaImage& icon, const Creator& create);

}  // namespace tarnwick::app::shell
