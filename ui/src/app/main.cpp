// Program entry: hardens the process, settles portable mode, trims the audit log, removes what
// killed writes left behind and hands the window icon and the application creator to the window
// shell (shell.h), which opens the window and runs the frames.
// SDL.h brings SDL_main.h: on Windows main becomes SDL_main, which SDL2main's WinMain calls.
#include <SDL.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/shell.h"
#include "app/startup.h"
#include "app/test_hooks.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "core/portable.h"
#include "gui/fonts.h"
#include "gui/glyphs.h"
#include "gui/images.h"
#include "gui/theme.h"
#include "hardening.h"
#include "log.h"
#include "result.h"
#include "storage/wipe.h"

namespace tarnwick::app::main {
namespace {

constexpr std::size_t kAuditLinesKept = 2000;

// Warnings and errors go to standard error, one line each; the messages carry their own
// "[Tarnwick UI] " or "[Tarnwick Fonts] " prefix and never a secret.
void install_diagnostics() {
    log::set_sink([](const log::Record& r) {
        if (r.level != log::Level::Warn && r.level != log::Level::Error) return;
        std::fprintf(stderr, "%.*s\n", static_cast<int>(r.message.size()), r.message.data());
    });
}

// Once the window and the ImGui context exist: the fonts, the App, the screen-capture setting on
// the window, the theme.
std::unique_ptr<app::App> create_app(SDL_Window* window) {
    // Before the first frame: the OpenGL backend uploads the atlas when that frame starts. The
    // system fonts merge into the program's fonts, which the first refresh adds.
    (void)gui::refresh_atlas(*ImGui::GetIO().Fonts);
    gui::fonts::load_system_fonts();
    (void)gui::refresh_atlas(*ImGui::GetIO().Fonts);
    std::unique_ptr<app::App> app = app::App::create();
    hardening::set_screen_capture_protection(app->config.prevent_screen_capture);
    app::attach_native_window(window);
    gui::theme::apply();
    return app;
}

Result<void, std::string> run() {
    install_diagnostics();
    app::test_hooks::at_start();
    // Start-up, before any window or thread: the portable choice fixes the data directory that
    // every later step (the audit log first) reads.
    core::set_startup_data_dir(core::startup_portable_dir());
    core::trim_audit_log(core::audit_log_path(), kAuditLinesKept);
    storage::remove_orphaned_temp_files();
    return app::shell::run(gui::images::window_icon(), create_app);
}

}  // namespace
}  // namespace tarnwick::app::main

// SDL2main (Windows) calls this with the C arguments; the program reads none.
int main(int /*argc*/, char* /*argv*/[]) {
    tarnwick::hardening::harden_process();
    tarnwick::app::ignore_broken_pipes();

    const auto result = tarnwick::app::main::run();
    if (!result.has_value()) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
