#include "app/shell.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/test_hooks.h"
#include "gui/glyphs.h"
#include "gui/images.h"
#include "gui/keyboard.h"
#include "gui/memory.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "jobs/channel.h"
#include "secret.h"
#include "utf8.h"

namespace tarnwick::app::shell {
namespace {

constexpr const char* kAppName = "Tarnwick";
constexpr int kInitialWidth = 640;
constexpr int kInitialHeight = 600;
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 560;
// GL 3.0 with GLSL 130 is the oldest pair the OpenGL3 backend supports and what Mesa's
// software renderer offers under Xvfb.
constexpr const char* kGlslVersion = "#version 130";

// SDL's stand-ins for a display: with one of them the window would exist nowhere.
constexpr std::string_view kNoDisplayDrivers[] = {"offscreen", "dummy"};
// Frames drawn after input, so that a click's press and release and the layout they change are
// all shown before the loop sleeps again.
constexpr int kFramesAfterInput = 3;
// Frames drawn in a row, at most, for windows that are still finding their size and place; a
// layout that never comes to rest must not keep the loop from sleeping.
constexpr int kMaxLayoutFrames = 8;

std::string sdl_failure(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

// The OpenGL version a context reports, e.g. "2.1 Mesa 22.3.6" with its renderer, and its major
// number (0 when it cannot be read). glGetString is looked up: the program links no GL library
// on Windows, and a context of another kind may be current.
struct GlVersion {
    int major = 0;
    std::string text;
};

GlVersion current_gl_version() {
    using GetString = const GLubyte*(APIENTRY*)(GLenum);
    const auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (get == nullptr) return {};
    const auto as_text = [](const GLubyte* s) {
        return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : "";
    };
    GlVersion v;
    v.text = as_text(get(GL_VERSION));
    // "major.minor[.release][ vendor text]", optionally after "OpenGL ES " (an ES context).
    const std::size_t digits = v.text.find_first_of("0123456789");
    if (digits != std::string::npos) v.major = std::atoi(v.text.c_str() + digits);
    if (const std::string renderer = as_text(get(GL_RENDERER)); !renderer.empty()) v.text += " (" + renderer + ")";
    return v;
}

// Without OpenGL 3.0 the program cannot draw. A GUI program's standard error goes nowhere on
// Windows, so the user is told in a message box what is needed and what this computer offers:
// the version of a context of the driver's default kind, made only to be asked and then dropped.
std::string refuse_without_gl3(SDL_Window* window, std::string offered) {
    if (offered.empty()) {
        SDL_GL_ResetAttributes();
        if (SDL_GLContext probe = SDL_GL_CreateContext(window); probe != nullptr) {
            offered = current_gl_version().text;
            SDL_GL_DeleteContext(probe);
        }
        if (offered.empty()) offered = "no OpenGL at all (" + std::string(SDL_GetError()) + ")";
    }
    const std::string message =
        "Tarnwick needs OpenGL 3.0 or newer to draw its window.\n\nThis computer offers: " + offered +
        "\n\nUpdating the graphics driver, or turning on 3D acceleration in a virtual "
        "machine, usually brings it.";
    SDL_HideWindow(window);
    (void)SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kAppName, message.c_str(), nullptr);
    return "OpenGL 3.0 is needed; this computer offers " + offered;
}

// The scale of the display the window is on (or, before it exists, of the first display).
float scale_of_display(int display) {
    float hdpi = 0.0F;
    if (display < 0 || SDL_GetDisplayDPI(display, nullptr, &hdpi, nullptr) != 0) return 1.0F;
    return gui::scale_for_dpi(hdpi);
}

int scaled(int points, float scale) { return static_cast<int>(std::lround(static_cast<float>(points) * scale)); }

// A size in points as pixels at `scale`, no larger than the display's usable area: a laptop at
// 150 % may have fewer pixels than the window's points need.
void fit_to_display(int display, float scale, int& width, int& height) {
    width = scaled(width, scale);
    height = scaled(height, scale);
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(display, &usable) != 0 || usable.w <= 0 || usable.h <= 0) return;
    width = std::min(width, usable.w);
    height = std::min(height, usable.h);
}

// A window that just opened is measured while hidden, fits itself to its content over the next
// frames and is centred from the size of the frame before. If the loop slept in between, the
// screen (and what a user clicks) would keep a provisional layout until the next input.
class LayoutWatch {
  public:
    // After a frame: true when some window is still sizing itself or moved since the last frame.
    bool unsettled() {
        std::vector<Placement> now;
        bool sizing = false;
        for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->Active) continue;
            sizing = sizing || w->Appearing || w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0 ||
                     w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0;
            now.push_back({w->ID, w->Pos, w->Size});
        }
        const bool moved = now != last_;
        last_ = std::move(now);
        if (!(sizing || moved)) {
            run_ = 0;
            return false;
        }
        return ++run_ <= kMaxLayoutFrames;
    }

  private:
    struct Placement {
        ImGuiID id;
        ImVec2 pos;
        ImVec2 size;
        bool operator==(const Placement& o) const {
            return id == o.id && pos.x == o.pos.x && pos.y == o.pos.y && size.x == o.size.x && size.y == o.size.y;
        }
    };
    std::vector<Placement> last_;
    int run_ = 0;
};

