// Enter and keypad Enter as the keyboard navigation's press, in headless frames: they press the
// focused widget once, leave a field's own Enter alone, and give way to a screen that answers
// Enter itself.
#include "gui/keyboard.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/text.h"
#include "secret.h"
#include "support/gui_harness.h"

namespace tarnwick::gui {
namespace {

using test::GuiHarness;

constexpr std::string_view kField = "##keyboard_field";

struct Panel {
    SecretString text{256};
    int presses = 0;
    int entered = 0;
    bool keep_enter = false;  // the panel answers Enter itself

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
        if (keep_enter) keep_enter_from_widgets();
        if (text_field(kField, text, {200, {}, ImGuiInputTextFlags_EnterReturnsTrue}).entered) ++entered;
        if (styled_button("Press", IconKind::Check, "Press", ButtonStyle::Accent, true).clicked) ++presses;
        ImGui::End();
    }
};

// Moves the keyboard focus down until the button holds it.
void focus_button(GuiHarness& gui, Panel& panel) {
    const auto body = [&] { panel.draw(); };
    for (int i = 0; i < 4 && !gui.find("Press")->focused; ++i) {
        gui.press(ImGuiKey_DownArrow, body);
        gui.frame(body);
    }
    ASSERT_TRUE(gui.find("Press")->focused);
}

TEST(Keyboard, EnterPressesTheFocusedButtonOnceUnlessTheScreenAnswersItSpaceAlways) {
    const struct Case {
        const char* name;
        int key;
        bool keep_enter;
        int presses;
    } cases[] = {
        {"Enter", ImGuiKey_Enter, false, 1},
        {"keypad Enter", ImGuiKey_KeyPadEnter, false, 1},
        {"Enter on a screen that answers it", ImGuiKey_Enter, true, 0},
        {"Space on a screen that answers Enter", ImGuiKey_Space, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness gui;
        Panel panel;
        const auto body = [&] { panel.draw(); };
        gui.frames(2, body);
        focus_button(gui, panel);
        panel.keep_enter = c.keep_enter;
        // Held for three frames: one press, as with a mouse button held down.
        for (int frame = 0; frame < 3; ++frame) {
            ImGui::GetIO().KeysDown[c.key] = true;
            gui.frame(body);
        }
        gui.frames(2, body);
        EXPECT_EQ(panel.presses, c.presses);
        EXPECT_EQ(panel.entered, 0);
    }
}

TEST(Keyboard, EnterInAFieldOnlyEndsItsEditingEvenWhileHeld) {
    GuiHarness gui;
    Panel panel;
    const auto body = [&] { panel.draw(); };
    gui.frames(2, body);
    gui.click(kField, body);
    ASSERT_TRUE(gui.find(kField)->active);
    gui.type("abc", body);
    for (int frame = 0; frame < 3; ++frame) {
        ImGui::GetIO().KeysDown[ImGuiKey_Enter] = true;
        gui.frame(body);
    }
    gui.frame(body);
    EXPECT_EQ(panel.entered, 1);
    // The held key neither opens the field again nor presses anything.
    EXPECT_FALSE(gui.find(kField)->active);
    EXPECT_EQ(panel.presses, 0);
    EXPECT_EQ(panel.text.view(), "abc");
}

}  // namespace
}  // namespace tarnwick::gui
