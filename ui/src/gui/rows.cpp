/*
 * Centres content that ImGui can measure only once it is drawn. begin_centered_row pads by the
 * width held in the window's state storage, and end_centered_row measures the drawn row, stores a
 * changed width and requests another frame. Items of known width are shifted by centre_next at
 * once.
 */
#include "gui/rows.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/text.h"
#include "gui/widgets.h"

namespace tarnwick::gui {

inline constexpr std::string_view kEye = "\xF0\x9F\x91\x81";   // U+1F441
inline constexpr std::string_view kLock = "\xF0\x9F\x94\x92";  // U+1F512

namespace detail {

RowFrame begin_centered_row(std::string_view id_source, float default_width) {
    // The hash includes the current ID stack; two rows with the same source under one stack would
    // share a remembered width.
    const ImGuiID id = ImGui::GetID(id_source.data(), id_source.data() + id_source.size());
    const float remembered = ImGui::GetStateStorage()->GetFloat(id, default_width);
    // With 500 available and 200 remembered the pad is 150; a row wider than the space starts at
    // the left edge.
    const float pad = std::max(0.0F, (ImGui::GetContentRegionAvail().x - remembered) * 0.5F);
    ImGui::BeginGroup();
    if (pad > 0) {
        ImGui::Dummy(ImVec2(pad, 0));
        ImGui::SameLine(0, 0);
    }
    return RowFrame{id, remembered, ImGui::GetCursorScreenPos().x};
}

void end_centered_row(const RowFrame& row) {
    // Read before EndGroup, which makes the whole group, padding included, the last item.
    const float right = ImGui::GetItemRectMax().x;
    ImGui::EndGroup();
    const float used = std::max(0.0F, right - row.start_x);
    // The tolerance keeps tiny rounding differences from requesting frames endlessly.
    if (used > 0 && std::abs(used - row.remembered) > 0.5F) {
        ImGui::GetStateStorage()->SetFloat(row.id, used);
        gui::request_repaint();
    }
}

}  // namespace detail

void centre_next(float width) {
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) * 0.5F);
}

void centred_text(std::string_view text, float size, const ImVec4* colour, gui::FontStyle style) {
    const FontScope scaled(size, style);
    if (colour != nullptr) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    gui::centred_wrapped_text(text, ImGui::GetCursorScreenPos().x, ImGui::GetContentRegionAvail().x);
    if (colour != nullptr) ImGui::PopStyleColor();
}

bool centred_button(std::string_view label, ImVec2 size, float text_size, gui::FontStyle style) {
    const FontScope scaled(text_size, style);
    centre_next(size.x);
    return gui::button(label, size);
}

bool visibility_toggle(bool& revealed) {
    const std::string label = std::string(revealed ? kEye : kLock) + "##visibility";
    const bool clicked = gui::button_without_focus(label);
    // The label was built before the flip, so the other glyph shows from the next frame.
    if (clicked) revealed = !revealed;
    return clicked;
}

void strength_bar_row(float fraction, const ImVec4& fill, std::string_view label) {
    gui::progress_bar(std::clamp(fraction, 0.0F, 1.0F), ImVec2(kSecretFieldWidth, 0), label, fill);
}

}  // namespace tarnwick::gui
