// A headless ImGui context for view tests: real frames without a window or GL, input injected as
// a user would give it, and widgets found by their label through the program's own record of
// what it drew (gui/registry.h). Clicks land on the centre of the recorded rectangle.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/glyphs.h"
#include "gui/keyboard.h"
#include "gui/memory.h"
#include "gui/registry.h"
#include "gui/text.h"

namespace tarnwick::test {

class GuiHarness {
  public:
    GuiHarness() {
        gui::install_wiping_allocator();
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the program runs
        io.DisplaySize = ImVec2(640, 600);
        io.DeltaTime = 1.0F / 60.0F;
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
#if defined(_WIN32)
        // ImGui's own clipboard is the system's on Windows, which every test process running at
        // once shares; these tests mean ImGui's, kept in the process as on Linux.
        io.GetClipboardTextFn = [](void*) -> const char* { return process_clipboard().c_str(); };
        io.SetClipboardTextFn = [](void*, const char* text) { process_clipboard() = text; };
#endif
        // Builds the atlas with the program's symbol glyphs, as the program does before its first frame.
        (void)gui::refresh_atlas(*io.Fonts);
    }
    ~GuiHarness() { ImGui::DestroyContext(ctx_); }
    GuiHarness(const GuiHarness&) = delete;
    GuiHarness& operator=(const GuiHarness&) = delete;

    // One frame: NewFrame, the body, Render. Mouse clicks and key presses queued for this frame
    // are released after it. Before it, as in the program, a requested GUI memory reset happens,
    // the atlas catches up with new slots and Enter is fed to the keyboard navigation.
    void frame(const std::function<void()>& body) {
        gui::apply_requested_gui_memory_reset();
        ImGuiIO& io = ImGui::GetIO();
        (void)gui::refresh_atlas(*io.Fonts);
        gui::feed_enter_activation();
        ImGui::NewFrame();
        gui::begin_frame_records();
        body();
        ImGui::Render();
        io.MouseDown[0] = false;
        for (bool& down : io.KeysDown) down = false;
        io.KeyShift = io.KeyCtrl = io.KeyAlt = false;
    }
    void frames(int n, const std::function<void()>& body) {
        for (int i = 0; i < n; ++i) frame(body);
    }

    // The item drawn in the last frame whose visible label (or full label) is `label`.
    std::optional<gui::ItemRecord> find(std::string_view label) const {
        for (const gui::ItemRecord& r : gui::frame_items()) {
            if (r.visible() == label || r.label == label) return r;
        }
        return std::nullopt;
    }
    bool shows(std::string_view label) const { return find(label).has_value(); }

    // Presses the mouse on the item in one frame and releases it in the next (ImGui reports the
    // click on release). The item must have been drawn in the last frame.
    void click(std::string_view label, const std::function<void()>& body) {
        ASSERT_TRUE(find(label).has_value()) << "no widget labelled \"" << label << "\"";
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = find(label)->centre();
        frame(body);  // hover first: ImGui only activates an item hovered in an earlier frame
        // The frame may have moved it (a message that appeared above it): aim again.
        const auto item = find(label);
        ASSERT_TRUE(item.has_value()) << "widget \"" << label << "\" vanished";
        if (item->centre().x != io.MousePos.x || item->centre().y != io.MousePos.y) {
            io.MousePos = item->centre();
            frame(body);
        }
        io.MouseDown[0] = true;
        frame(body);
        frame(body);
    }

    void press(int key, const std::function<void()>& body) {
        ImGui::GetIO().KeysDown[key] = true;
        frame(body);
    }

    // Text typed by the user, fed the way the program feeds SDL_TEXTINPUT, then one frame.
    void type(std::string_view utf8, const std::function<void()>& body) {
        gui::add_typed_text(utf8);
        frame(body);
    }

    void move_mouse(ImVec2 to) { ImGui::GetIO().MousePos = to; }

  private:
#if defined(_WIN32)
    static std::string& process_clipboard() {
        static std::string text;
        return text;
    }
#endif
    ImGuiContext* ctx_ = nullptr;
};

}  // namespace tarnwick::test
