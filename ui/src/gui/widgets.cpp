#include "gui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <string>

#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"

namespace tarnwick::gui {
namespace {

// A click completes on release; one whose press began elsewhere still counts when it ends here.
bool clicked_now(bool reported) { return reported || (ImGui::IsItemHovered() && ImGui::IsMouseReleased(0)); }

// Widget text is dimmer while idle and white while hovered or pressed; ImGui has one text colour,
// so the state of the previous frame picks it.
void push_widget_text(const DisplayText& label) {
    const ImGuiContext& g = *GImGui;
    const ImGuiID id = ImGui::GetID(label.c_str(), label.end());
    const bool hot = g.HoveredIdPreviousFrame == id || g.ActiveId == id;
    ImGui::PushStyleColor(ImGuiCol_Text, hot ? gui::theme::kHotWidgetText : gui::theme::kIdleWidgetText);
}

}  // namespace

bool button(std::string_view label, ImVec2 size) {
    const DisplayText l(label);
    push_widget_text(l);
    const bool pressed = ImGui::Button(l.c_str(), size);
    ImGui::PopStyleColor();
    record_last_item(label, ItemKind::Button);
    return clicked_now(pressed);
}

bool button_without_focus(std::string_view label, ImVec2 size) {
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    ImGui::PushID("nofocus");
    const DisplayText l(label);
    push_widget_text(l);
    const bool pressed = ImGui::ButtonEx(l.c_str(), size, ImGuiButtonFlags_NoNavFocus);
    ImGui::PopStyleColor();
    ImGui::PopID();
    ImGui::PopItemFlag();
    record_last_item(label, ItemKind::Button);
    return clicked_now(pressed);
}

bool begin_menu(std::string_view label) {
    const DisplayText shown(label);
    const ImGuiID id = ImGui::GetID(shown.c_str(), shown.end());
    const bool open = ImGui::BeginMenu(shown.c_str());
    record_last_item(label, ItemKind::Button);
    // Once open, the last item is the menu's window, not its button: the button's press is told
    // by its id.
    if (open && GImGui->HoveredId == id) record_press(label);
    return open;
}

bool menu_item(std::string_view label, bool enabled) {
    const DisplayText shown(label);
    const bool chosen = ImGui::MenuItem(shown.c_str(), nullptr, false, enabled);
    record_last_item(label, ItemKind::Button);
    return chosen;
}

void centred_wrapped_text(std::string_view text, float left, float width) {
    const DisplayText shown(text);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float scale = size / font->FontSize;
    const auto line_width = [&](const char* b, const char* e) { return font->CalcTextSizeA(size, FLT_MAX, 0, b, e).x; };
    ImGui::BeginGroup();
    const char* end = shown.end();
    // ImGui's word wrap does not stop at a line break, so each paragraph is wrapped on its own.
    for (const char* paragraph = shown.c_str(); paragraph <= end;) {
        const char* paragraph_end = std::find(paragraph, end, '\n');
        const char* line = paragraph;
        do {
            const char* line_end = paragraph_end;
            if (line_width(line, paragraph_end) > width) {
                line_end = font->CalcWordWrapPositionA(scale, line, paragraph_end, width);
                if (line_end == line) {  // one character wider than the column still advances, whole
                    unsigned int c = 0;
                    line_end += std::max(1, ImTextCharFromUtf8(&c, line, paragraph_end));
                }
            }
            const float w = line_width(line, line_end);
            ImGui::SetCursorScreenPos(ImVec2(left + std::max(0.0F, (width - w) * 0.5F), ImGui::GetCursorScreenPos().y));
            ImGui::TextUnformatted(line, line_end);
            line = line_end;
            while (line < paragraph_end && *line == ' ') ++line;
        } while (line < paragraph_end);
        paragraph = paragraph_end + 1;
    }
    ImGui::EndGroup();
    record_last_item(text, ItemKind::Text);
}

void text_colored(const ImVec4& colour, std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    text(t);
    ImGui::PopStyleColor();
}

void heading(std::string_view t) {
    // ImGui has no heading style of its own: the body face, 1.4 times as large, stands in for it.
    const FontScope scope(kBodyPoints * 1.4F);
    text(t);
}

void spinner(std::string_view id, float radius) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImGuiContext& g = *GImGui;
    if (radius <= 0) radius = g.FontSize * 0.5F;
    const float thickness = std::max(2.0F, radius * 0.2F);
    const ImVec2 pos = window->DC.CursorPos;
    const ImVec2 size(radius * 2, radius * 2);
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(bb);
    const std::string label(id);
    if (!ImGui::ItemAdd(bb, window->GetID(label.c_str()))) return;
    record_last_item(id, ItemKind::Other);
    const auto t = static_cast<float>(g.Time);
    constexpr int kSegments = 24;
    const float start = std::abs(std::sin(t * 1.8F) * (kSegments - 5));
    const float a_min = std::numbers::pi_v<float> * 2.0F * start / kSegments;
    const float a_max = std::numbers::pi_v<float> * 2.0F * (kSegments - 3) / kSegments;
    const ImVec2 centre(pos.x + radius, pos.y + radius);
    window->DrawList->PathClear();
    for (int i = 0; i < kSegments; ++i) {
        const float a = a_min + (static_cast<float>(i) / kSegments) * (a_max - a_min) + t * 8;
        window->DrawList->PathLineTo(
            ImVec2(centre.x + std::cos(a) * (radius - thickness), centre.y + std::sin(a) * (radius - thickness)));
    }
    window->DrawList->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, thickness);
    // It turns only while frames are drawn, and the loop otherwise sleeps until input.
    request_repaint_after(std::chrono::milliseconds(33));
}

void progress_bar(float fraction, ImVec2 size, std::string_view overlay, const ImVec4& fill) {
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, fill);
    const DisplayText o(overlay);
    ImGui::ProgressBar(fraction, size, o.c_str());
    ImGui::PopStyleColor();
    record_last_item(overlay, ItemKind::ProgressBar);
}

}  // namespace tarnwick::gui
