// The screens of the authentication flow: the dispatcher over the token-cache unlock, Google
// authorization, vault unlock, create-vault, busy and error screens, and the mode badge under the
// unlock and create forms. It holds no state of its own: everything comes from the AppState and
// the App, and a screen change is returned, never stored.
#pragma once

#include <optional>
#include <string_view>

#include "state.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

inline constexpr std::string_view kLogTarget = "Tarnwick::views::auth";
inline constexpr std::string_view kVersionText = "Tarnwick v1.0.40";

// Draws the screen of `current` (one of UnlockTokenCache to Error) inside the central panel; the
// caller holds the screen-state mutex. Returns the next screen, if the screen asked for one.
std::optional<state::AppState> draw_auth_screen(app::App& app, state::AppState& current);

void show_busy(const state::Busy& busy);
void show_error(const state::Error& error, std::optional<state::AppState>& next);

// "Portable Mode" or "Local Vault Mode", at the bottom of the panel.
void draw_mode_badge_panel(bool portable);
void draw_mode_badge(bool portable);

}  // namespace tarnwick::views::auth