// Owns SDL, the window, the GL context and the ImGui context with its two backends; tears down
// whatever was set up, in reverse order, however far open() got.
class Shell {
  public:
    Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell();

    Result<void, std::string> open(const gui::images::RgbaImage& icon);
    // Sleeps until an event arrives or `deadline` passes (none: until an event), then handles
    // every pending event. True when something arrived.
    bool wait_and_pump(std::optional<gui::Clock::time_point> deadline);
    // Handles pending events without waiting.
    bool pump_events();
    // Builds and draws one frame into the back buffer, without presenting it.
    app::FrameOutput render(app::App& app);
    void present() { SDL_GL_SwapWindow(window_); }
    SDL_Window* window() const { return window_; }
    bool close_requested() const { return close_requested_; }
    // Key or button events still held back for later frames: the loop must keep drawing until they
    // are in.
    bool input_waiting() const { return !deferred_.empty() || !deferred_buttons_.empty(); }
    // The input counters of app::test_hooks::FrameFacts.
    void count_input(app::test_hooks::FrameFacts& facts) const;

  private:
    void handle(const SDL_Event& event);
    // The scale of the display the window is on now; a change re-rasterises the fonts.
    void follow_display_scale();
    // The minimum size in points at the current scale, within the display's usable area.
    void set_minimum_size(int display);
    // ImGui's frame in points over the window's pixels (the SDL backend gave it pixels).
    void apply_display_scale();
    void handle_key(const SDL_Event& event);
    void handle_button(const SDL_Event& event);
    void release_deferred_keys();
    void release_deferred_buttons();
    GLuint upload(const gui::images::RgbaImage& image);
    void upload_images(const gui::images::RgbaImage& icon);

    bool sdl_ = false;
    SDL_Window* window_ = nullptr;
    SDL_GLContext gl_ = nullptr;
    bool imgui_ = false;
    bool sdl_backend_ = false;
    bool gl_backend_ = false;
    Uint32 wake_event_ = 0;
    bool close_requested_ = false;
    float scale_ = 1.0F;
    std::vector<GLuint> textures_;
    std::vector<SDL_Scancode> pressed_;        // keys pressed since the last frame
    std::vector<SDL_Event> deferred_;          // their releases, held back until after the next frame
    unsigned buttons_pressed_ = 0;             // mouse buttons pressed since the last frame, one bit each
    std::vector<SDL_Event> deferred_buttons_;  // button events held back behind a repeated press
    std::uint64_t button_releases_ = 0;
    std::uint64_t wheel_moves_ = 0;
    std::uint64_t key_presses_ = 0;
    std::uint64_t typed_characters_ = 0;
};

void Shell::count_input(app::test_hooks::FrameFacts& facts) const {
    facts.button_releases = button_releases_;
    facts.wheel_moves = wheel_moves_;
    facts.key_presses = key_presses_;
    facts.typed_characters = typed_characters_;
}

Shell::~Shell() {
    gui::set_wake({});
    if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    if (imgui_) ImGui::DestroyContext();
    if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (sdl_) SDL_Quit();
}

