/*
 * Draws the widgets the screens share, straight into ImGui's draw lists: text, icons, buttons,
 * chips, badges, cards, dialogs and the coloured password. An interactive widget computes its box
 * from the cursor, claims the space with ItemSize, registers with ItemAdd, records itself in the
 * registry, and only then reads input and paints. The cursor and the last item are the state the
 * functions share, so a recording or hover test must directly follow the item it is about.
 * begin_card and end_card pair up around one CardFrame, and the scrim must be submitted before its
 * dialog. State that outlives a frame, such as whether a collapsible card is open, lives in
 * ImGui's storage.
 */
#include "gui/kit.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"

namespace tarnwick::gui {
namespace {

constexpr float kStroke = 1.35F;
constexpr float kButtonHeight = 24.0F;
constexpr float kButtonLabelPoints = 12.0F;
const ImU32 kDisabledForeground = rgb(0x828282);

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

std::uint8_t channel(ImU32 c, int shift) { return static_cast<std::uint8_t>((c >> shift) & 0xFFu); }

// Each value must already fit in 8 bits, since a larger one would spill into a neighbouring
// channel. Both callers clamp before they come here.
ImU32 pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return (a << IM_COL32_A_SHIFT) | (b << IM_COL32_B_SHIFT) | (g << IM_COL32_G_SHIFT) | (r << IM_COL32_R_SHIFT);
}

// The sRGB decoding curve with its constants scaled to bytes: 3294.6 is 12.92 x 255, 14.025 is
// 0.055 x 255 and 269.025 is 1.055 x 255. It takes 0..255 and returns 0..1.
double to_linear(std::uint8_t c) { return c < 11 ? c / 3294.6 : std::pow((c + 14.025) / 269.025, 2.4); }

// The inverse of to_linear. The 0.5 added in both branches turns the truncating cast into
// rounding, and the clamp keeps the result within a byte for pack.
std::uint32_t from_linear(double x) {
    const double v = x <= 0.0031308 ? x * 3294.6 + 0.5 : 269.025 * std::pow(x, 1.0 / 2.4) - 14.025 + 0.5;
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, 255.0));
}

ImVec2 measure(const gui::DisplayText& shown, float points) { return gui::measure_text(shown, points); }

void draw_text(ImDrawList& painter, ImVec2 pos, ImU32 colour, const gui::DisplayText& shown, float points,
               const ImVec4* clip = nullptr) {
    gui::paint_text(painter, pos, colour, shown, points, gui::FontStyle::Proportional, clip);
}

// N is deduced from the array, so a shape in paint_icon can gain or lose a point without a count
// to keep in step.
template <std::size_t N>
void polyline(ImDrawList& p, const std::array<ImVec2, N>& points, ImU32 colour, bool closed = false) {
    p.AddPolyline(points.data(), static_cast<int>(N), colour, closed ? ImDrawFlags_Closed : ImDrawFlags_None, kStroke);
}

void segment(ImDrawList& p, ImVec2 a, ImVec2 b, ImU32 colour) { p.AddLine(a, b, colour, kStroke); }

// Reads the flags in force for the item being submitted, so it reflects a BeginDisabled around the
// widget.
bool item_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// Keyboard focus as the user sees it: ImGui also gives a clicked item the navigation id, but
// hides its highlight until the keyboard is used.
bool keyboard_focused(ImGuiID id) { return GImGui->NavId == id && !GImGui->NavDisableHighlight; }

// One outline and fill pair per interaction state. The foreground is shared by all of them except
// the disabled look, which button_look greys.
struct StyleColours {
    ImU32 foreground;
    ImU32 idle_outline, idle_fill;
    ImU32 hover_outline, hover_fill;
    ImU32 pressed_outline, pressed_fill;
};

// The table is indexed by the enumerator's value, so its rows must stay in the order ButtonStyle
// declares. The last two rows use the same colours for hover and press, so pressing a hovered
// button of those styles changes nothing on screen.
const StyleColours& colours_of(ButtonStyle style) {
    static const std::array<StyleColours, 4> kStyles = {{
        {rgb(0xE0F2FE), premultiplied(42, 149, 196, 150), premultiplied(6, 74, 93, 100), rgb(0x38BDF8),
         premultiplied(8, 89, 111, 145), rgb(0x7DD3FC), premultiplied(10, 97, 121, 175)},
        {rgb(0xE8E8E8), premultiplied(108, 108, 108, 38), premultiplied(71, 71, 71, 16),
         premultiplied(156, 156, 156, 85), premultiplied(93, 93, 93, 28), premultiplied(182, 182, 182, 120),
         premultiplied(108, 108, 108, 38)},
        {rgb(0xFEF3C7), premultiplied(210, 159, 28, 170), premultiplied(117, 73, 2, 50), rgb(0xFBBF24),
         premultiplied(146, 92, 3, 80), rgb(0xFBBF24), premultiplied(146, 92, 3, 80)},
        {rgb(0xFCA5A5), premultiplied(171, 41, 63, 115), premultiplied(92, 18, 30, 30), rgb(0xFB7185),
         premultiplied(132, 30, 47, 65), rgb(0xFB7185), premultiplied(132, 30, 47, 65)},
    }};
    return kStyles[static_cast<std::size_t>(style)];
}

}  // namespace

// The arguments are a colour already multiplied by its alpha; the result is the straight-alpha
// colour ImGui blends with. Each channel is divided by the alpha: (42, 149, 196, 150) gives 71,
// 253 and 333, and the last is clamped to 255.
ImU32 premultiplied(int r, int g, int b, int a) {
    // Zero alpha is invisible whatever the colour, and returning here keeps the division below
    // from dividing by zero.
    if (a <= 0) return 0;
    const auto straight = [a](int c) {
        return static_cast<std::uint32_t>(std::clamp(std::lround(c * 255.0 / a), 0L, 255L));
    };
    return pack(straight(r), straight(g), straight(b), static_cast<std::uint32_t>(std::min(a, 255)));
}

