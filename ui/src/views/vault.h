// The vault screen: everything drawn while a vault is unlocked. It may change the session's
// dialog, form, toast, clipboard deadline, exit prompt and vault, and the App's vault-screen
// fields, and returns the next screen when it ends the session (Starting to lock).
#pragma once

#include <optional>

#include "state.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::vault {

// The caller holds the screen-state mutex; `unlocked` is the current state.
std::optional<state::AppState> draw_vault_screen(app::App& app, state::Unlocked& unlocked, bool save_running);

}  // namespace tarnwick::views::vault
