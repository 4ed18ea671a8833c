// The rows of the pre-unlock screens: content centred horizontally by the width it measured in
// the previous frame, the secret-field row with its show/hide button, and the strength bar.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <string_view>
#include <type_traits>

#include "gui/glyphs.h"
#include "gui/kit.h"
#include "gui/repaint.h"

namespace tarnwick::gui {

inline constexpr float kSecretFieldWidth = 200.0F;
// ImGui has no heading style; the pre-unlock screens draw headings at this size.
inline constexpr float kHeadingSize = 22.0F;

namespace detail {
struct RowFrame {
    ImGuiID id;
    float remembered;
    float start_x;
};
RowFrame begin_centered_row(std::string_view id_source, float default_width);
void end_centered_row(const RowFrame& row);
}  // namespace detail

// Draws content in a row centred in the available width and returns what the content returns.
// The row's width is remembered from the previous frame (the default until it was measured);
// a change of more than half a point re-centres it one frame later.
template <typename Content>
auto centered_row(std::string_view id_source, float default_width, Content&& content) {
    const detail::RowFrame row = detail::begin_centered_row(id_source, default_width);
    if constexpr (std::is_void_v<std::invoke_result_t<Content>>) {
        content();
        detail::end_centered_row(row);
    } else {
        auto result = content();
        detail::end_centered_row(row);
        return result;
    }
}

// Top-down layout helpers of the pre-unlock screens (their vertical spaces are the kit's one
// `space`): items centred horizontally in the available width (from the left edge when wider).
void centre_next(float width);
// Text at a size in points (0: the current size) in a style, in a colour (the theme's when none),
// wrapped within the available width with each line centred.
void centred_text(std::string_view text, float size = 0, const ImVec4* colour = nullptr,
                  gui::FontStyle style = gui::FontStyle::Proportional);
// A centred button of a fixed size with its label at a size in points in a style.
bool centred_button(std::string_view label, ImVec2 size, float text_size = 0,
                    gui::FontStyle style = gui::FontStyle::Proportional);

// A button showing the eye (U+1F441) while `revealed` and the lock (U+1F512) otherwise; it
// takes no keyboard focus, and a click flips the flag. True when clicked.
bool visibility_toggle(bool& revealed);

// A progress bar of desired width 200 filled to `fraction` in `fill`, labelled with `label`.
void strength_bar_row(float fraction, const ImVec4& fill, std::string_view label);

}  // namespace tarnwick::gui