// Scales the colour by its alpha in linear light and encodes it again, so the result is still
// premultiplied and must pass through premultiplied() before ImGui draws it. The alpha of `opaque`
// is ignored.
ImU32 premultiply_linear(ImU32 opaque, std::uint8_t alpha) {
    const double factor = alpha / 255.0;
    const auto one = [&](int shift) { return from_linear(to_linear(channel(opaque, shift)) * factor); };
    return pack(one(IM_COL32_R_SHIFT), one(IM_COL32_G_SHIFT), one(IM_COL32_B_SHIFT), alpha);
}

// Gives a solid colour the look of a linear-light blend at `alpha`, in the straight form ImGui
// takes. A channel of 100 at alpha 85 is 0.127 in linear light, a third of that encodes to 58, and
// 58 x 255 / 85 gives 174. Bright channels can reach the clamp at 255.
ImU32 translucent(ImU32 opaque, std::uint8_t alpha) {
    const ImU32 p = premultiply_linear(opaque, alpha);
    return premultiplied(channel(p, IM_COL32_R_SHIFT), channel(p, IM_COL32_G_SHIFT), channel(p, IM_COL32_B_SHIFT),
                         alpha);
}

float text_width(std::string_view text, float points) { return measure(gui::DisplayText(text), points).x; }

// Submits ordinary ImGui text, so it flows and wraps with the layout. The registry gets record_as,
// or the caller's own text when that is empty, not the converted form that is drawn.
void styled_text(std::string_view text, const TextStyle& style, std::string_view record_as) {
    // Must stay alive until the text is submitted, because ImGui measures and draws with the font
    // current at that moment.
    const FontScope scope(style.points, style.face);
    const gui::DisplayText shown(text);
    ImGui::PushStyleColor(ImGuiCol_Text, style.colour);
    const bool wrap = style.wrap_width > 0;
    // ImGui takes the wrap position as an x within the window, not as a width, so the cursor's x
    // is added. A wrap_width of zero or less leaves the text unwrapped.
    if (wrap) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + style.wrap_width);
    ImGui::TextUnformatted(shown.c_str(), shown.end());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    gui::record_last_item(record_as.empty() ? text : record_as, gui::ItemKind::Text);
}

// Paints directly instead of submitting a text item, so nothing wraps. A size of zero or less
// means the current font's size.
void strong_text(std::string_view text, ImU32 colour, float points) {
    const gui::DisplayText shown(text);
    const float size = points > 0 ? points : ImGui::GetFontSize();
    const ImVec2 extent = gui::measure_text(shown, size, gui::FontStyle::Bold);
    gui::paint_text(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), colour, shown, size,
                    gui::FontStyle::Bold);
    // The painting above moved no cursor. This claims the space and becomes the item that is
    // recorded; it comes after the painting because it moves the cursor the text was placed at.
    ImGui::Dummy(extent);
    gui::record_last_item(text, gui::ItemKind::Text);
}

void caption(std::string_view text) { styled_text(text, {gui::theme::kCaptionPoints, gui::theme::kCaptionColour}); }

// ImGui adds its own item spacing after the dummy, so the visible gap is larger than `points`.
void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// SameLine has to come first: it returns the cursor to the previous item's line, and that line's y
// is the default when no screen_y is given.
void same_line_at(float screen_x, std::optional<float> screen_y) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(screen_x, screen_y.value_or(ImGui::GetCursorScreenPos().y)));
}

// Places the next item in the column at screen_x, beside the previous item if that one ends early
// enough. With a column at 200 and a spacing of 8, an item ending at 190 leaves room (198), while
// one ending at 195 (203) sends the next to the line below, still at x 200. screen_y is used only
// in the first case.
void same_line_at_or_below(float screen_x, std::optional<float> screen_y) {
    if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x <= screen_x) {
        same_line_at(screen_x, screen_y);
        return;
    }
    ImGui::SetCursorScreenPos(ImVec2(screen_x, ImGui::GetCursorScreenPos().y));
}

// Flows items of known width between two screen edges. With right at 300, a gap of 8 and the last
// item ending at 200, a width of 92 just fits, and 93 starts a new line at `left`.
void same_line_or_wrap(float width, float left, float right, float spacing) {
    const float gap = spacing < 0 ? ImGui::GetStyle().ItemSpacing.x : spacing;
    if (ImGui::GetItemRectMax().x + gap + width <= right) {
        // The raw spacing is passed on, not `gap`: ImGui also reads a negative value as the
        // style's default, so the two agree.
        ImGui::SameLine(0, spacing);
        return;
    }
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
}

// `spacing` is the whole height taken, with the line in its middle. At y 100.4 with a spacing of 6
// the line falls at 103.4 and is floored to 103.
void separator_line(float width, float spacing) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float y = std::floor(at.y + spacing * 0.5F);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, y), ImVec2(at.x + width, y),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(width, spacing));
}

void icon(IconKind kind, float size, ImU32 colour) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Moves the cursor, which is why the position was saved first. An icon scrolled out of sight
    // still takes its space and only skips the drawing.
    ImGui::Dummy(ImVec2(size, size));
    if (ImGui::IsItemVisible()) {
        paint_icon(*ImGui::GetWindowDrawList(), ImRect(at, add(at, ImVec2(size, size))), kind, colour);
    }
}

