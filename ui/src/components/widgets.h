// The program's own vector widgets for the vault screen: the icon painter, the styled button,
// chips, badges, cards, the modal backdrop and the password colouriser, drawn with ImGui's
// painter primitives in logical points (y grows downwards).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::components {

enum class IconKind : int {
    EyeCrossed = 0,
    Eye = 1,
    Folder = 2,
    Key = 3,
    Copy = 5,
    Launch = 6,
    Edit = 7,
    Move = 8,
    Trash = 9,
    Plus = 10,
    Check = 11,
    Close = 12,
    Refresh = 13,
    Settings = 14,
};

enum class ButtonStyle : int { Accent = 0, Neutral = 1, Warning = 2, Danger = 3 };

void paint_icon(ImDrawList& painter, const ImRect& rect, IconKind icon, ImU32 colour);

// The icon painter's form: n + 1 points from `start` to `end` radians.
std::vector<ImVec2> arc_points(int n, float start, float end, ImVec2 centre, float radius);

struct ButtonResponse {
    bool clicked = false;
    bool hovered = false;
};
// Records itself in gui/registry.h under `id_label` (the label, or the given id for icon-only buttons).
ButtonResponse styled_button(std::string_view id_label, IconKind icon, std::optional<std::string_view> label,
                             ButtonStyle style, bool focusable);

}  // namespace tarnwick::components
