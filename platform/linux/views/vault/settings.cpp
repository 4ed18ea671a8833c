// Linux: the build has no screen-capture protection, so TIMERS & PRIVACY holds only the timers;
// prevent_screen_capture is stored and passed on untouched.
#include "views/vault/settings.h"

namespace tarnwick::views::vault {

void draw_platform_privacy_rows(core::AppConfig& /*config*/, float /*card_width*/) {}

}  // namespace tarnwick::views::vault
