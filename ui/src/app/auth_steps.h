// The apply steps of the screens before a vault is open: each takes what its screen's draw
// function returned and changes the App for it after the frame's drawing, returning the next
// screen when the action leads to one.
#pragma once

#include <optional>

#include "state/state.h"
#include "views/auth/auth.h"
#include "views/auth/connect.h"
#include "views/start/start.h"

namespace tarnwick::app {

class App;

// What the frame knows for the auth screen drawn, gathered before drawing.
views::auth::AuthView auth_view(const App& app, const state::AppState& current);
// Applies the auth screen's action; the caller holds the screen-state mutex.
std::optional<state::AppState> apply_auth_action(App& app, state::AppState& current, const views::auth::AuthView& view,
                                                 const views::auth::AuthAction& action);

// Applies a frame's action of the authorization screen: the browser, the platform clipboard (not
// the clearing one: the URL is no secret and the user may need it after the time-out) with its
// toast, or the cancel, which first makes every result of the running connect worker fall away.
std::optional<state::AppState> apply_connect_action(App& app, const views::auth::ConnectAction& action,
                                                    const views::auth::ConnectView& view);

// The welcome screen's two ways on; the portable choice first points the data directory beside
// the program and starts from default settings.
views::start::WelcomeOutcome apply_welcome_action(App& app, const views::start::WelcomeAction& action);

}  // namespace tarnwick::app
