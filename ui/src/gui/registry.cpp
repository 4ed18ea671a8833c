#include "gui/registry.h"

#include <imgui_internal.h>

#include <vector>

namespace tarnwick::gui {
namespace {

// GUI thread only, like the ImGui context itself.
std::vector<ItemRecord> g_current;
Presses g_presses;
int g_presses_frame = -1;

}  // namespace

std::string_view ItemRecord::visible() const {
    const std::string_view s = label;
    const auto hashes = s.find("##");
    return hashes == std::string_view::npos ? s : s.substr(0, hashes);
}

void begin_frame_records() { g_current.clear(); }

void record_last_item(std::string_view label, ItemKind kind) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const bool enabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
    const bool focused = g.NavId != 0 && g.NavId == g.LastItemData.ID;
    g_current.push_back(ItemRecord{std::string(label), kind, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled,
                                   ImGui::IsItemActive(), focused});
    // A disabled item takes the press too: what it does with it is the widget's own business; so
    // does one drawn before the field whose editing the press ends in this frame.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
        record_press(label);
    }
}

void record_press(std::string_view label) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int button = 0; button < 3; ++button) {
        if (!ImGui::IsMouseClicked(button)) continue;
        if (g_presses_frame != g.FrameCount) {
            g_presses_frame = g.FrameCount;
            g_presses.latest.clear();
        }
        ++g_presses.count;
        g_presses.latest.emplace_back(label);
    }
}

const Presses& presses() { return g_presses; }

void record_last_checkbox(std::string_view label, bool checked) {
    record_last_item(label, ItemKind::Checkbox);
    g_current.back().checked = checked;
}

std::span<const ItemRecord> frame_items() { return g_current; }

}  // namespace tarnwick::gui
