// The visual theme: ImGui's dark theme with light text. Labels use one text colour; widgets
// use a dimmer one while idle and white while hovered or pressed (gui/widgets.cpp reads these).
// It also holds the colours and the caption style that several screens share.
#pragma once

#include <imgui.h>

namespace tarnwick::gui::theme {

inline const ImVec4 kLabelText(0xF5 / 255.0F, 0xF5 / 255.0F, 0xF5 / 255.0F, 1);
inline const ImVec4 kIdleWidgetText(0xE1 / 255.0F, 0xE1 / 255.0F, 0xE1 / 255.0F, 1);
inline const ImVec4 kHotWidgetText(1, 1, 1, 1);

// The colours several screens share, each defined once. The kit's widgets and draw lists take the
// packed form, ImGui's text calls an ImVec4: the second form is converted from the first, so the
// two cannot drift apart.
inline constexpr ImU32 kWhite = IM_COL32(0xFF, 0xFF, 0xFF, 0xFF);
inline constexpr ImU32 kGrey = IM_COL32(0xC8, 0xC8, 0xC8, 0xFF);      // version lines
inline constexpr ImU32 kRed = IM_COL32(0xFF, 0x00, 0x00, 0xFF);       // errors on the start screens
inline constexpr ImU32 kLightRed = IM_COL32(0xFF, 0x6E, 0x6E, 0xFF);  // errors and warnings in the vault screen
inline constexpr ImU32 kYellow = IM_COL32(0xFF, 0xFF, 0x00, 0xFF);
inline const ImVec4 kWhiteVec4 = ImGui::ColorConvertU32ToFloat4(kWhite);
inline const ImVec4 kGreyVec4 = ImGui::ColorConvertU32ToFloat4(kGrey);
inline const ImVec4 kRedVec4 = ImGui::ColorConvertU32ToFloat4(kRed);
inline const ImVec4 kLightRedVec4 = ImGui::ColorConvertU32ToFloat4(kLightRed);
inline const ImVec4 kYellowVec4 = ImGui::ColorConvertU32ToFloat4(kYellow);

// Captions: the small labels above a card's fields and over a dialog's groups.
inline constexpr float kCaptionPoints = 11.0F;
inline constexpr ImU32 kCaptionColour = IM_COL32(0x94, 0xA3, 0xB8, 0xFF);

// On the current context.
void apply();

}  // namespace tarnwick::gui::theme
