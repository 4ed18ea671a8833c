// The steps that apply what the pre-unlock passphrase screens (vault unlock, token-cache unlock,
// create-vault) and their portable-mode caution asked for: they start the jobs, take their results
// in later frames and keep the caution's choice. The screens themselves draw in views/auth.
#pragma once

#include <optional>

#include "jobs/vault_unlock.h"
#include "state/state.h"
#include "views/auth/caution.h"
#include "views/auth/create.h"
#include "views/auth/unlock.h"

namespace tarnwick::app {

class App;

// Once per period (until "Use Portable Mode" clears the flag), for the unlock and create screens:
// an installed copy whose settings hide the caution keeps it hidden; otherwise the choice comes
// from the vault file.
void load_caution_choice(App& app, bool portable);
// A changed choice goes to the settings (installed copy only) and, with `writes_vault` (the unlock
// screen's variant), into local_vault.enc when its location takes writes.
void apply_caution_action(App& app, const views::auth::CautionAction& action, bool portable, bool writes_vault);

// Applies the vault unlock screen's action: a submission goes to a worker (the passphrase taken
// out of the state) and the next screen is Busy; a changed caution choice is stored, also in the
// vault file.
std::optional<state::AppState> apply_unlock_vault(App& app, const state::UnlockVault& screen,
                                                  const views::auth::UnlockAction& action);
// A submission goes to a worker (the passphrase taken out of the state); the next screen is Busy.
std::optional<state::AppState> apply_unlock_token_cache(App& app, const views::auth::UnlockAction& action);

// The Busy screen's unlock job, polled each frame: its next screen once it arrives, with what
// follows it (a sync pass, the connect worker) in `after`, for the frame to start once the screen
// state is released. A result from before a lock is dropped and leaves the screen as it is.
std::optional<state::AppState> take_unlocked(state::Busy& screen, jobs::AfterUnlock& after);

// Applies the create screen's action: an edit of either passphrase takes the last refusal off the
// screen; a submission starts the job that checks the passphrases and creates and saves the vault;
// its result, in a later frame, opens the vault (the next screen) or leaves its refusal on the
// screen; a changed caution choice is stored in the settings.
std::optional<state::AppState> apply_create_vault(App& app, state::CreateVault& screen,
                                                  const views::auth::CreateAction& action);

}  // namespace tarnwick::app