// Shows one line of text in a child window of fixed width that scrolls sideways when the text is
// too long. The padding is zeroed so that the text starts at the child's edge and its full width
// is usable.
void scrolled_text(std::string_view id, float width, std::string_view text, const TextStyle& style,
                   std::string_view record_as) {
    constexpr float kScrollbar = 8.0F;
    // Measured before the child begins, because the child's height depends on it: at 11 points the
    // child is 11 high when the text fits and 19 when it needs the scrollbar.
    const bool overflows = gui::measure_text(gui::DisplayText(text), style.points, style.face).x > width;
    const ImVec2 size(width, std::ceil(style.points) + (overflows ? kScrollbar : 0.0F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kScrollbar);
    const ImGuiID child = ImGui::GetID(id.data(), id.data() + id.size());
    if (ImGui::BeginChild(child, size, false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground)) {
        styled_text(text, style, record_as);
    }
    // ImGui requires EndChild even when BeginChild returned false, so it stays outside the
    // condition.
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
}

// Works in a box one point smaller than `rect` on each side, so the 12 x 12 area of a button
// leaves 10 x 10 to draw in. Shapes mix fractions of that box with fixed offsets, so an icon drawn
// much larger does not scale evenly. Nothing here claims layout space; the caller has done that.
void paint_icon(ImDrawList& p, const ImRect& rect, IconKind icon, ImU32 c) {
    const float x0 = rect.Min.x + 1, y0 = rect.Min.y + 1, x1 = rect.Max.x - 1, y1 = rect.Max.y - 1;
    const float w = x1 - x0, h = y1 - y0, cx = (x0 + x1) * 0.5F, cy = (y0 + y1) * 0.5F;
    switch (icon) {
        case IconKind::EyeCrossed:
        case IconKind::Eye:
            polyline(p,
                     std::array{ImVec2(x0, cy), ImVec2(x0 + 0.25F * w, cy - 0.28F * h), ImVec2(cx, cy - 0.36F * h),
                                ImVec2(x1 - 0.25F * w, cy - 0.28F * h), ImVec2(x1, cy)},
                     c);
            polyline(p,
                     std::array{ImVec2(x0, cy), ImVec2(x0 + 0.25F * w, cy + 0.28F * h), ImVec2(cx, cy + 0.36F * h),
                                ImVec2(x1 - 0.25F * w, cy + 0.28F * h), ImVec2(x1, cy)},
                     c);
            p.AddCircleFilled(ImVec2(cx, cy), std::max(0.15F * w, 1.5F), c);
            // The crossed eye is the open eye plus this diagonal, drawn last so that it runs over
            // the pupil.
            if (icon == IconKind::EyeCrossed) segment(p, ImVec2(x0 + 0.5F, y1 - 0.5F), ImVec2(x1 - 0.5F, y0 + 0.5F), c);
            break;
        case IconKind::Folder:
            polyline(p,
                     std::array{ImVec2(x0, y1 - 1), ImVec2(x0, y0 + 1.5F), ImVec2(x0 + 0.4F * w, y0 + 1.5F),
                                ImVec2(x0 + 0.54F * w, y0 + 3.5F), ImVec2(x1, y0 + 3.5F), ImVec2(x1, y1 - 1)},
                     c, true);
            break;
        case IconKind::Key: {
            const ImVec2 ring(x0 + 0.3F * w, y1 - 0.3F * h);
            const float r = std::max(0.22F * w, 2.2F);
            p.AddCircle(ring, r, c, 0, kStroke);
            const ImVec2 tip(x1 - 0.8F, y0 + 1);
            // The shaft starts 0.72 of the radius along each axis, which is about the ring's edge
            // on the 45 degree diagonal, so it meets the ring without entering it.
            segment(p, ImVec2(ring.x + 0.72F * r, ring.y - 0.72F * r), tip, c);
            // The two teeth start on the shaft, 10% and 28% back from the tip, and point down and
            // to the right, across it.
            const ImVec2 t1(tip.x - 0.10F * w, tip.y + 0.10F * h);
            segment(p, t1, add(t1, ImVec2(0.16F * w, 0.16F * h)), c);
            const ImVec2 t2(tip.x - 0.28F * w, tip.y + 0.28F * h);
            segment(p, t2, add(t2, ImVec2(0.13F * w, 0.13F * h)), c);
            break;
        }
        case IconKind::Copy:
            // Only the left and top edges of the rear sheet are drawn; the front sheet's outline,
            // drawn next, takes the rest of the space.
            polyline(
                p, std::array{ImVec2(x0 + 0.5F, y1 - 3.5F), ImVec2(x0 + 0.5F, y0 + 0.5F), ImVec2(x1 - 3.5F, y0 + 0.5F)},
                c);
            p.AddRect(ImVec2(x0 + 3.2F, y0 + 3.2F), ImVec2(x1 - 0.5F, y1 - 0.5F), c, 1.2F, ImDrawFlags_None, kStroke);
            break;
        case IconKind::Launch:
            // The box is left open at its upper right corner, where the arrow drawn next passes
            // through.
            polyline(p,
                     std::array{ImVec2(cx, y0 + 2), ImVec2(x0 + 0.5F, y0 + 2), ImVec2(x0 + 0.5F, y1 - 0.5F),
                                ImVec2(x1 - 2, y1 - 0.5F), ImVec2(x1 - 2, cy)},
                     c);
            segment(p, ImVec2(cx - 1, cy + 1), ImVec2(x1 - 0.5F, y0 + 0.5F), c);
            segment(p, ImVec2(x1 - 0.5F, y0 + 0.5F), ImVec2(x1 - 4.5F, y0 + 0.5F), c);
            segment(p, ImVec2(x1 - 0.5F, y0 + 0.5F), ImVec2(x1 - 0.5F, y0 + 4.5F), c);
            break;
        case IconKind::Edit:
            segment(p, ImVec2(x0 + 1, y1 - 1), ImVec2(x1 - 1.5F, y0 + 1.5F), c);
            segment(p, ImVec2(x0 + 0.5F, y1 - 3.8F), ImVec2(x0 + 3.8F, y1 - 0.5F), c);
            segment(p, ImVec2(x1 - 3.9F, y0 + 0.5F), ImVec2(x1 - 0.5F, y0 + 3.9F), c);
            break;
        case IconKind::Move:
            polyline(
                p,
                std::array{ImVec2(x0 + 0.5F, y1 - 1), ImVec2(x0 + 0.5F, y0 + 1.5F), ImVec2(x0 + 0.42F * w, y0 + 1.5F),
                           ImVec2(x0 + 0.54F * w, y0 + 3.2F), ImVec2(x1 - 0.5F, y0 + 3.2F), ImVec2(x1 - 0.5F, y1 - 1)},
                c, true);
            segment(p, ImVec2(x0 + 3, cy + 1), ImVec2(x1 - 2.6F, cy + 1), c);
            segment(p, ImVec2(x1 - 2.6F, cy + 1), ImVec2(x1 - 5.1F, cy - 1.2F), c);
            segment(p, ImVec2(x1 - 2.6F, cy + 1), ImVec2(x1 - 5.1F, cy + 3.2F), c);
            break;
        case IconKind::Trash:
            segment(p, ImVec2(cx - 2, y0 + 1), ImVec2(cx + 2, y0 + 1), c);
            segment(p, ImVec2(x0 + 0.5F, y0 + 3), ImVec2(x1 - 0.5F, y0 + 3), c);
            polyline(p,
                     std::array{ImVec2(x0 + 2, y0 + 3), ImVec2(x0 + 2.6F, y1 - 0.5F), ImVec2(x1 - 2.6F, y1 - 0.5F),
                                ImVec2(x1 - 2, y0 + 3)},
                     c);
            segment(p, ImVec2(cx - 1.5F, y0 + 5), ImVec2(cx - 1.5F, y1 - 2.5F), c);
            segment(p, ImVec2(cx + 1.5F, y0 + 5), ImVec2(cx + 1.5F, y1 - 2.5F), c);
            break;
        case IconKind::Plus:
            segment(p, ImVec2(x0 + 1, cy), ImVec2(x1 - 1, cy), c);
            segment(p, ImVec2(cx, y0 + 1), ImVec2(cx, y1 - 1), c);
            break;
        case IconKind::Check:
            polyline(p,
                     std::array{ImVec2(x0 + 0.8F, cy + 0.5F), ImVec2(x0 + 0.38F * w, y1 - 1.5F),
                                ImVec2(x1 - 0.8F, y0 + 1.5F)},
                     c);
            break;
        case IconKind::Close:
            segment(p, ImVec2(x0 + 1.5F, y0 + 1.5F), ImVec2(x1 - 1.5F, y1 - 1.5F), c);
            segment(p, ImVec2(x0 + 1.5F, y1 - 1.5F), ImVec2(x1 - 1.5F, y0 + 1.5F), c);
            break;
        case IconKind::Refresh: {
            // From -3.6 to 0.5 radians is a sweep of 4.1, about 235 degrees, which leaves the gap
            // that makes it read as a turning arrow. With y pointing down, growing angles run
            // clockwise on screen.
            const std::vector<ImVec2> arc =
                arc_points(8, -3.6F, 0.5F, ImVec2(cx, cy), std::max(0.36F * std::min(w, h), 3.0F));
            p.AddPolyline(arc.data(), static_cast<int>(arc.size()), c, ImDrawFlags_None, kStroke);
            const ImVec2 e = arc.back();
            // u points outwards from the centre at the arc's end and v points back along the arc.
            // The two strokes of the arrowhead are built from them, one leaning outwards and one
            // inwards. The 0.5 here must equal the arc's end angle, or the head no longer lines up
            // with the arc.
            const ImVec2 u(std::cos(0.5F), std::sin(0.5F));
            const ImVec2 v(std::sin(0.5F), -std::cos(0.5F));
            segment(p, e, ImVec2(e.x + 1.8F * u.x + 2.8F * v.x, e.y + 1.8F * u.y + 2.8F * v.y), c);
            segment(p, e, ImVec2(e.x - 2.6F * u.x + 2.2F * v.x, e.y - 2.6F * u.y + 2.2F * v.y), c);
            break;
        }
        case IconKind::Settings:
            for (const float y : {y0 + 0.22F * h, cy, y1 - 0.22F * h})
                segment(p, ImVec2(x0 + 0.5F, y), ImVec2(x1 - 0.5F, y), c);
            // The knobs repeat the heights of the three lines above; a change to one needs the
            // same change in the other.
            p.AddCircleFilled(ImVec2(x0 + 0.3F * w, y0 + 0.22F * h), 1.6F, c);
            p.AddCircleFilled(ImVec2(x0 + 0.7F * w, cy), 1.6F, c);
            p.AddCircleFilled(ImVec2(x0 + 0.42F * w, y1 - 0.22F * h), 1.6F, c);
            break;
    }
}

// `n` counts segments, so n + 1 points come back with both ends included: 8 gives 9 points, the
// first at `start` and the last at `end`. Angles are in radians.
std::vector<ImVec2> arc_points(int n, float start, float end, ImVec2 centre, float radius) {
    std::vector<ImVec2> points;
    points.reserve(static_cast<std::size_t>(std::max(n, 0)) + 1);
    for (int i = 0; i <= n; ++i) {
        const float a = start + (end - start) * static_cast<float>(i) / static_cast<float>(n);
        points.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a));
    }
    return points;
}

