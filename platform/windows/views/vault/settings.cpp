// Windows: the screen-capture checkbox below the timer rows.
#include "views/vault/settings.h"

#include "gui/kit.h"

namespace tarnwick::views::vault {

void draw_platform_privacy_rows(core::AppConfig& config, float card_width) {
    gui::space(6);
    gui::separator_line(card_width, 6);
    gui::space(4);
    screen_capture_checkbox(config.prevent_screen_capture);
}

}  // namespace tarnwick::views::vault
