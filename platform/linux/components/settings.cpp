// Linux: the build has no screen-capture protection, so TIMERS & PRIVACY holds only the timers;
// prevent_screen_capture is stored and passed on untouched.
#include "components/settings.h"

namespace tarnwick::components::dialogs {

void draw_platform_privacy_rows(core::AppConfig& /*config*/, float /*card_width*/) {}

}  // namespace tarnwick::components::dialogs