// Like arc_points, but given the length of the arc instead of its end. The spinner's start angle
// keeps growing with time, and this way its length does not come from subtracting two large
// floats.
std::vector<ImVec2> arc_points_swept(int n, float start, float sweep, ImVec2 centre, float radius) {
    std::vector<ImVec2> points;
    points.reserve(static_cast<std::size_t>(std::max(n, 0)) + 1);
    for (int i = 0; i <= n; ++i) {
        const float a = start + sweep * static_cast<float>(i) / static_cast<float>(n);
        points.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a));
    }
    return points;
}

// Picks colours from the state alone, testing in order of precedence: disabled, pressed, hovered
// or focused, idle.
ButtonLook button_look(ButtonStyle style, const ButtonState& s) {
    const StyleColours& c = colours_of(style);
    // A disabled button keeps the idle box of its style and only its icon and label turn grey.
    if (!s.enabled) return {kDisabledForeground, c.idle_outline, c.idle_fill};
    // These two styles keep the pressed look while the mouse is held and dragged off the button.
    // The others drop back to the hover look if focused and to idle if not.
    const bool presses_unhovered = style == ButtonStyle::Accent || style == ButtonStyle::Neutral;
    if (s.held && (s.hovered || presses_unhovered)) return {c.foreground, c.pressed_outline, c.pressed_fill};
    if (s.hovered || s.focused) return {c.foreground, c.hover_outline, c.hover_fill};
    return {c.foreground, c.idle_outline, c.idle_fill};
}

