// The vault screen's steps around its draw function. A frame of the screen runs prepare (what
// changed since the last frame made consistent before anything is drawn), the view gathered from
// the App and the session, the draw (views/vault.h), and the apply, which changes the App and
// the session in one fixed order and returns the next screen when the session ends (Starting to
// lock, Busy to close).
#pragma once

#include <optional>

#include "state/state.h"
#include "views/vault.h"

namespace tarnwick::app {

class App;

// The caller holds the screen-state mutex; `session` is the current state's. Before the view:
// the toast's expiry, the running import dropped with its dialog, the staged cloud copy's dialog
// raised, what goes with a change of dialog, the reveal ended while the tree is disabled and the
// selection forgotten when its entry is gone. Changes made by workers since the last frame are
// seen here too.
void prepare_vault_screen(App& app, state::VaultSession& session);
// The App's User Guide cache parses the guide here, while it is open.
views::vault::VaultScreenView vault_screen_view(App& app, const state::VaultSession& session, bool save_running);
views::vault::VaultScreenState vault_screen_state(App& app, state::VaultSession& session);

// After the whole screen is drawn, in this order: the open dialog's action and what it asked of
// the App, the header (a lock wipes the App's secrets and ends the step: nothing else acts on the
// ended session), the tree's action then the inspector's, the copy's toast, the exit prompt's
// choice, the panels' dialog requests (none while a cloud decision is open), then the settings
// dialog's action. The next frame's prepare step notices the dialog that results.
[[nodiscard]] std::optional<state::AppState> apply_vault_screen_action(App& app, state::VaultSession& session,
                                                                       const views::vault::VaultScreenView& view,
                                                                       views::vault::VaultScreenAction action);

// What a dialog asked of the App (its secrets wiped, a toast of its own), applied after its window.
void apply_modal_effects(App& app, views::vault::ModalEffects& effects);

}  // namespace tarnwick::app
