// The start decision (which screen follows Starting, from the files in the data directory) and
// the welcome screen with its two ways to begin. Neither changes the screen state: each returns
// the next screen.
#pragma once

#include <optional>

#include "state.h"

namespace tarnwick::app {
class App;
// Reads files only; writes nothing.
state::AppState resolve_start_screen();
}  // namespace tarnwick::app

namespace tarnwick::views::intro {

inline constexpr std::string_view kVersionLabel = "v1.0.40";

// The welcome screen for one frame; the screen a button chose, or none.
std::optional<state::AppState> show(app::App& app);

}  // namespace tarnwick::views::intro
