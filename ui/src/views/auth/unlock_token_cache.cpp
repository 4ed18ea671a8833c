/*
 * Shows the shared unlock form for the token cache, with its own row and no caution.
 */
#include "views/auth/unlock_token_cache.h"

#include "views/auth/unlock.h"

namespace tarnwick::views::auth {

UnlockAction draw_unlock_token_cache(const ScreenFacts& facts, const state::UnlockTokenCache& screen,
                                     PreUnlockState& st) {
    UnlockFormView view;
    view.facts = facts;
    // Points into the screen's own optional, so the screen must outlive the draw call.
    view.error = screen.error ? &*screen.error : nullptr;
    view.caution = false;
    view.row_id = "unlock_cache_pass_row";
    view.row_width = 232;
    return draw_unlock_screen(view, st);
}

}  // namespace tarnwick::views::auth
