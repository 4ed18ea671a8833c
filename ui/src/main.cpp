// Program entry and window shell: hardens the process, opens the one SDL2 window with its
// OpenGL 3.0 context and runs the ImGui frame loop until the window closes. What a frame shows
// belongs to app::App; this file owns no application state.
#include <GL/gl.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.h"
#include "fonts.h"
#include "gui/glyphs.h"
#include "gui/memory.h"
#include "gui/text.h"
#include "hardening.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::main {
namespace {

constexpr const char* kAppName = "Tarnwick";
constexpr int kInitialWidth = 640;
constexpr int kInitialHeight = 600;
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 560;
// GL 3.0 with GLSL 130 is the oldest pair the OpenGL3 backend supports and what Mesa's
// software renderer offers under Xvfb.
constexpr const char* kGlslVersion = "#version 130";

// Test hook for tests/e2e/smoke_test.sh only: when set, the program draws a few frames, saves
// the last back buffer as a PNG at this path, prints one JSON line describing the window and exits.
constexpr const char* kSmokeScreenshotVariable = "TARNWICK_SMOKE_SCREENSHOT";
constexpr int kSmokeFrames = 5;

std::string sdl_failure(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

// Owns SDL, the window, the GL context and the ImGui context with its two backends; tears down
// whatever was set up, in reverse order, however far open() got.
class Shell {
  public:
    Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell();

    Result<void, std::string> open();
    // Handles pending events; false once the user has asked to close the window.
    bool pump_events();
    // Builds and draws one frame into the back buffer, without presenting it.
    void render(app::App& app);
    void present() { SDL_GL_SwapWindow(window_); }
    SDL_Window* window() const { return window_; }

  private:
    bool sdl_ = false;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    bool imgui_ = false;
    bool sdl_backend_ = false;
    bool gl_backend_ = false;
};

Shell::~Shell() {
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    if (imgui_) ImGui::DestroyContext();
    if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
}

Result<void, std::string> Shell::open() {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return fail(sdl_failure("SDL_Init failed"));
    sdl_ = true;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

    constexpr Uint32 kWindowFlags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    window_ = SDL_CreateWindow(kAppName, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kInitialWidth, kInitialHeight,
                               kWindowFlags);
    if (window_ == nullptr) return fail(sdl_failure("SDL_CreateWindow failed"));
    SDL_SetWindowMinimumSize(window_, kMinimumWidth, kMinimumHeight);

    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) return fail(sdl_failure("SDL_GL_CreateContext failed"));
    if (SDL_GL_MakeCurrent(window_, gl_) != 0) return fail(sdl_failure("SDL_GL_MakeCurrent failed"));
    // Vsync is a preference: some drivers (Xvfb among them) refuse it, and the loop still works.
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    gui::install_wiping_allocator();
    ImGui::CreateContext();
    imgui_ = true;
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the window layout is persisted; otherwise imgui.ini lands in the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    ImGui::StyleColorsDark();

    if (!ImGui_ImplSDL2_InitForOpenGL(window_, gl_)) return fail(std::string("ImGui SDL2 backend failed to start"));
    sdl_backend_ = true;
    gui::install_clipboard_mapping();
    if (!ImGui_ImplOpenGL3_Init(kGlslVersion)) return fail(std::string("ImGui OpenGL3 backend failed to start"));
    gl_backend_ = true;
    return {};
}

bool Shell::pump_events() {
    bool open = true;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        if (event.type == SDL_TEXTINPUT) {
            // The backend would turn every character above U+FFFF into U+FFFD.
            gui::add_typed_text(event.text.text);
            secure_wipe(event.text.text, sizeof(event.text.text));
            continue;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_QUIT) open = false;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
            event.window.windowID == SDL_GetWindowID(window_)) {
            open = false;
        }
    }
    return open;
}

void Shell::render(app::App& app) {
    gui::apply_requested_gui_memory_reset();
    ImGui_ImplOpenGL3_NewFrame();
    // After the backend's first NewFrame has made its font texture, so a rebuild replaces that one.
    if (gui::refresh_atlas(*ImGui::GetIO().Fonts)) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    app.update();
    ImGui::Render();

    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.0F, 0.0F, 0.0F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// Test hook (see kSmokeScreenshotVariable): reads back the frame just drawn, before the swap
// makes the back buffer undefined.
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

// Test hook (see kSmokeScreenshotVariable).
Result<void, std::string> run_smoke(Shell& shell, app::App& app, const char* png_path) {
    for (int frame = 0; frame < kSmokeFrames; ++frame) {
        shell.pump_events();
        shell.render(app);
        if (frame == kSmokeFrames - 1) {
            if (auto saved = save_back_buffer(shell.window(), png_path); !saved.has_value()) return saved;
        }
        shell.present();
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(shell.window(), &width, &height);
    const char* driver = SDL_GetCurrentVideoDriver();
    const nlohmann::ordered_json report = {
        {"video_driver", driver != nullptr ? driver : ""},
        {"title", SDL_GetWindowTitle(shell.window())},
        {"width", width},
        {"height", height},
    };
    std::printf("%s\n", report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return {};
}

Result<void, std::string> run() {
    Shell shell;
    if (auto opened = shell.open(); !opened.has_value()) return opened;
    // Before the first frame: the OpenGL backend uploads the atlas when that frame starts.
    fonts::load_system_fonts();
    (void)gui::refresh_atlas(*ImGui::GetIO().Fonts);
    app::App app;

    if (const char* png_path = std::getenv(kSmokeScreenshotVariable); png_path != nullptr && *png_path != '\0') {
        return run_smoke(shell, app, png_path);
    }

    while (shell.pump_events()) {
        shell.render(app);
        shell.present();
    }
    return {};
}

}  // namespace
}  // namespace tarnwick::main

int main() {
    tarnwick::hardening::harden_process();

    const auto result = tarnwick::main::run();
    if (!result.has_value()) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
