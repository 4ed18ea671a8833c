// What the frame benchmarks share: temporary home folders instead of the user's, a headless ImGui
// context with its font atlas built as the program builds it, and the CPU time of the measuring
// thread (frames run on one thread, so wall time would count the machine's other work).
#pragma once

#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "bench_util.h"
#include "gui/glyphs.h"
#include "gui/memory.h"
#include "gui/registry.h"

namespace tarnwick::bench {

inline void frame(app::App& app) {
    ImGui::NewFrame();
    gui::begin_frame_records();
    (void)app.update({});
    ImGui::Render();
}

// Sets HOME and the XDG folders to a fresh temporary tree and creates the ImGui context; undoes
// both when it goes. `ok()` is false when the temporary tree could not be made.
class HeadlessUi {
  public:
    explicit HeadlessUi(ImVec2 display) {
        std::string pattern = "/tmp/tarnwick-bench-ui.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        root_ = pattern;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const std::filesystem::path dir = root_ / name;
            std::filesystem::create_directories(dir);
            setenv(name, dir.c_str(), 1);
        }
        gui::install_wiping_allocator();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0F / 60.0F;
        (void)gui::refresh_atlas(*io.Fonts);
    }
    ~HeadlessUi() {
        if (root_.empty()) return;
        ImGui::DestroyContext();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    bool ok() const { return !root_.empty(); }

  private:
    std::filesystem::path root_;
};

}  // namespace tarnwick::bench
