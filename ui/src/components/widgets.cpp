#include "components/widgets.h"

// Stand-in bodies until the widget module lands.
namespace tarnwick::components {

void paint_icon(ImDrawList& /*painter*/, const ImRect& /*rect*/, IconKind /*icon*/, ImU32 /*colour*/) {}

std::vector<ImVec2> arc_points(int n, float /*start*/, float /*end*/, ImVec2 centre, float /*radius*/) {
    return std::vector<ImVec2>(static_cast<std::size_t>(n) + 1, centre);
}

ButtonResponse styled_button(std::string_view /*id_label*/, IconKind /*icon*/, std::optional<std::string_view> /*label*/,
                             ButtonStyle /*style*/, bool /*focusable*/) {
    return {};
}

}  // namespace tarnwick::components
