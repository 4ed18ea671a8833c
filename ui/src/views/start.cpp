#include "views/start.h"

namespace tarnwick::app {

// The start decision reads the data directory and picks welcome, unlock or error; it arrives
// with the start screens. Until then the program stays on its empty start screen.
std::optional<state::AppState> resolve_start_screen(App& /*app*/) { return std::nullopt; }

}  // namespace tarnwick::app

namespace tarnwick::views::intro {

std::optional<state::AppState> show(app::App& /*app*/) { return std::nullopt; }

}  // namespace tarnwick::views::intro
