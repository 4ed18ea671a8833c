#include "views/auth/unlock_token_cache.h"

#include <utility>

#include "app/app.h"
#include "jobs/token_cache_unlock.h"
#include "views/auth/unlock.h"

namespace tarnwick::views::auth {

UnlockAction draw_unlock_token_cache(const ScreenFacts& facts, const state::UnlockTokenCache& screen,
                                     PreUnlockState& st) {
    UnlockFormView view;
    view.facts = facts;
    view.error = screen.error ? &*screen.error : nullptr;
    view.caution = false;
    view.row_id = "unlock_cache_pass_row";
    view.row_width = 232;
    return draw_unlock_screen(view, st);
}

std::optional<state::AppState> apply_unlock_token_cache(app::App& app, const UnlockAction& action) {
    if (!action.submitted) return std::nullopt;
    jobs::TokenCacheUnlockJob job;
    app.pre_unlock.hand_over(job);
    job.state = app.state;
    job.runtime = app.runtime;
    jobs::start_token_cache_unlock(std::move(job));
    return state::Busy{"Decrypting Token Cache...", false};
}

}  // namespace tarnwick::views::auth
