/*
 * Loads the dark palette first, since it would overwrite the text colour.
 */
#include "gui/theme.h"

namespace tarnwick::gui::theme {

void apply() {
    ImGui::StyleColorsDark();
    ImGui::GetStyle().Colors[ImGuiCol_Text] = kLabelText;
}

}  // namespace tarnwick::gui::theme
