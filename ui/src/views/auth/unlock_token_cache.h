// The token-cache unlock screen, for a copy connected to Google Drive: the unlock form without the
// caution; its apply step hands the passphrase to the token-cache unlock job
// (jobs/token_cache_unlock) while the screen shows Busy.
#pragma once

#include <optional>

#include "state/state.h"
#include "views/auth/pre_unlock.h"
#include "views/auth/unlock.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

// The unlock form without the caution, over the screen's error.
[[nodiscard]] UnlockAction draw_unlock_token_cache(const ScreenFacts& facts, const state::UnlockTokenCache& screen,
                                                   PreUnlockState& st);
// A submission goes to a worker (the passphrase taken out of the state); the next screen is Busy.
std::optional<state::AppState> apply_unlock_token_cache(app::App& app, const UnlockAction& action);

}  // namespace tarnwick::views::auth