// The width follows the positions styled_button paints at: 8 of padding, a 12 wide icon, a gap of
// 5, the label, and 8 at the right. A label 40 wide gives 33 + 40 = 73; without a label it is 8 +
// 12 + 8 = 28. Change both functions together.
ImVec2 styled_button_size(std::optional<std::string_view> label) {
    if (!label.has_value()) return {28.0F, kButtonHeight};
    return {33.0F + text_width(*label, kButtonLabelPoints), kButtonHeight};
}

// id_label serves as the ImGui id and as the registry name, while `label` is only what is drawn.
// The visible text can therefore change without the button losing its identity, and icon-only
// buttons still have a name.
ButtonResponse styled_button(std::string_view id_label, IconKind icon, std::optional<std::string_view> label,
                             ButtonStyle style, bool focusable) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImVec2 size = styled_button_size(label);
    // Taken before ItemSize, which moves the cursor on to the next item.
    const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, size));
    const ImGuiID id = window->GetID(id_label.data(), id_label.data() + id_label.size());
    ImGui::ItemSize(size);
    // The flag has to be in force during ItemAdd, where ImGui registers the item for tabbing, and
    // is popped at once so that later items keep their tab stop.
    if (!focusable) ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    const bool visible = ImGui::ItemAdd(bb, id);
    if (!focusable) ImGui::PopItemFlag();
    // Recorded before the visibility test, so a button that is scrolled out of view is still in
    // the registry.
    gui::record_last_item(id_label, gui::ItemKind::Button);
    if (!visible) return {};

    ButtonState state;
    state.enabled = item_enabled();
    // With NoNavFocus a click does not move the keyboard focus to a button that is not focusable.
    const bool pressed =
        ImGui::ButtonBehavior(bb, id, &state.hovered, &state.held, focusable ? 0 : ImGuiButtonFlags_NoNavFocus);
    // Read after ButtonBehavior, because a click handled there can move the navigation focus to
    // this button.
    state.focused = keyboard_focused(id);
    if (state.hovered && state.enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    const ButtonLook look = button_look(style, state);
    ImDrawList& painter = *window->DrawList;
    painter.AddRectFilled(bb.Min, bb.Max, look.fill, 5.0F);
    painter.AddRect(bb.Min, bb.Max, look.outline, 5.0F, ImDrawFlags_None, 1.0F);
    const float cy = (bb.Min.y + bb.Max.y) * 0.5F;
    // A 12 x 12 box, 8 in from the left edge and centred vertically; the label starts at 25, after
    // a gap of 5.
    paint_icon(painter, ImRect(ImVec2(bb.Min.x + 8, cy - 6), ImVec2(bb.Min.x + 20, cy + 6)), icon, look.foreground);
    if (label.has_value()) {
        const gui::DisplayText shown(*label);
        const float h = measure(shown, kButtonLabelPoints).y;
        draw_text(painter, ImVec2(bb.Min.x + 25, cy - h * 0.5F), look.foreground, shown, kButtonLabelPoints);
    }
    // A disabled button never reports a click, but its hover state is passed on as ImGui gave it.
    return {pressed && state.enabled, state.hovered};
}

namespace {

constexpr float kBadgeHeight = 19.0F;
constexpr float kBadgePoints = 11.0F;

}  // namespace

