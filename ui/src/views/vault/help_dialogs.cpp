/*
 * Draws the three Help dialogs and turns their buttons into the next dialog to show. The two long
 * texts follow one pattern: width from the screen, text measured at its wrap width, height capped,
 * then a scrolling child with Close beneath it. About instead reserves a fixed box and places
 * everything over it by screen position. Drawing only returns a HelpAction; apply_help_action is
 * what writes the modal. The guide must be fetched with user_guide_document before
 * draw_user_guide, which needs a parsed document.
 */
#include "views/vault/help_dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>

#include "gui/images.h"
#include "gui/kit.h"
#include "gui/markdown.h"
#include "gui/registry.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace tarnwick::gui::assets {
// Each array comes with its own size, and the views below are built from that size, so the data
// needs no terminating zero.
extern const unsigned char user_guide_md[];
extern const std::size_t user_guide_md_size;
extern const unsigned char notices_txt[];
extern const std::size_t notices_txt_size;
}  // namespace tarnwick::gui::assets

namespace tarnwick::views::vault {
namespace {

using gui::rgb;

const ImU32 kSoftWhite = rgb(0xDCDCDC);  // RGB (220, 220, 220)
constexpr float kNoticesPoints = 11.5F;

// Makes a view, not a copy. The result stays valid for the whole run because the arrays it is used
// on have static storage.
std::string_view as_text(const unsigned char* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// Strong text centred in `width` from `left`.
void bold_text(std::string_view text, float points, ImU32 colour, float left, float width) {
    // Measured in bold at the size to be drawn, since another face would shift the centre. A text
    // 100 wide in 400 starts 150 in; one wider than the area starts at its left edge.
    const float w = gui::measure_text(gui::DisplayText(text), points, gui::FontStyle::Bold).x;
    ImGui::SetCursorScreenPos(ImVec2(left + std::max(0.0F, (width - w) * 0.5F), ImGui::GetCursorScreenPos().y));
    gui::strong_text(text, colour, points);
}

// An embedded image at most `max_height` high (its aspect kept), centred; headless runs have no
// texture and keep the space it would take.
void centred_image(gui::images::Texture which, float max_height, float left, float width) {
    const ImTextureID texture = gui::images::texture(which);
    const ImVec2 native = gui::images::texture_size(which);
    // The fallback is a square of max_height, used when the texture or its native size is missing.
    ImVec2 size(max_height, max_height);
    if (texture != nullptr && native.x > 0 && native.y > 0) {
        // Images shrink but never grow. A 200 x 100 image limited to 20 becomes 40 x 20, while one
        // only 10 high keeps its native size.
        const float h = std::min(max_height, native.y);
        size = ImVec2(native.x * h / native.y, h);
    }
    ImGui::SetCursorScreenPos(ImVec2(left + (width - size.x) * 0.5F, ImGui::GetCursorScreenPos().y));
    if (texture != nullptr) {
        ImGui::Image(texture, size);
    } else {
        ImGui::Dummy(size);
    }
}

// Text width plus the frame padding on both sides, which is how ImGui sizes a button. It has to be
// worked out beforehand because the button's position depends on it.
float button_width(std::string_view label) {
    const gui::DisplayText shown(label);
    return ImGui::CalcTextSize(shown.c_str(), shown.end()).x + ImGui::GetStyle().FramePadding.x * 2;
}

bool centred_button(std::string_view label, ImU32 text_colour, float left, float width) {
    ImGui::SetCursorScreenPos(
        ImVec2(left + std::max(0.0F, (width - button_width(label)) * 0.5F), ImGui::GetCursorScreenPos().y));
    ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
    const bool clicked = gui::button(label);
    ImGui::PopStyleColor();
    return clicked;
}

// "Close", centred over `width` from `left`.
bool close_button(float left, float width) { return centred_button(kCloseButton, gui::theme::kWhite, left, width); }

// Read again in each frame, so the dialogs follow a resized window.
float screen_width() { return ImGui::GetIO().DisplaySize.x; }
float screen_height() { return ImGui::GetIO().DisplaySize.y; }

}  // namespace

std::string_view user_guide_text() { return as_text(gui::assets::user_guide_md, gui::assets::user_guide_md_size); }
std::string_view notices_text() { return as_text(gui::assets::notices_txt, gui::assets::notices_txt_size); }

// A screen 720 high allows 620; one 250 high would leave 150, so the floor of 200 applies.
float user_guide_max_height(float h) { return std::max(h - 100, 200.0F); }
float notices_max_height(float h) { return std::max(h - 140, 200.0F); }
// The floor is applied before the cap: a screen 1000 wide gives 680, 500 gives 420, and 400 gives
// 360 rather than 320.
float notices_width(float w) { return std::min(680.0F, std::max(360.0F, w - 80)); }

void about_credits(float left, float width) { centred_image(gui::images::Texture::MakerLogoSmall, 20, left, width); }

HelpAction draw_about() {
    // The area is reserved first, so the box is exactly its size whatever is drawn over it.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kAboutWidth, kAboutHeight));
    // Must follow the Dummy directly, because it records whichever item was drawn last.
    gui::record_last_item(kAboutArea, gui::ItemKind::Other);
    // The position below the reserved box, kept so the cursor can return there once the contents
    // are drawn over it.
    const ImVec2 end = ImGui::GetCursorScreenPos();
    // Goes straight to the draw list, so it moves no cursor and counts as no item. Being added
    // before the contents, it lies beneath them.
    if (const ImTextureID logo = gui::images::texture(gui::images::Texture::MakerLogo)) {
        // Stretched over the whole area, aspect not kept: a faint watermark.
        ImGui::GetWindowDrawList()->AddImage(logo, origin, ImVec2(origin.x + kAboutWidth, origin.y + kAboutHeight),
                                             ImVec2(0, 0), ImVec2(1, 1), gui::premultiplied(96, 96, 96, 30));
    }

    ImGui::SetCursorScreenPos(origin);
    // Only the spaces below separate the items.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    const float left = origin.x;
    gui::space(24);
    centred_image(gui::images::Texture::Icon, 80, left, kAboutWidth);
    bold_text(kProductName, 24, gui::theme::kWhite, left, kAboutWidth);
    bold_text(kVersionText, ImGui::GetFontSize(), gui::theme::kWhite, left, kAboutWidth);
    gui::space(10);
    bold_text(kTagline, 14, kSoftWhite, left, kAboutWidth);
    gui::space(16);
    about_credits(left, kAboutWidth);
    gui::space(12);
    HelpAction action;
    action.to_notices = centred_button(kNoticesButton, kSoftWhite, left, kAboutWidth);
    gui::space(8);
    action.close = close_button(left, kAboutWidth);
    ImGui::PopStyleVar();
    // Puts the cursor back below the box; otherwise the layout would continue from under the last
    // button.
    ImGui::SetCursorScreenPos(end);
    return action;
}

HelpAction draw_user_guide(const UserGuideView& view) {
    const float width = notices_width(screen_width());
    const gui::markdown::Document& doc = view.guide;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Wrapped inside the area's padding and its scroll bar.
    const float wrap = width - style.WindowPadding.x * 2 - style.ScrollbarSize;
    // Measured at the same wrap width that draws it, so a short guide gets an area of exactly its
    // height, with no scrolling. On a screen 720 high, content of 300 takes 300 and content of
    // 5000 takes 620.
    const float content = gui::markdown::layout_height(doc, wrap) + style.WindowPadding.y * 2;
    const float height = std::min(content, user_guide_max_height(screen_height()));
    const float left = ImGui::GetCursorScreenPos().x;
    const std::string id(kUserGuideViewer);
    if (ImGui::BeginChild(id.c_str(), ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        gui::markdown::draw(doc, wrap);
    }
    // ImGui requires EndChild even when BeginChild returned false. After it the last item is the
    // child itself, which is what gets recorded next.
    ImGui::EndChild();
    gui::record_last_item(kUserGuideViewer, gui::ItemKind::Other);
    gui::space(15);
    return {.close = close_button(left, width)};
}

HelpAction draw_open_source_notices() {
    const float width = notices_width(screen_width());
    const ImGuiStyle& style = ImGui::GetStyle();
    // Room for the scroll bar is always taken off, so the line breaks do not depend on whether the
    // text scrolls. A width of 680 with padding of 8 and a bar of 14 leaves 650.
    const float wrap = width - style.WindowPadding.x * 2 - style.ScrollbarSize;
    const gui::DisplayText shown(notices_text());
    // Uses the same font and size as the FontScope below; if they differed, the measured height
    // would not match the drawn text. FLT_MAX sets no width limit, leaving the wrapping to `wrap`.
    const float content = gui::font(gui::FontStyle::Monospace, kNoticesPoints)
                              ->CalcTextSizeA(kNoticesPoints, FLT_MAX, wrap, shown.c_str(), shown.end())
                              .y +
                          style.WindowPadding.y * 2;
    const float height = std::min(content, notices_max_height(screen_height()));
    const float left = ImGui::GetCursorScreenPos().x;
    const std::string id(kNoticesArea);
    if (ImGui::BeginChild(id.c_str(), ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        // Lives only inside this block, so the Close button is drawn in the normal font.
        const gui::FontScope scope(kNoticesPoints, gui::FontStyle::Monospace);
        // Wrap positions are relative to the window, not the cursor, so the cursor's x is added to
        // the width.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::TextUnformatted(shown.c_str(), shown.end());
        ImGui::PopTextWrapPos();
        gui::record_last_item(kNoticesText, gui::ItemKind::Text);
    }
    ImGui::EndChild();
    gui::record_last_item(kNoticesArea, gui::ItemKind::Other);
    gui::space(12);
    return {.close = close_button(left, width)};
}

// With neither flag set the modal is left alone, so this can run in every frame. If both were set,
// the notices would win.
void apply_help_action(VaultModal& modal, const HelpAction& action) {
    if (action.to_notices) {
        modal = modal::OpenSourceNotices{};
    } else if (action.close) {
        modal = modal::None{};
    }
}

// Null for every other dialog, so callers must check before building a UserGuideView, which holds
// a reference. The document belongs to the cache, not to the caller.
const gui::markdown::Document* user_guide_document(gui::markdown::Cache& cache, const VaultModal& modal) {
    if (!std::holds_alternative<modal::UserGuide>(modal)) return nullptr;
    return &cache.get(kUserGuideViewer, user_guide_text());
}

}  // namespace tarnwick::views::vault
