// CPU time of one headless frame of the shell on its screens without a vault: the busy screen
// and the start screens. Target: under 1 ms per frame. Runs against temporary home folders.
#include <imgui.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app.h"
#include "gui/registry.h"

namespace {

using tarnwick::app::App;
namespace state = tarnwick::state;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void frame(App& app) {
    ImGui::NewFrame();
    tarnwick::gui::begin_frame_records();
    (void)app.update({});
    ImGui::Render();
}

// Best of several rounds of the mean CPU time per frame.
double per_frame(App& app, state::AppState (*make)()) {
    {
        std::lock_guard lock(app.state->mutex);
        app.state->state = make();
    }
    for (int i = 0; i < 10; ++i) frame(app);
    double best = 1e9;
    constexpr int kFrames = 500;
    for (int round = 0; round < 5; ++round) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < kFrames; ++i) frame(app);
        best = std::min(best, (thread_cpu_seconds() - start) / kFrames);
    }
    return best;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/tarnwick-bench-ui.XXXXXX";
    const char* root = mkdtemp(pattern);
    if (root == nullptr) return 2;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
        const std::string dir = std::string(root) + "/" + name;
        std::filesystem::create_directories(dir);
        setenv(name, dir.c_str(), 1);
    }

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 600);
    io.DeltaTime = 1.0F / 60.0F;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    auto app = App::create();
    app->watchdog_started = true;  // nothing to lock here
    struct Screen {
        const char* name;
        state::AppState (*make)();
    };
    const Screen screens[] = {
        {"busy screen", [] { return state::AppState(state::Busy{"Decrypting...", false}); }},
        {"busy screen, closing", [] { return state::AppState(state::Busy{"Encrypting and Uploading...", true}); }},
        {"start decision", [] { return state::AppState(state::Starting{}); }},
        {"welcome", [] { return state::AppState(state::Welcome{}); }},
        {"vault unlock", [] { return state::AppState(state::UnlockVault{}); }},
        {"create vault", [] { return state::AppState(state::CreateVault{}); }},
        {"error", [] { return state::AppState(state::Error{"Failed to read local offline vault"}); }},
    };
    constexpr double kLimit = 1e-3;
    bool ok = true;
    for (const Screen& s : screens) {
        const double t = per_frame(*app, s.make);
        const bool within = t < kLimit;
        ok = ok && within;
        std::printf("%-40s %8.1f us CPU per frame (limit %.0f us) %s\n", s.name, t * 1e6, kLimit * 1e6,
                    within ? "ok" : "OVER");
    }
    app.reset();
    ImGui::DestroyContext();
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
}
