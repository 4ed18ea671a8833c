// The centred rows of the pre-unlock screens, the show/hide button and the record of the presses
// widgets took (which the end-to-end driver confirms its clicks by), in headless frames.
#include "gui/widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "support/gui_harness.h"

namespace tarnwick::views {
namespace {

using test::GuiHarness;

// A root window over the whole display, as the central panel is.
template <typename Body>
void in_panel(Body&& body) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
}

TEST(Widgets, CentredRowSettlesOnItsMeasuredWidthAndIgnoresHalfPointJitter) {
    GuiHarness gui;
    float width = 100;
    float left = 0;
    const auto body = [&] {
        in_panel([&] {
            gui::centered_row("row", 236, [&] {
                ImGui::Dummy(ImVec2(width, 10));
                left = ImGui::GetItemRectMin().x;
            });
        });
    };
    gui.frame(body);  // centred by the default width
    const float avail = 640 - 2 * ImGui::GetStyle().WindowPadding.x;
    EXPECT_NEAR(left - ImGui::GetStyle().WindowPadding.x, (avail - 236) / 2, 0.01);
    gui::testing::reset();
    gui.frame(body);  // now by the measured width
    EXPECT_NEAR(left - ImGui::GetStyle().WindowPadding.x, (avail - 100) / 2, 0.01);
    EXPECT_EQ(gui::testing::repaint_requests(), 0U);

    struct Case {
        float change;
        bool repaint;
    };
    for (const Case c : {Case{0.3F, false}, Case{0.6F, true}}) {
        SCOPED_TRACE(c.change);
        width = 100 + c.change;
        gui::testing::reset();
        gui.frame(body);
        EXPECT_EQ(gui::testing::repaint_requests() > 0, c.repaint);
    }

    width = 2000;  // wider than the panel: no padding at all
    gui.frames(2, body);
    EXPECT_NEAR(left, ImGui::GetStyle().WindowPadding.x, 0.01);
}

TEST(Widgets, VisibilityToggleFlipsOnClickAndTabSkipsIt) {
    GuiHarness gui;
    bool revealed = false;
    char first[32] = "";
    char second[32] = "";
    const auto body = [&] {
        in_panel([&] {
            ImGui::InputText("first", first, sizeof first);
            gui::record_last_item("first", gui::ItemKind::TextField);
            ImGui::SameLine();
            gui::visibility_toggle(revealed);
            ImGui::InputText("second", second, sizeof second);
        });
    };
    gui.frames(2, body);
    EXPECT_TRUE(gui.shows("\xF0\x9F\x94\x92"));  // the lock while hidden
    gui.click("\xF0\x9F\x94\x92", body);
    EXPECT_TRUE(revealed);
    gui.frame(body);
    EXPECT_TRUE(gui.shows("\xF0\x9F\x91\x81"));  // the eye while shown

    gui.click("first", body);
    const ImGuiID first_id = ImGui::GetCurrentContext()->ActiveId;
    ASSERT_NE(first_id, 0U);
    gui.press(ImGuiKey_Tab, body);
    gui.frame(body);
    const ImGuiID now_active = ImGui::GetCurrentContext()->ActiveId;
    EXPECT_NE(now_active, first_id);
    EXPECT_NE(now_active, 0U);  // focus went on to the second field, not to the button
    EXPECT_TRUE(revealed);
}

// Each press counts once under the label of the widget that took it: a button, a disabled one,
// a menu that opens in the very frame of the press (the last item is then the menu's window), a
// second button of the same frame's menu bar; a press on no recorded widget counts nothing.
TEST(Widgets, PressesAreRecordedUnderTheWidgetThatTookThem) {
    GuiHarness gui;
    bool menu_open = false;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_MenuBar);
        if (ImGui::BeginMenuBar()) {
            menu_open = gui::begin_menu("File");
            if (menu_open) {
                (void)gui::menu_item("Quit");
                ImGui::EndMenu();
            }
            ImGui::EndMenuBar();
        }
        (void)gui::button("Enabled");
        ImGui::BeginDisabled();
        (void)gui::button("Disabled");
        ImGui::EndDisabled();
        ImGui::Dummy(ImVec2(10, 200));
        ImGui::End();
    };
    gui.frame(body);

    struct Case {
        const char* label;
        bool opens_menu;
    };
    // The menu last: it stays open over the panel.
    for (const Case c : {Case{"Enabled", false}, Case{"Disabled", false}, Case{"File", true}}) {
        SCOPED_TRACE(c.label);
        const std::uint64_t before = gui::presses().count;
        gui.click(c.label, body);
        EXPECT_EQ(gui::presses().count, before + 1);
        EXPECT_EQ(gui::presses().latest, std::vector<std::string>{c.label});
        EXPECT_EQ(menu_open, c.opens_menu);
    }

    const std::uint64_t before = gui::presses().count;
    gui.move_mouse(ImVec2(320, 560));
    gui.frame(body);
    ImGui::GetIO().MouseDown[0] = true;
    gui.frames(2, body);
    EXPECT_EQ(gui::presses().count, before);
}

}  // namespace
}  // namespace tarnwick::views