// `selected` only chooses the colours; the caller changes it on a click. The text is also the id,
// so two chips with the same text need different ImGui id scopes. Width and height come from the
// caller, and the text is centred in them without affecting the size.
ButtonResponse selectable_chip(std::string_view text, bool selected, float font_points, float width, float height,
                               gui::FontStyle style) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImVec2 size(width, height);
    const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, size));
    const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
    ImGui::ItemSize(size);
    const bool visible = ImGui::ItemAdd(bb, id);
    gui::record_last_item(text, gui::ItemKind::Button);
    if (!visible) return {};
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    // Compares the navigation id alone, without the highlight test of keyboard_focused, so a chip
    // stays lit after a click has given it that id, even once the mouse has left.
    const bool hot = hovered || GImGui->NavId == id;
    ImU32 outline = 0, fill = 0, ink = 0;
    if (selected) {
        outline = hot ? rgb(0x7DD3FC) : rgb(0x38BDF8);
        fill = hot ? premultiplied(8, 86, 107, 135) : premultiplied(5, 72, 91, 95);
        ink = rgb(0xFFFFFF);
    } else {
        outline = hot ? premultiplied(143, 143, 143, 70) : premultiplied(99, 99, 99, 32);
        fill = hot ? premultiplied(86, 86, 86, 24) : premultiplied(61, 61, 61, 12);
        ink = hot ? rgb(0xE1E1E1) : rgb(0x94A3B8);
    }
    ImDrawList& painter = *window->DrawList;
    painter.AddRectFilled(bb.Min, bb.Max, fill, 5.0F);
    painter.AddRect(bb.Min, bb.Max, outline, 5.0F, ImDrawFlags_None, 1.0F);
    const gui::DisplayText shown(text);
    const ImVec2 extent = gui::measure_text(shown, font_points, style);
    gui::paint_text(painter, ImVec2(bb.GetCenter().x - extent.x * 0.5F, bb.GetCenter().y - extent.y * 0.5F), ink, shown,
                    font_points, style);
    return {pressed, hovered};
}

// The extra width is where paint_status_badge starts the text plus 8 at the right: 22 + 8 with a
// spinner, 19 + 8 with a dot, 8 + 8 with neither. A text 40 wide gives 70, 67 or 56. The spinner
// wins when both are set, as it does in the painting.
ImVec2 status_badge_size(const StatusBadge& badge) {
    const float extra = badge.spinner ? 30.0F : badge.dot ? 27.0F : 16.0F;
    return {text_width(badge.text, kBadgePoints) + extra, kBadgeHeight};
}

// Derives the fill, the outline and the dot's halo from the badge's one colour by lowering its
// alpha. The corner radius of 9.5 is half the badge height of 19, which makes the ends round.
void paint_status_badge(ImDrawList& painter, const ImRect& rect, const StatusBadge& badge) {
    painter.AddRectFilled(rect.Min, rect.Max, translucent(badge.colour, 26), 9.5F);
    painter.AddRect(rect.Min, rect.Max, translucent(badge.colour, 85), 9.5F, ImDrawFlags_None, 1.0F);
    const float cy = (rect.Min.y + rect.Max.y) * 0.5F;
    float text_x = rect.Min.x + 8;
    if (badge.spinner) {
        const auto t = static_cast<float>(ImGui::GetTime());
        // The start angle advances 5 radians a second, one turn in about 1.26 seconds, while the
        // sweep stays at 3.8956 radians, about 223 degrees.
        const std::vector<ImVec2> arc = arc_points_swept(8, 5.0F * t, 3.8956F, ImVec2(rect.Min.x + 11.5F, cy), 3.8F);
        painter.AddPolyline(arc.data(), static_cast<int>(arc.size()), badge.colour, ImDrawFlags_None, 1.4F);
        // It turns only while frames are drawn, and the loop otherwise sleeps until input.
        gui::request_repaint();
        text_x = rect.Min.x + 22;
    } else if (badge.dot) {
        painter.AddCircleFilled(ImVec2(rect.Min.x + 11.5F, cy), 4.2F, translucent(badge.colour, 45));
        painter.AddCircleFilled(ImVec2(rect.Min.x + 11.5F, cy), 2.6F, badge.colour);
        text_x = rect.Min.x + 19;
    }
    const gui::DisplayText shown(badge.text);
    const ImVec2 extent = measure(shown, kBadgePoints);
    draw_text(painter, ImVec2(text_x, cy - extent.y * 0.5F), badge.colour, shown, kBadgePoints);
}

// A badge in the normal layout, shown but not clickable: it is added with id 0 and always returns
// clicked as false.
ButtonResponse status_badge(const StatusBadge& badge) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImVec2 size = status_badge_size(badge);
    const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, size));
    ImGui::ItemSize(size);
    const bool visible = ImGui::ItemAdd(bb, 0);
    gui::record_last_item(badge.text, gui::ItemKind::Other);
    if (!visible) return {};
    paint_status_badge(*window->DrawList, bb, badge);
    // Asks about the last item submitted. That is still the badge, since the painting submits
    // none.
    return {false, ImGui::IsItemHovered()};
}

// Paints a badge whose right edge is at right_x, without claiming layout space. The returned
// rectangle lets the caller keep other content clear of it.
ImRect card_header_badge(ImDrawList& painter, const StatusBadge& badge, float right_x, float centre_y) {
    const ImVec2 size = status_badge_size(badge);
    const ImRect rect(ImVec2(right_x - size.x, centre_y - kBadgeHeight * 0.5F),
                      ImVec2(right_x, centre_y + kBadgeHeight * 0.5F));
    paint_status_badge(painter, rect, badge);
    return rect;
}

// Covers the whole display with a window of its own that dims what lies behind it and takes the
// mouse there. The name identifies the window from frame to frame, so it must stay the same while
// the dialog is open.
void paint_modal_scrim(std::string_view name) {
    std::string id(name);
    if (!id.starts_with("twk_")) id.insert(0, "twk_");
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(screen);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                        ImGuiWindowFlags_NoNav;
    ImGui::Begin(id.c_str(), nullptr, kFlags);
    // Over the panels from the frame it appears in; a click never raises it over the dialog.
    if (ImGui::IsWindowAppearing()) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), screen, premultiplied(0, 0, 0, 145));
    // InvisibleButton asserts on a zero size, so it is left out while the display has none.
    if (screen.x > 0 && screen.y > 0) ImGui::InvisibleButton("twk_scrim_sense", screen);
    ImGui::End();
    ImGui::PopStyleVar(3);
}