Result<void, std::string> Shell::open(const gui::images::RgbaImage& icon) {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return fail(sdl_failure("SDL_Init failed"));
    sdl_ = true;
    // SDL falls back to drivers that draw nowhere when no X11 or Wayland display answers.
    const char* driver = SDL_GetCurrentVideoDriver();
    for (const std::string_view stand_in : kNoDisplayDrivers) {
        if (driver == nullptr || stand_in == driver) {
            return fail("no display available (SDL video driver \"" + std::string(driver != nullptr ? driver : "") +
                        "\")");
        }
    }

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

    // Sizes in points, the window in pixels: the window opens on the first display.
    scale_ = scale_of_display(0);
    int width = kInitialWidth;
    int height = kInitialHeight;
    fit_to_display(0, scale_, width, height);
    constexpr Uint32 kWindowFlags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    window_ = SDL_CreateWindow(kAppName, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, kWindowFlags);
    if (window_ == nullptr) return fail(sdl_failure("SDL_CreateWindow failed"));
    set_minimum_size(0);
    if (SDL_Surface* surface =
            SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(icon.pixels.data()), icon.width, icon.height,
                                               32, icon.width * 4, SDL_PIXELFORMAT_RGBA32)) {
        SDL_SetWindowIcon(window_, surface);
        SDL_FreeSurface(surface);
    }

    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) return fail(refuse_without_gl3(window_, ""));
    if (SDL_GL_MakeCurrent(window_, gl_) != 0) return fail(sdl_failure("SDL_GL_MakeCurrent failed"));
    // A driver may hand out an older context than asked for rather than none.
    if (const GlVersion version = current_gl_version(); version.major < 3) {
        SDL_GL_DeleteContext(gl_);
        gl_ = nullptr;
        return fail(refuse_without_gl3(window_, version.text));
    }
    // Vsync is a preference: some drivers (Xvfb among them) refuse it, and the loop still works.
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    gui::install_wiping_allocator();
    gui::set_display_scale(scale_);
    ImGui::CreateContext();
    imgui_ = true;
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the window layout is persisted; otherwise imgui.ini lands in the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The toolkit's keyboard navigation: Tab between fields, arrows between widgets, Space presses
    // the focused one; so does Enter, fed in before each frame (gui/keyboard.h), except in a text
    // field, where it ends the editing and the screens' Enter rules hold.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();

    if (!ImGui_ImplSDL2_InitForOpenGL(window_, gl_)) return fail(std::string("ImGui SDL2 backend failed to start"));
    sdl_backend_ = true;
    gui::install_clipboard_mapping();
    if (!ImGui_ImplOpenGL3_Init(kGlslVersion)) return fail(std::string("ImGui OpenGL3 backend failed to start"));
    gl_backend_ = true;

    // Any thread wakes the loop through an event of our own; SDL_PushEvent is thread-safe.
    wake_event_ = SDL_RegisterEvents(1);
    if (wake_event_ != static_cast<Uint32>(-1)) {
        const Uint32 type = wake_event_;
        gui::set_wake([type] {
            SDL_Event e{};
            e.type = type;
            SDL_PushEvent(&e);
        });
    }
    upload_images(icon);
    return {};
}

GLuint Shell::upload(const gui::images::RgbaImage& image) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    textures_.push_back(id);
    return id;
}

void Shell::upload_images(const gui::images::RgbaImage& icon) {
    const auto as_texture = [](GLuint id) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)); };
    const gui::images::RgbaImage background = gui::images::background();
    gui::images::set_texture(gui::images::Texture::Background, as_texture(upload(background)),
                             ImVec2(static_cast<float>(background.width), static_cast<float>(background.height)));
    gui::images::set_texture(gui::images::Texture::Icon, as_texture(upload(icon)),
                             ImVec2(static_cast<float>(icon.width), static_cast<float>(icon.height)));
    const auto upload_as = [&](gui::images::Texture which, const gui::images::RgbaImage& image) {
        gui::images::set_texture(which, as_texture(upload(image)),
                                 ImVec2(static_cast<float>(image.width), static_cast<float>(image.height)));
    };
    upload_as(gui::images::Texture::MakerLogo, gui::images::maker_logo());
    upload_as(gui::images::Texture::MakerLogoSmall, gui::images::maker_logo_small());
}

