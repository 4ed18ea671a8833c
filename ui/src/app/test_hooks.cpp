// The test build's hooks, switched on by environment variables that only the end-to-end tests set.
// This file is linked into tarnwick_test alone (see ui/CMakeLists.txt).
#include "app/test_hooks.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "drive/settings.h"
#include "gui/glyphs.h"
#include "gui/registry.h"
#include "path_text.h"

namespace tarnwick::app::test_hooks {
namespace {

// When set, the program draws a few frames, saves the last back buffer as a PNG at this path,
// prints one JSON line describing the window and exits (tests/e2e/smoke_test.sh).
constexpr const char* kSmokeScreenshotVariable = "TARNWICK_SMOKE_SCREENSHOT";
constexpr int kSmokeFrames = 5;
// When set, every frame's labelled widgets (labels and rectangles, never a field's content) and
// the frame's counters are written to this file as JSON, so that a test driving the real window
// with xdotool finds what to click and knows when its input has been drawn (tests/e2e/driver.py).
constexpr const char* kWidgetDumpVariable = "TARNWICK_WIDGET_DUMP";

const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Reads back the frame just drawn, before the swap makes the back buffer undefined.
Result<void, std::string> save_back_buffer(SDL_Window* window, const char* path) {
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    if (width <= 0 || height <= 0) return fail(std::string("window has no drawable area"));
    constexpr int kChannels = 3;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kChannels);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // GL rows run bottom-up, PNG rows top-down.
    stbi_flip_vertically_on_write(1);
    if (stbi_write_png(path, width, height, kChannels, pixels.data(), width * kChannels) == 0) {
        return fail("could not write " + std::string(path));
    }
    return {};
}

Result<void, std::string> run_smoke(const Shell& shell, const char* png_path) {
    for (int frame = 0; frame < kSmokeFrames; ++frame) {
        shell.pump_events();
        shell.render();
        if (frame == kSmokeFrames - 1) {
            if (auto saved = save_back_buffer(shell.window, png_path); !saved.has_value()) return saved;
        }
        shell.present();
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(shell.window, &width, &height);
    int min_width = 0;
    int min_height = 0;
    SDL_GetWindowMinimumSize(shell.window, &min_width, &min_height);
    const char* driver = SDL_GetCurrentVideoDriver();
    const nlohmann::ordered_json report = {
        {"video_driver", driver != nullptr ? driver : ""},
        {"title", SDL_GetWindowTitle(shell.window)},
        {"width", width},
        {"height", height},
        {"min_width", min_width},
        {"min_height", min_height},
    };
    std::printf("%s\n", report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return {};
}

// Written through a temporary file and a rename, so that a reader never sees half a frame.
void dump_widgets(const char* path, const FrameFacts& facts) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const gui::ItemRecord& r : gui::frame_items()) {
        items.push_back({{"label", r.label},
                         {"x", r.min.x},
                         {"y", r.min.y},
                         {"w", r.max.x - r.min.x},
                         {"h", r.max.y - r.min.y},
                         {"enabled", r.enabled},
                         {"active", r.active},
                         {"checked", r.checked}});
    }
    const ImGuiIO& io = ImGui::GetIO();
    // SDL's pointer as its motion events left it. ImGui's own position comes from SDL's global
    // pointer state, which SDL refreshes only on raw input: a pointer warped by xdotool shows
    // there only once a button is pressed.
    int mouse_x = 0;
    int mouse_y = 0;
    SDL_GetMouseState(&mouse_x, &mouse_y);
    const nlohmann::ordered_json dump = {
        {"frame", facts.frame},
        {"button_releases", facts.button_releases},
        {"wheel_moves", facts.wheel_moves},
        {"key_presses", facts.key_presses},
        {"typed_characters", facts.typed_characters},
        {"settled", facts.settled},
        {"jobs", facts.jobs},
        {"presses", gui::presses().count},
        {"pressed", gui::presses().latest},
        {"mouse", {mouse_x, mouse_y}},
        {"display", {io.DisplaySize.x, io.DisplaySize.y}},
        // Items and the display are in points; the window and the pointer in pixels.
        {"scale", gui::display_scale()},
        {"items", std::move(items)},
    };
    const std::string text = dump.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // std::rename would refuse to replace the last dump on Windows; the filesystem rename replaces.
    const std::filesystem::path target = path_text::from_utf8(path);
    const std::filesystem::path tmp = path_text::from_utf8(std::string(path) + ".tmp");
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    std::error_code ec;
    if (out) std::filesystem::rename(tmp, target, ec);
}

}  // namespace

void at_start() {
    // The Drive client's test endpoint override (TARNWICK_GOOGLE_OVERRIDE) is read here, so that
    // only this build can be pointed at a fake Google.
    drive::apply_google_override_from_environment();
}

std::optional<Result<void, std::string>> take_over(const Shell& shell) {
    if (const char* png_path = variable(kSmokeScreenshotVariable)) return run_smoke(shell, png_path);
    return std::nullopt;
}

void after_frame(const FrameFacts& facts) {
    // Read once: the tests set it before the program starts.
    static const char* const dump_path = variable(kWidgetDumpVariable);
    if (dump_path != nullptr) dump_widgets(dump_path, facts);
}

}  // namespace tarnwick::app::test_hooks