namespace {

constexpr float kDialogMargin = 16.0F;
constexpr float kDialogRounding = 10.0F;
constexpr float kDialogOutlineWidth = 1.2F;

// Draws the shadow, body and outline into the dialog's own draw list. It must run before any
// content is submitted, or it would be painted over that content.
void paint_dialog_frame() {
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const ImVec2 max(min.x + size.x, min.y + size.y);
    // The shadow reaches beyond the window, whose clip rectangle would cut it off, so clipping is
    // widened to the display. Passing false replaces the current rectangle instead of intersecting
    // with it.
    painter.PushClipRect(ImVec2(0, 0), ImGui::GetIO().DisplaySize, false);
    // A blur of 24 as eight widening layers whose alphas add up to the shadow's 150.
    constexpr int kLayers = 8;
    // Drawn from the widest layer inwards. Layer 8 reaches 12 past the window on each side and
    // layer 1 reaches 1.5, each moved down by 10 and with alpha 18 (150 / 8 in integers), so the
    // shadow darkens towards the window.
    for (int i = kLayers; i >= 1; --i) {
        const float grow = 24.0F * static_cast<float>(i) / kLayers;
        painter.AddRectFilled(ImVec2(min.x - grow * 0.5F, min.y + 10 - grow * 0.5F),
                              ImVec2(max.x + grow * 0.5F, max.y + 10 + grow * 0.5F),
                              premultiplied(0, 0, 0, 150 / kLayers), kDialogRounding + grow * 0.5F);
    }
    // Opaque, so it hides the part of the shadow that lies under the dialog.
    painter.AddRectFilled(min, max, rgb(0x0D121B), kDialogRounding);
    painter.AddRect(min, max, premultiplied(34, 126, 167, 105), kDialogRounding, ImDrawFlags_None, kDialogOutlineWidth);
    painter.PopClipRect();
}

}  // namespace

// Opens a dialog centred over its scrim and sized to its content. As with ImGui::Begin, the caller
// must call ImGui::End even when this returns false, and should submit content only when it
// returns true.
bool begin_dialog_window(std::string_view scrim, std::string_view window) {
    // Has to come before the SetNextWindowPos below: the scrim begins a window itself and would
    // use up the position meant for the dialog.
    paint_modal_scrim(scrim);
    const std::string name(window);
    // The pivot of one half puts the dialog's middle, not its corner, on the centre. Set every
    // frame, so the dialog stays centred when its content or the display changes size.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kDialogMargin, kDialogMargin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoBackground;
    const bool visible = ImGui::Begin(name.c_str(), nullptr, kFlags);
    // Begin has already taken the padding and border, so popping here keeps them from reaching
    // child windows opened by the content.
    ImGui::PopStyleVar(2);
    if (visible) paint_dialog_frame();
    return visible;
}

// Starts a card whose height is not known until its content is laid out. The content goes to the
// splitter's upper channel, and end_card later paints the background into the lower one. The same
// CardFrame must be passed to end_card, in the same window.
void begin_card(CardFrame& card, float width) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    card.top_left = ImGui::GetCursorScreenPos();
    card.width = width;
    card.splitter.Split(painter, 2);
    card.splitter.SetCurrentChannel(painter, 1);
    ImGui::SetCursorScreenPos(add(card.top_left, ImVec2(10, 8)));
    ImGui::BeginGroup();
}

// Closes the group to learn how far the content reached, then paints the background behind it. A
// card of width 200 at (100, 50) whose content ends at y 90 spans to (320, 98): `width` is the
// content's, with 10 added on each side and 8 below.
void end_card(CardFrame& card) {
    ImGui::EndGroup();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The lower bound keeps an empty card at least 16 high, its top and bottom padding.
    const float bottom = std::max(ImGui::GetItemRectMax().y, card.top_left.y + 8) + 8;
    const ImVec2 bottom_right(card.top_left.x + card.width + 20, bottom);
    card.splitter.SetCurrentChannel(painter, 0);
    painter->AddRectFilled(card.top_left, bottom_right, premultiplied(5, 8, 13, 205), 6.0F);
    painter->AddRect(card.top_left, bottom_right, premultiplied(83, 83, 83, 22), 6.0F, ImDrawFlags_None, 1.0F);
    // Joins the channels in order, background first, so the content ends up on top although it was
    // drawn earlier.
    card.splitter.Merge(painter);
    // Goes back to the corner and claims the whole card as one item, so the next item starts below
    // the padding and not just below the content.
    ImGui::SetCursorScreenPos(card.top_left);
    ImGui::Dummy(ImVec2(card.width + 20, bottom - card.top_left.y));
}

