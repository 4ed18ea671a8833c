// The start decision (which screen follows Starting) and the welcome screen.
#pragma once

#include <optional>

#include "state.h"

namespace tarnwick::app {
class App;
std::optional<state::AppState> resolve_start_screen(App& app);
}  // namespace tarnwick::app

namespace tarnwick::views::intro {
std::optional<state::AppState> show(app::App& app);
}  // namespace tarnwick::views::intro