// ImGui 1.86 polls key state once a frame, so a key pressed and released between two frames (a
// quick tap, or any synthetic input) would never be seen: a release of a key pressed since the
// last frame waits until after the next one. Modifiers come from the event itself, not from
// SDL's current state, which already reflects every queued release.
void Shell::handle_key(const SDL_Event& event) {
    const SDL_Scancode code = event.key.keysym.scancode;

    // Once one event waits, every later one waits behind it, so that their order (a modifier's
    // release after the key it modified) is kept.
    if (!deferred_.empty() ||
        (event.type == SDL_KEYUP && std::find(pressed_.begin(), pressed_.end(), code) != pressed_.end())) {
        deferred_.push_back(event);
        return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    ImGuiIO& io = ImGui::GetIO();
    const Uint16 mod = event.key.keysym.mod;
    io.KeyShift = (mod & KMOD_SHIFT) != 0;
    io.KeyCtrl = (mod & KMOD_CTRL) != 0;
    io.KeyAlt = (mod & KMOD_ALT) != 0;
    io.KeySuper = (mod & KMOD_GUI) != 0;
    if (event.type == SDL_KEYDOWN) {
        pressed_.push_back(code);
        ++key_presses_;
    }
}

void Shell::release_deferred_keys() {
    pressed_.clear();
    std::vector<SDL_Event> waiting;
    waiting.swap(deferred_);
    // A press among them is handled now and its own release waits for the frame after.
    for (const SDL_Event& e : waiting) handle_key(e);
}

// The same for the mouse buttons: ImGui 1.86 sees a press that came and went between two frames
// as one frame of the button held, so a second press before the next frame (a double click, when
// a frame is slow) would be lost. A press of a button already pressed since the last frame waits,
// with every button event after it, until a frame has shown that button up.
void Shell::handle_button(const SDL_Event& event) {
    const unsigned bit = 1U << (event.button.button & 31U);
    if (!deferred_buttons_.empty() || (event.type == SDL_MOUSEBUTTONDOWN && (buttons_pressed_ & bit) != 0)) {
        deferred_buttons_.push_back(event);
        return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_MOUSEBUTTONDOWN) buttons_pressed_ |= bit;
    if (event.type == SDL_MOUSEBUTTONUP) ++button_releases_;
}

void Shell::release_deferred_buttons() {
    // The frame just drawn showed these buttons held; a held-back press of one of them waits for
    // the frame after, which shows it up.
    const unsigned shown_held = std::exchange(buttons_pressed_, 0U);
    std::vector<SDL_Event> waiting;
    waiting.swap(deferred_buttons_);
    for (const SDL_Event& e : waiting) {
        const unsigned bit = 1U << (e.button.button & 31U);
        if (deferred_buttons_.empty() && !(e.type == SDL_MOUSEBUTTONDOWN && (shown_held & bit) != 0)) {
            handle_button(e);
        } else {
            deferred_buttons_.push_back(e);
        }
    }
}

void Shell::handle(const SDL_Event& event) {
    if (event.type == wake_event_) return;
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
        handle_key(event);
        return;
    }
    if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        handle_button(event);
        return;
    }
    if (event.type == SDL_TEXTINPUT) {
        // The backend would turn every character above U+FFFF into U+FFFD.
        gui::add_typed_text(event.text.text);
        const std::string_view typed(event.text.text);
        for (std::size_t i = 0; i < typed.size(); ++typed_characters_) {
            i += std::max<std::size_t>(1, utf8::sequence_length(typed, i));
        }
        secure_wipe(const_cast<char*>(event.text.text), sizeof(event.text.text));
        return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_MOUSEWHEEL) ++wheel_moves_;
    if (event.type == SDL_QUIT) close_requested_ = true;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
        event.window.windowID == SDL_GetWindowID(window_)) {
        close_requested_ = true;
    }
}

bool Shell::pump_events() {
    bool any = false;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        handle(event);
        any = true;
    }
    return any;
}

