/*
 * Draws the framed portable-mode warning with its check box inside the current window. The frame
 * has to sit behind content whose height is known only after layout, so text and check box are
 * laid out first and the background is added afterwards on a lower draw channel. The check box
 * writes straight into the caller's state, and the returned action only tells that it was toggled.
 */
#include "views/auth/caution.h"

#include <imgui.h>

#include <string_view>

#include "gui/registry.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"

namespace tarnwick::views::auth {
namespace {

constexpr std::string_view kTitle = "\xE2\x9A\xA0 CAUTION: Portable Mode Active";
constexpr std::string_view kText =
    "Running on an untrusted public computer exposes you to external risks (e.g., keyloggers, OS memory paging) "
    "that Tarnwick cannot prevent. Your master passphrase could be compromised.";
constexpr std::string_view kCheckbox = "Don't display this caution again";

}  // namespace

CautionAction draw_caution_box(CautionState& st) {
    gui::space(6);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Channel 1 takes the content and channel 0 the frame; the merge puts channel 0 underneath,
    // though it is filled last.
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    constexpr float kMargin = 8;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + kMargin, start.y + kMargin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kMargin);
    const ImVec4 yellow(1, 1, 0, 1);
    const ImVec4 rose(1, 120 / 255.0F, 120 / 255.0F, 1);
    {
        const gui::FontScope bold(13.0F, gui::FontStyle::Bold);
        gui::text_colored(yellow, kTitle);
    }
    gui::space(2);
    gui::text_colored(rose, kText);
    gui::space(4);
    ImGui::PushStyleColor(ImGuiCol_Text, yellow);
    CautionAction action;
    // caution_shown tests this same flag, so ticking the box hides it from the next frame on.
    action.choice_changed = ImGui::Checkbox(kCheckbox.data(), &st.hide_checked);
    ImGui::PopStyleColor();
    gui::record_last_item(kCheckbox, gui::ItemKind::Checkbox);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + kMargin);
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(start, end, IM_COL32(0, 0, 0, 180), 6);
    draw->AddRect(start, end, IM_COL32(200, 150, 0, 255), 6, 0, 1);
    draw->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
    // The cursor was moved by hand, so an item of the full width makes the layout count the whole
    // frame.
    ImGui::Dummy(ImVec2(width, 0));
    gui::space(8);
    return action;
}

}  // namespace tarnwick::views::auth