// Draws a clickable header and, when open, runs the body beneath it. The open state is kept in the
// window's storage under card.id, so changing the title does not reset it; default_open counts
// only until a state has been stored.
CollapsibleResult draw_collapsible_card(const SettingsCard& card) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    CollapsibleResult result;
    if (window->SkipItems) return result;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = window->GetID(card.id.c_str());
    bool open = storage->GetBool(id, card.default_open);
    // Overrides the stored state, and the result is stored again below, so a card stays open once
    // forcing stops. A click while it is forced closes it for that frame only.
    if (card.force_open) open = true;

    const ImVec2 size(card.width, 22);
    const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, size));
    ImGui::ItemSize(size);
    const bool visible = ImGui::ItemAdd(bb, id);
    gui::record_last_item(card.title, gui::ItemKind::Button);
    if (visible) {
        bool held = false;
        const bool pressed = ImGui::ButtonBehavior(bb, id, &result.header.hovered, &held);
        result.header.clicked = pressed;
        // Toggled before the arrow and the body are drawn, so both follow the click in the same
        // frame.
        if (pressed) open = !open;
        if (result.header.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

        ImDrawList& painter = *window->DrawList;
        const float cy = bb.GetCenter().y;
        if (result.header.hovered) {
            painter.AddRectFilled(ImVec2(bb.Min.x - 4, bb.Min.y - 2), ImVec2(bb.Max.x + 4, bb.Max.y + 2),
                                  premultiplied(61, 61, 61, 12), 4.0F);
        }
        const ImU32 arrow_colour = result.header.hovered ? rgb(0xFFFFFF) : rgb(0x94A3B8);
        const float x = bb.Min.x + 6;
        // The arrow points down when the card is open and right when it is closed.
        const std::array<ImVec2, 3> arrow =
            open ? std::array{ImVec2(x - 3.5F, cy - 2), ImVec2(x, cy + 2), ImVec2(x + 3.5F, cy - 2)}
                 : std::array{ImVec2(x - 2, cy - 3.5F), ImVec2(x + 2.5F, cy), ImVec2(x - 2, cy + 3.5F)};
        painter.AddPolyline(arrow.data(), 3, arrow_colour, ImDrawFlags_None, 1.5F);
        // Painted before the title because its left edge decides how much room the title gets. In
        // a header 200 wide with a badge of 60, the badge starts at 140 and the title is clipped
        // to 18..132; with no room left the title is not drawn.
        const ImRect badge = card_header_badge(painter, card.badge, bb.Max.x, cy);
        const float title_x = bb.Min.x + 18;
        const float clip_right = badge.Min.x - 8;
        if (clip_right > title_x) {
            const gui::DisplayText shown(card.title);
            const ImVec2 extent = measure(shown, 11.0F);
            const ImVec4 clip(title_x, bb.Min.y, clip_right, bb.Max.y);
            draw_text(painter, ImVec2(title_x, cy - extent.y * 0.5F), card.title_colour, shown, 11.0F, &clip);
        }
    }
    // Stored even when the header is scrolled out of view. The body below is likewise laid out
    // without regard to the header's visibility, so the height of the scrolled content does not
    // jump.
    storage->SetBool(id, open);
    result.open = open;
    if (open) {
        ImGui::Dummy(ImVec2(0, 5));
        separator_line(card.width, 6);
        ImGui::Dummy(ImVec2(0, 5));
        ImGui::BeginGroup();
        // Runs inside the group and may be empty. Whatever it pushes on ImGui's stacks it must pop
        // before returning.
        if (card.body) card.body();
        ImGui::EndGroup();
    }
    return result;
}

// Splits the text into runs of letters, digits and everything else, as half-open byte ranges that
// cover it without gaps. "ab12!" gives 0..2, 2..4 and 4..5, each in the colour of its class; empty
// text gives no runs.
PasswordLayout colorize_password(std::string_view text) {
    // Classified byte by byte: every byte of a multi-byte character is neither an ASCII letter nor
    // an ASCII digit, so a run never ends inside a character.
    const auto class_of = [](unsigned char c) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 0;
        if (c >= '0' && c <= '9') return 1;
        return 2;
    };
    static const std::array<ImU32, 3> kColours = {rgb(0xF1F5F9), rgb(0x38BDF8), rgb(0xFBBF24)};
    PasswordLayout layout;
    // Matches no class, so the first byte always opens a run and back() is never called on an
    // empty list.
    int current = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int c = class_of(static_cast<unsigned char>(text[i]));
        if (c != current) {
            layout.runs.push_back(ColouredRun{i, i + 1, kColours[static_cast<std::size_t>(c)]});
            current = c;
        } else {
            layout.runs.back().end = i + 1;
        }
    }
    return layout;
}

// Draws the runs side by side as one item. `layout` must have been made from this same `text`,
// since its runs are byte offsets into it. The registry is given record_as, not the password
// itself.
void show_colorized_password(std::string_view text, const PasswordLayout& layout, std::string_view record_as) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    ImFont* font = gui::font(gui::FontStyle::Monospace, layout.points);
    const gui::DisplayText whole(text);
    // The font may have been rasterised at another size, so layout.points is passed to each
    // measuring and drawing call, which scales the glyphs to it.
    const ImVec2 size = font->CalcTextSizeA(layout.points, FLT_MAX, 0.0F, whole.c_str(), whole.end());
    const ImRect bb(window->DC.CursorPos, add(window->DC.CursorPos, ImVec2(size.x, layout.points)));
    ImGui::ItemSize(bb.GetSize());
    const bool visible = ImGui::ItemAdd(bb, 0);
    gui::record_last_item(record_as, gui::ItemKind::Text);
    if (!visible) return;
    float x = bb.Min.x;
    for (const ColouredRun& run : layout.runs) {
        // Skips a run that is empty or ends past the text, as can happen when the layout belongs
        // to a longer text, so substr stays in range.
        if (run.end > text.size() || run.begin >= run.end) continue;
        const gui::DisplayText shown(text.substr(run.begin, run.end - run.begin));
        window->DrawList->AddText(font, layout.points, ImVec2(x, bb.Min.y), run.colour, shown.c_str(), shown.end());
        // Each run starts where the one before it ended, measured with the same font and size it
        // was drawn with.
        x += font->CalcTextSizeA(layout.points, FLT_MAX, 0.0F, shown.c_str(), shown.end()).x;
    }
}

}  // namespace tarnwick::gui
