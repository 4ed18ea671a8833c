// CPU time of one headless frame of the shell on its screens without a vault: the busy screen
// and the start screens. Target: under 1 ms per frame. Runs against temporary home folders.
#include <cstdio>
#include <utility>
#include <vector>

#include "app/app.h"
#include "ui_bench.h"

namespace {

using tarnwick::app::App;
using tarnwick::bench::frame;
using tarnwick::bench::thread_cpu_seconds;
namespace state = tarnwick::state;

// The median over rounds of the mean CPU time per frame, with the range of the rounds.
tarnwick::bench::Stats per_frame(App& app, state::AppState (*make)()) {
    {
        std::lock_guard lock(app.state->mutex);
        app.state->state = make();
    }
    for (int i = 0; i < 10; ++i) frame(app);
    constexpr int kFrames = 500;
    std::vector<double> rounds;
    for (int round = 0; round < tarnwick::bench::kMinRounds; ++round) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < kFrames; ++i) frame(app);
        rounds.push_back((thread_cpu_seconds() - start) / kFrames);
    }
    return tarnwick::bench::stats_of(std::move(rounds));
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
        const tarnwick::bench::Stats t = per_frame(*app, s.make);
        const bool within = t.median < kLimit;
        ok = ok && within;
        std::printf("%-40s %s CPU per frame (limit %.0f us) %s\n", s.name,
                    tarnwick::bench::ms_text(t, "us", 1e6).c_str(), kLimit * 1e6, within ? "ok" : "OVER");
    }
    app.reset();
    return ok ? 0 : 1;
}
