// The program's own vector widgets for the vault screen: the icon painter, the styled button,
// sized and strong text, chips, badges, cards, the modal backdrop, the framed dialog window and
// the password colouriser, drawn with ImGui's painter primitives in logical points (y grows
// downwards). They keep no state beyond what ImGui stores per id and never see the vault.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/text.h"

namespace tarnwick::gui {

// The numbers are fixed: the screens name icons by them. 4 is unused.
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

// --- Colours ---------------------------------------------------------------------------------

// An opaque colour written 0xRRGGBB.
constexpr ImU32 rgb(std::uint32_t hex) {
    return (0xFFu << 24) | ((hex & 0xFFu) << 16) | (hex & 0xFF00u) | ((hex >> 16) & 0xFFu);
}
// A translucent colour as the designs give it, premultiplied (r, g, b, a), in the straight-alpha
// form ImGui blends: ImGui multiplies by the alpha itself, so the alpha is divided back out here
// and the screen shows the premultiplied blend p + (1 - a) * background.
ImU32 premultiplied(int r, int g, int b, int a);
// An opaque colour made translucent with alpha a the designs' way: premultiplied in linear light
// (sRGB-like curve with the constants 3294.6 and 269.025), then handed over as premultiplied() does.
ImU32 translucent(ImU32 opaque, std::uint8_t alpha);
// The premultiplied bytes translucent() computes before the hand-over, (r, g, b, a) in 0xAABBGGRR order.
ImU32 premultiply_linear(ImU32 opaque, std::uint8_t alpha);

// --- Text ------------------------------------------------------------------------------------

// The width of a text at a size in points, measured in its displayed form.
float text_width(std::string_view text, float points);

struct TextStyle {
    float points = 13.0F;
    ImU32 colour = rgb(0xFFFFFF);
    float wrap_width = 0.0F;  // wrapped at this width from where the text starts; 0: one line
    gui::FontStyle face = gui::FontStyle::Proportional;
};
// A text item at its size and colour, recorded in gui/registry.h under `record_as`, or under the
// text itself when that is empty. Vault content (titles, user names, the revealed password) must
// be recorded under an id instead: the registry keeps plain strings.
void styled_text(std::string_view text, const TextStyle& style, std::string_view record_as = {});
// Strong text: the bold face at `points` (0: the current font size), as one item. Recorded under
// the text.
void strong_text(std::string_view text, ImU32 colour, float points = 0);
// A caption in the shared caption style (theme.h).
void caption(std::string_view text);

// --- Layout of the top-down panels ---------------------------------------------------------

// `points` of vertical space.
void space(float points);
// Puts the next item on the current line, starting at the screen x given (and at the screen y
// given, when there is one: the top of a row whose first item was drawn lower).
void same_line_at(float screen_x, std::optional<float> screen_y = std::nullopt);
// The same for an item placed by its right edge: when it would start before the last item ends,
// it goes to the next line at the same x instead, so that a narrow panel neither overlaps nor cuts
// off the row.
void same_line_at_or_below(float screen_x, std::optional<float> screen_y = std::nullopt);
// Puts the next item, `width` wide, after the last one (`spacing` apart; negative: the style's)
// while it ends by the screen x `right`, else at the screen x `left` of the next line.
void same_line_or_wrap(float width, float left, float right, float spacing = -1.0F);
// A line across `width` in ImGui's separator colour, in the middle of `spacing` points.
void separator_line(float width, float spacing);
// An icon of size x size as a layout item.
void icon(IconKind kind, float size, ImU32 colour);
// One line of text in a horizontal-only scroll area `width` wide; the area's id is `id` under
// the current id stack, so ImGui keeps its scroll position per id. The scroll bar takes room only
// while the text is wider than the area.
void scrolled_text(std::string_view id, float width, std::string_view text, const TextStyle& style,
                   std::string_view record_as);

// --- Icons and the styled button -------------------------------------------------------------

void paint_icon(ImDrawList& painter, const ImRect& rect, IconKind icon, ImU32 colour);

// The icon painter's form: n + 1 points from `start` to `end` radians.
std::vector<ImVec2> arc_points(int n, float start, float end, ImVec2 centre, float radius);
// The badge's form: n + 1 points from `start` over `sweep` radians.
std::vector<ImVec2> arc_points_swept(int n, float start, float sweep, ImVec2 centre, float radius);

struct ButtonResponse {
    bool clicked = false;
    bool hovered = false;
};

struct ButtonState {
    bool enabled = true;
    bool hovered = false;
    bool held = false;     // the primary button went down on it and is still down
    bool focused = false;  // holds keyboard focus
};
struct ButtonLook {
    ImU32 foreground;
    ImU32 outline;
    ImU32 fill;
};
ButtonLook button_look(ButtonStyle style, const ButtonState& state);
// 24 high; 28 wide without a label, 33 plus the label's 12-point width with one.
ImVec2 styled_button_size(std::optional<std::string_view> label);

// A button with an icon and an optional label in one of the four styles, disabled inside an
// ImGui::BeginDisabled scope. Its id and its record in gui/registry.h come from `id_label` (the
// label, "Copy##user" where one label repeats, or a plain id for icon-only buttons); only
// `label` is drawn. A click is a primary click, or activation while it holds keyboard focus.
ButtonResponse styled_button(std::string_view id_label, IconKind icon, std::optional<std::string_view> label,
                             ButtonStyle style, bool focusable);

// --- Chips, badges, cards, dialog windows, the password colouriser ------------------------------

// A chip of a fixed size with its text centred at `font_points` in `style`; recorded under its text.
ButtonResponse selectable_chip(std::string_view text, bool selected, float font_points, float width, float height,
                               gui::FontStyle style = gui::FontStyle::Proportional);

// A small rounded label; the spinner wins over the dot.
struct StatusBadge {
    std::string text;
    ImU32 colour = rgb(0xFFFFFF);  // opaque
    bool dot = false;
    bool spinner = false;
};
// 19 high; the text's 11-point width plus 30 with a spinner, 27 with a dot, 16 otherwise.
ImVec2 status_badge_size(const StatusBadge& badge);
// Allocates the badge in the layout (it senses nothing) and paints it; recorded under its text.
ButtonResponse status_badge(const StatusBadge& badge);
// Paints a badge whose right edge and vertical centre are given; returns its rectangle.
ImRect card_header_badge(ImDrawList& painter, const StatusBadge& badge, float right_x, float centre_y);
// The painting both badge operations share. A spinner asks for another frame.
void paint_status_badge(ImDrawList& painter, const ImRect& rect, const StatusBadge& badge);

// The full-screen backdrop under a modal dialog: the window "twk_<name>" over the whole display,
// black at alpha 145, taking every click beside the dialog. It comes to the front of the display
// when it appears and never when clicked, so the dialog window drawn after it (which ImGui
// brings to the front as it appears) stays above it.
void paint_modal_scrim(std::string_view name);

// The window of the settings and the password generator dialogs, over its scrim `scrim` (as
// paint_modal_scrim names it): no title bar, centred on the display, sized to its contents with
// an inner margin of 16, radius 10, a 1.2 outline, fill #0D121B and a shadow. ImGui 1.86 windows
// cast no shadow, so the window is begun without background and the frame painted behind its
// contents, outside its clip rectangle. True when the contents are to be drawn; End it either way.
bool begin_dialog_window(std::string_view scrim, std::string_view window);
template <typename Body>
void show_dialog_window(std::string_view scrim, std::string_view window, Body&& body) {
    if (begin_dialog_window(scrim, window)) body();
    ImGui::End();
}

// The card frame every card of the inspector, the entry form, the settings and the generator
// shares: margins 10 left and right and 8 top and bottom, radius 6. `width` is the body's width;
// the frame is 20 wider. The body lays itself out from the cursor begin_card leaves.
struct CardFrame {
    ImVec2 top_left;
    float width = 0;
    ImDrawListSplitter splitter;  // the body above, the frame painted under it afterwards
};
void begin_card(CardFrame& card, float width);
void end_card(CardFrame& card);
template <typename Body>
void show_card(float width, Body&& body) {
    CardFrame card;
    begin_card(card, width);
    body();
    end_card(card);
}

struct SettingsCard {
    std::string id;  // the ImGui id under which the open flag is stored
    std::string title;
    ImU32 title_colour = rgb(0xFFFFFF);
    StatusBadge badge;
    bool default_open = false;
    bool force_open = false;
    float width = 0;
    std::function<void()> body;
};
struct CollapsibleResult {
    ButtonResponse header;
    bool open = false;
};
// The header is recorded in gui/registry.h under the card's title.
CollapsibleResult draw_collapsible_card(const SettingsCard& card);

// The colouriser's classes, each a colour: ASCII letters, ASCII digits, everything else.
struct ColouredRun {
    std::size_t begin = 0;  // byte offsets into the text
    std::size_t end = 0;
    ImU32 colour = 0;
};
// A description of the text in maximal runs of one class, 15-point monospace, not wrapped. It
// refers to the text by offsets rather than copying it, so no unwiped copy of a password exists.
struct PasswordLayout {
    std::vector<ColouredRun> runs;
    float points = 15.0F;
};
PasswordLayout colorize_password(std::string_view text);
// Draws the text as one line in its runs' colours; recorded under `record_as`, never the text.
void show_colorized_password(std::string_view text, const PasswordLayout& layout, std::string_view record_as);

}  // namespace tarnwick::gui