bool Shell::wait_and_pump(std::optional<gui::Clock::time_point> deadline) {
    SDL_Event event;
    int got = 0;
    if (!deadline) {
        got = SDL_WaitEvent(&event);
    } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - gui::Clock::now()).count();
        got = left <= 0 ? SDL_PollEvent(&event)
                        : SDL_WaitEventTimeout(&event, static_cast<int>(std::min<long long>(left, 1'000'000)));
    }
    if (got == 0) return false;
    handle(event);
    pump_events();
    return true;
}

app::FrameOutput Shell::render(app::App& app) {
    // A reset the watchdog asked for while the loop slept.
    gui::apply_requested_gui_memory_reset();
    follow_display_scale();
    ImGui_ImplOpenGL3_NewFrame();
    // After the backend's first NewFrame has made its font texture, so a rebuild replaces that one.
    if (gui::refresh_atlas(*ImGui::GetIO().Fonts)) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplSDL2_NewFrame();
    apply_display_scale();
    gui::feed_enter_activation();
    ImGui::NewFrame();
    gui::begin_frame_records();
    const app::FrameOutput out = app.update(app::FrameInput{std::exchange(close_requested_, false)});
    ImGui::Render();
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.1F, 0.1F, 0.1F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Between frames: the only moment ImGui's memory may be replaced.
    gui::apply_requested_gui_memory_reset();
    release_deferred_keys();
    release_deferred_buttons();
    return out;
}

}  // namespace

void Shell::follow_display_scale() {
    const float scale = scale_of_display(SDL_GetWindowDisplayIndex(window_));
    if (scale == scale_) return;
    // Windows resizes a per-monitor aware window itself when it crosses to a display of another
    // scale (SDL follows its suggested rectangle); the minimum follows here.
    scale_ = scale;
    set_minimum_size(SDL_GetWindowDisplayIndex(window_));
    gui::set_display_scale(scale_);
}

void Shell::set_minimum_size(int display) {
    int width = kMinimumWidth;
    int height = kMinimumHeight;
    fit_to_display(display, scale_, width, height);
    SDL_SetWindowMinimumSize(window_, width, height);
}

void Shell::apply_display_scale() {
    if (scale_ == 1.0F) return;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(io.DisplaySize.x / scale_, io.DisplaySize.y / scale_);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale_, io.DisplayFramebufferScale.y * scale_);
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        io.MousePos = ImVec2(io.MousePos.x / scale_, io.MousePos.y / scale_);
}

Result<void, std::string> run(const gui::images::RgbaImage& icon, const Creator& create) {
    Shell shell;
    if (auto opened = shell.open(icon); !opened.has_value()) return opened;
    std::unique_ptr<app::App> app = create(shell.window());

    const app::test_hooks::Shell hook_shell{shell.window(), [&shell] { shell.pump_events(); },
                                            [&shell, &app] { (void)shell.render(*app); },
                                            [&shell] { shell.present(); }};
    if (auto taken = app::test_hooks::take_over(hook_shell)) return std::move(*taken);

    app::test_hooks::FrameFacts facts;
    LayoutWatch layout;
    int frames_owed = 1;
    for (;;) {
        const std::optional<gui::Clock::time_point> deadline = gui::take_repaint_deadline();
        if (frames_owed > 0) {
            if (shell.pump_events()) frames_owed = kFramesAfterInput;
        } else if (shell.wait_and_pump(deadline)) {
            frames_owed = kFramesAfterInput;
        }
        if (frames_owed > 0) --frames_owed;
        // A job that ends while this frame runs may leave the frame idle at its end although the
        // frame saw the job's state before it ended: a frame is idle only if no job ran at its
        // start either (then it saw every result, and counts whatever it started).
        const std::size_t jobs_at_start = state::running_jobs();
        const app::FrameOutput out = shell.render(*app);
        shell.present();
        if (shell.input_waiting() || layout.unsettled()) frames_owed = std::max(frames_owed, 1);
        ++facts.frame;
        shell.count_input(facts);
        facts.settled = frames_owed == 0 && !shell.input_waiting();
        facts.jobs = std::max(jobs_at_start, state::running_jobs());
        app::test_hooks::after_frame(facts);
        if (out.close_window || gui::close_requested()) break;
    }
    app->on_exit();
    return {};
}

}  // namespace tarnwick::app::shell
