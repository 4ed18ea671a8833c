/*
 * Loads ImGui's dark colours first, since they would overwrite the text colour.
 */
#include "theme.h"

namespace tarnwick::theme {

void apply() {
    ImGui::StyleColorsDark();
    ImGui::GetStyle().Colors[ImGuiCol_Text] = kLabelText;
}

}  // namespace tarnwick::theme
