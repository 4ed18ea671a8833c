// CPU time of one headless frame of the shell on its screens without a vault: the busy screen
// and the start screens. Target: under 1 ms per frame. Runs against temporary home folders.
#include <cstdio>

#include "app.h"
#include "ui_bench.h"

namespace {

using tarnwick::app::App;
using tarnwick::bench::frame;
using tarnwick::bench::thread_cpu_seconds;
namespace state = tarnwick::state;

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
    const tarnwick::bench::HeadlessUi ui(ImVec2(640, 600));
    if (!ui.ok()) return 2;
    auto app = App::create();
    app->watchdog_started = true;  // nothing to lock here
    struct Screen {
        const char* name;
        state::AppState (*make)();
    };
    const Screen screens[] = {
        {"busy screen",
         [] {
             return state::AppState(state::Busy{"Decrypting...", false});
         }},
        {"busy screen, closing",
         [] {
             return state::AppState(state::Busy{"Encrypting and Uploading...", true});
         }},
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
    return ok ? 0 : 1;
}
