// The token-cache unlock screen, for a copy connected to Google Drive: the unlock form without the
// caution; the App's step (app/unlock_steps) hands the passphrase to the token-cache unlock job
// (jobs/token_cache_unlock) while the screen shows Busy.
#pragma once

#include "state/state.h"
#include "views/auth/pre_unlock.h"
#include "views/auth/unlock.h"

namespace tarnwick::views::auth {

// The unlock form without the caution, over the screen's error.
[[nodiscard]] UnlockAction draw_unlock_token_cache(const ScreenFacts& facts, const state::UnlockTokenCache& screen,
                                                   PreUnlockState& st);

}  // namespace tarnwick::views::auth
