// The vault screen's own widgets in headless frames: the styled button's size, look and clicks,
// the colours derived the designs' way, badges, the collapsible card, the modal backdrop, the
// icons and the password colouriser.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "gui/kit.h"
#include "support/gui_harness.h"

namespace tarnwick::gui {
namespace {

using test::GuiHarness;

// Runs each widget inside headless ImGui frames and checks what came out: recorded item
// rectangles, returned click flags, computed colours and vertex counts. A test passes its widget
// code as a body, usually wrapped in a window that fills the display, and the harness runs that
// body for each frame. Items are looked up by name in what a frame recorded, so a frame has to run
// before a lookup or a click. Checks of pure colour and text functions need no harness at all.
template <typename Body>
void in_panel(Body&& body, const char* name = "panel") {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // Covering the whole display puts the widgets and the points the tests click inside this
    // window.
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // Without NoBringToFrontOnFocus a click on this full-size window would raise it over the
    // dialog in the scrim test.
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    body();
    // ImGui wants End for each Begin, whatever Begin returned, so the result is not looked at.
    ImGui::End();
}

ImVec2 size_of(const gui::ItemRecord& r) { return {r.max.x - r.min.x, r.max.y - r.min.y}; }

// With no label the button is a fixed 28 by 24. With one, the width is a fixed 33 plus the label's
// width at size 12, and the height stays 24.
TEST(Widgets, StyledButtonIsTwentyEightByTwentyFourAloneAndGrowsWithItsLabel) {
    GuiHarness gui;
    float label_width = 0;
    const auto body = [&] {
        in_panel([&] {
            (void)gui::styled_button("icon_only", gui::IconKind::Plus, std::nullopt, gui::ButtonStyle::Neutral, true);
            (void)gui::styled_button("New", gui::IconKind::Plus, "New", gui::ButtonStyle::Accent, true);
            // Written while the frame runs, so the value is usable only after gui.frame has
            // returned.
            label_width = gui::text_width("New", 12.0F);
        });
    };
    gui.frame(body);
    ASSERT_TRUE(gui.shows("icon_only"));
    EXPECT_EQ(size_of(*gui.find("icon_only")).x, 28.0F);
    EXPECT_EQ(size_of(*gui.find("icon_only")).y, 24.0F);
    // A label measured as 0 would let the next check pass on a bare width of 33.
    EXPECT_GT(label_width, 0.0F);
    EXPECT_FLOAT_EQ(size_of(*gui.find("New")).x, 33.0F + label_width);
    EXPECT_EQ(size_of(*gui.find("New")).y, 24.0F);
}

TEST(Widgets, ButtonLookFollowsStateAndStyle) {
    // As the rows show, the four state flags stand for enabled, hovered, held and focused, in that
    // order.
    struct Case {
        const char* name;
        gui::ButtonStyle style;
        gui::ButtonState state;
        ImU32 foreground;
        ImU32 outline;
        ImU32 fill;
    };
    // The last row sets hovered, held and focused on a disabled button: only the foreground turns
    // grey, and the outline and fill ignore the other flags.
    const Case cases[] = {
        {"accent idle",
         gui::ButtonStyle::Accent,
         {true, false, false, false},
         gui::rgb(0xE0F2FE),
         gui::premultiplied(42, 149, 196, 150),
         gui::premultiplied(6, 74, 93, 100)},
        {"accent hovered",
         gui::ButtonStyle::Accent,
         {true, true, false, false},
         gui::rgb(0xE0F2FE),
         gui::rgb(0x38BDF8),
         gui::premultiplied(8, 89, 111, 145)},
        {"accent held off the button",
         gui::ButtonStyle::Accent,
         {true, false, true, false},
         gui::rgb(0xE0F2FE),
         gui::rgb(0x7DD3FC),
         gui::premultiplied(10, 97, 121, 175)},
        {"neutral focused",
         gui::ButtonStyle::Neutral,
         {true, false, false, true},
         gui::rgb(0xE8E8E8),
         gui::premultiplied(156, 156, 156, 85),
         gui::premultiplied(93, 93, 93, 28)},
        {"warning held off the button",
         gui::ButtonStyle::Warning,
         {true, false, true, false},
         gui::rgb(0xFEF3C7),
         gui::premultiplied(210, 159, 28, 170),
         gui::premultiplied(117, 73, 2, 50)},
        {"danger held on the button",
         gui::ButtonStyle::Danger,
         {true, true, true, false},
         gui::rgb(0xFCA5A5),
         gui::rgb(0xFB7185),
         gui::premultiplied(132, 30, 47, 65)},
        {"disabled keeps the idle frame",
         gui::ButtonStyle::Danger,
         {false, true, true, true},
         gui::rgb(0x828282),
         gui::premultiplied(171, 41, 63, 115),
         gui::premultiplied(92, 18, 30, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The look depends on style and state alone, so it is computed without a frame.
        const gui::ButtonLook look = gui::button_look(c.style, c.state);
        EXPECT_EQ(look.foreground, c.foreground);
        EXPECT_EQ(look.outline, c.outline);
        EXPECT_EQ(look.fill, c.fill);
    }
}

TEST(Widgets, DisabledStyledButtonNeitherClicksNorShowsTheHand) {
    GuiHarness gui;
    // Both passes share one harness, so whatever the first leaves behind, such as the mouse
    // position, reaches the second.
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "disabled" : "enabled");
        int clicks = 0;
        const auto body = [&] {
            in_panel([&] {
                // BeginDisabled(false) is valid and changes nothing, which lets one body serve
                // both passes with its Begin and End still paired.
                ImGui::BeginDisabled(disabled);
                if (gui::styled_button("Delete", gui::IconKind::Trash, "Delete", gui::ButtonStyle::Danger, true)
                        .clicked)
                    ++clicks;
                ImGui::EndDisabled();
            });
        };
        gui.frame(body);
        ASSERT_TRUE(gui.shows("Delete"));
        EXPECT_EQ(gui.find("Delete")->enabled, !disabled);
        gui.move_mouse(gui.find("Delete")->centre());
        // The cursor shape follows from hovering, so the moved mouse must first be taken in by a
        // frame that draws the button.
        gui.frames(2, body);
        EXPECT_EQ(ImGui::GetMouseCursor() == ImGuiMouseCursor_Hand, !disabled);
        // The click runs the body for its own frames; a count of exactly 1 shows that press and
        // release together report one click.
        gui.click("Delete", body);
        EXPECT_EQ(clicks, disabled ? 0 : 1);
        // Takes the pointer off the button so that the next pass does not begin with it hovered.
        gui.move_mouse(ImVec2(600, 590));
    }
}

// Scaling happens on linear light, not on the stored sRGB values: blue 0xF8 is 248, and at alpha
// 150 it becomes 196, where plain scaling would give 146.
TEST(Widgets, TranslucentColoursArePremultipliedInLinearLight) {
    // The accent style's idle outline is #38BDF8 at alpha 150 made translucent.
    EXPECT_EQ(gui::premultiply_linear(gui::rgb(0x38BDF8), 150), IM_COL32(42, 149, 196, 150));
    // The translucent colour equals both steps in a row. Dividing by alpha gives 42 * 255 / 150 =
    // 71 and 149 * 255 / 150 = 253, while 196 * 255 / 150 = 333 is cut to 255.
    EXPECT_EQ(gui::translucent(gui::rgb(0x38BDF8), 150), gui::premultiplied(42, 149, 196, 150));
    // ImGui blends straight alpha: the alpha is divided out again, clamped to 255.
    EXPECT_EQ(gui::premultiplied(42, 149, 196, 150), IM_COL32(71, 253, 255, 150));
    EXPECT_EQ(gui::premultiplied(0, 0, 0, 145), IM_COL32(0, 0, 0, 145));
    // Alpha 0 leaves nothing to divide by, so the colour is dropped and the result is 0.
    EXPECT_EQ(gui::premultiplied(10, 20, 30, 0), 0u);
}

TEST(Widgets, BadgeWidthDependsOnItsMarkAndTheSpinnerWinsOverTheDot) {
    GuiHarness gui;
    gui.frame([&] {
        in_panel([&] {
            const float text = gui::text_width("Connected", 11.0F);
            struct Case {
                bool dot;
                bool spinner;
                float extra;
            };
            // A dot adds 11 to the bare 16 and a spinner adds 14. With both set the extra is 30,
            // not 41, so the spinner takes the dot's place.
            for (const Case c :
                 {Case{false, false, 16}, Case{true, false, 27}, Case{false, true, 30}, Case{true, true, 30}}) {
                SCOPED_TRACE(::testing::Message() << "dot " << c.dot << ", spinner " << c.spinner);
                const StatusBadge badge{"Connected", gui::rgb(0x34D399), c.dot, c.spinner};
                EXPECT_FLOAT_EQ(status_badge_size(badge).x, text + c.extra);
                EXPECT_EQ(status_badge_size(badge).y, 19.0F);
            }
        });
    });
}

// The open state is stored between frames, and force_open sets it again at the next draw instead
// of blocking the click.
TEST(Widgets, ForcedOpenCardReopensTheFrameAfterAClickClosedIt) {
    GuiHarness gui;
    bool open = false;
    int body_frames = 0;
    SettingsCard card;
    card.id = "twk_card_sync";
    card.title = "Google Drive";
    card.badge = {"Offline", gui::rgb(0x94A3B8), true, false};
    card.force_open = true;
    card.width = 300;
    // Counts the draws of the card's content, which shows that an open card runs its body once in
    // a frame.
    card.body = [&] { ++body_frames; };
    const auto body = [&] { in_panel([&] { open = draw_collapsible_card(card).open; }); };
    gui.frame(body);
    EXPECT_TRUE(open);
    EXPECT_EQ(body_frames, 1);
    gui.click("Google Drive", body);
    EXPECT_FALSE(open);  // the click frame closes it
    gui.frame(body);
    EXPECT_TRUE(open);

    // The card is open again at this point, so the next click closes it, and without the forcing
    // it has to stay closed.
    card.force_open = false;
    gui.click("Google Drive", body);
    EXPECT_FALSE(open);
    gui.frame(body);
    EXPECT_FALSE(open);  // stored closed
}

TEST(Widgets, ModalScrimTakesTheClicksBesideTheDialog) {
    GuiHarness gui;
    bool scrim = false;
    int below = 0;
    int in_dialog = 0;
    const auto body = [&] {
        in_panel([&] {
            // Keeps this button well away from the dialog at (300, 300), so that a click on it
            // later lands on the scrim.
            ImGui::SetCursorScreenPos(ImVec2(20, 20));
            if (gui::styled_button("Below", gui::IconKind::Edit, "Below", gui::ButtonStyle::Neutral, true).clicked)
                ++below;
        });
        // While the flag is off the button is reachable, which proves the click works before the
        // scrim is expected to stop it.
        if (!scrim) return;
        // Submitted after the panel and before the dialog, so that it lies between the two.
        paint_modal_scrim("test_scrim");
        ImGui::SetNextWindowPos(ImVec2(300, 300));
        ImGui::Begin("Dialog", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
        if (gui::styled_button("Inside", gui::IconKind::Check, "Inside", gui::ButtonStyle::Accent, true).clicked)
            ++in_dialog;
        ImGui::End();
    };
    gui.frame(body);
    gui.click("Below", body);
    EXPECT_EQ(below, 1);
    scrim = true;
    // An auto-resized window needs a first frame to measure its content before its items have
    // settled places to click.
    gui.frames(2, body);
    // The button is still drawn and found by name, but the click at its place now goes to the
    // scrim.
    gui.click("Below", body);
    EXPECT_EQ(below, 1);
    gui.click("Inside", body);
    EXPECT_EQ(in_dialog, 1);
    gui.click("Below", body);  // a click on the backdrop never raises it over the dialog
    gui.click("Inside", body);
    EXPECT_EQ(in_dialog, 2);
    EXPECT_EQ(below, 1);
}

TEST(Widgets, CrossedEyeIsTheEyeWithOneMoreStroke) {
    GuiHarness gui;
    int eye = 0;
    int crossed = 0;
    gui.frame([&] {
        in_panel([&] {
            ImDrawList& painter = *ImGui::GetWindowDrawList();
            const ImRect rect(ImVec2(10, 10), ImVec2(22, 22));
            // A draw list only grows within the frame, so the difference in vertex count is what
            // one call added.
            int before = painter.VtxBuffer.Size;
            gui::paint_icon(painter, rect, gui::IconKind::Eye, gui::rgb(0xFFFFFF));
            eye = painter.VtxBuffer.Size - before;
            before = painter.VtxBuffer.Size;
            gui::paint_icon(painter, rect, gui::IconKind::EyeCrossed, gui::rgb(0xFFFFFF));
            crossed = painter.VtxBuffer.Size - before;
            before = painter.VtxBuffer.Size;
            // The reference stroke may lie anywhere, because a line's vertex count does not depend
            // on its length or position.
            painter.AddLine(ImVec2(0, 0), ImVec2(5, 5), gui::rgb(0xFFFFFF), 1.35F);
            const int line = painter.VtxBuffer.Size - before;
            EXPECT_EQ(crossed, eye + line);
        });
    });
    // If the eye drew nothing, the sum above would still hold for a crossed eye made of the single
    // stroke.
    EXPECT_GT(eye, 0);
}

TEST(Widgets, ColouriserSplitsLettersDigitsAndEverythingElse) {
    const ImU32 letter = gui::rgb(0xF1F5F9);
    const ImU32 digit = gui::rgb(0x38BDF8);
    const ImU32 other = gui::rgb(0xFBBF24);
    struct Case {
        std::string text;
        // Runs are half-open byte ranges, not character counts: in the last case a four-byte
        // symbol and a space form one run from 0 to 5.
        std::vector<ColouredRun> runs;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"abcXYZ", {{0, 6, letter}}},
        {"ab12$%Cd", {{0, 2, letter}, {2, 4, digit}, {4, 6, other}, {6, 8, letter}}},
        // A non-ASCII letter is neither an ASCII letter nor a digit, and its bytes stay together.
        {"a\xC3\x84"
         "b9",
         {{0, 1, letter}, {1, 3, other}, {3, 4, letter}, {4, 5, digit}}},
        {"\xF0\x9F\x94\x91 7", {{0, 5, other}, {5, 6, digit}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PasswordLayout layout = colorize_password(c.text);
        EXPECT_EQ(layout.points, 15.0F);
        // Stops here when the counts differ, since the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(layout.runs.size(), c.runs.size());
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(layout.runs[i].begin, c.runs[i].begin);
            EXPECT_EQ(layout.runs[i].end, c.runs[i].end);
            EXPECT_EQ(layout.runs[i].colour, c.runs[i].colour);
        }
    }
}

}  // namespace
}  // namespace tarnwick::gui
