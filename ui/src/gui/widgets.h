// The program's own wrappers over the ImGui widgets the screens use. Each draws the widget and
// records it under its label (gui/registry.h), so tests find it the way a user does.
#pragma once

#include <imgui.h>

#include <string_view>

#include "gui/text.h"

namespace tarnwick::gui {

// A button; true when it reports a click, or when the pointer is over it as the primary button
// is released in this frame.
bool button(std::string_view label, ImVec2 size = ImVec2(0, 0));
// A button that takes no keyboard focus: Tab passes over it.
bool button_without_focus(std::string_view label, ImVec2 size = ImVec2(0, 0));
// A menu item; a disabled one is drawn greyed. True on the click that runs it (ImGui then closes
// the menu).
// ImGui::BeginMenu, recorded under its label; EndMenu when it returns true.
bool begin_menu(std::string_view label);
bool menu_item(std::string_view label, bool enabled = true);

// Plain program text is gui::text (gui/text.h).
// Program text at the current font size, broken at words (and at its own line breaks) so that
// no line is wider than `width`, each line centred between the screen x `left` and left + width;
// recorded as one item.
void centred_wrapped_text(std::string_view text, float left, float width);
void text_colored(const ImVec4& colour, std::string_view text);
void heading(std::string_view text);
void spinner(std::string_view id, float radius = 0);
void progress_bar(float fraction, ImVec2 size, std::string_view overlay, const ImVec4& fill);

}  // namespace tarnwick::gui
