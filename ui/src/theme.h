// The visual theme: ImGui's dark theme with light text. Labels use one text colour; widgets
// use a dimmer one while idle and white while hovered or pressed (gui/widgets.cpp reads these).
#pragma once

#include <imgui.h>

namespace tarnwick::theme {

inline const ImVec4 kLabelText(0xF5 / 255.0F, 0xF5 / 255.0F, 0xF5 / 255.0F, 1);
inline const ImVec4 kIdleWidgetText(0xE1 / 255.0F, 0xE1 / 255.0F, 0xE1 / 255.0F, 1);
inline const ImVec4 kHotWidgetText(1, 1, 1, 1);

// On the current context.
void apply();

}  // namespace tarnwick::theme
