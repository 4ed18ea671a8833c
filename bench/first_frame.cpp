// The program's first frame, headless, in a fresh process per run (this program again as a
// child): from the start of the process to the end of its first frame, with a 100,000-entry
// vault in the data directory (the start screen decides on the unlock screen) and with none (the
// welcome screen). Target: the vault adds at most 0.1 s. The two cases are run in turns, five
// rounds, and each figure is the median with its range. Runs in temporary folders that are removed
// afterwards.
#include <imgui.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "core/paths.h"
#include "gui/glyphs.h"
#include "gui/memory.h"
#include "hardening.h"
#include "random.h"
#include "sample_vault.h"
#include "storage/kdf.h"
#include "storage/save.h"
#include "ui_bench.h"
#include "vault.h"

using namespace tarnwick;

namespace {

constexpr const char* kChildFlag = "--first-frame";
constexpr double kLimitSeconds = 0.1;

// The child: the program's headless set-up (the GUI allocator, an ImGui context, the atlas built),
// the App, one frame. Prints the monotonic clock at the end of the frame and the process's CPU
// seconds by then.
int first_frame_child() {
    gui::install_wiping_allocator();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0F / 60.0F;
    (void)gui::refresh_atlas(*io.Fonts);
    auto app = app::App::create();
    app->watchdog_started = true;
    bench::frame(*app);
    const double end = bench::monotonic_seconds();
    const double cpu = bench::process_cpu_seconds();
    std::printf("%.9f %.9f\n", end, cpu);
    std::fflush(stdout);
    // The rest is not measured: the process ends without tearing the App down.
    std::_Exit(0);
}

struct Runs {
    std::vector<double> wall, cpu;
};

void run(const std::filesystem::path& root, const std::filesystem::path& data_home, Runs& out) {
    const double start = bench::monotonic_seconds();
    const auto text = bench::run_child({kChildFlag}, {},
                                       {{"HOME", (root / "home").string()},
                                        {"XDG_CONFIG_HOME", (root / "config").string()},
                                        {"XDG_DATA_HOME", data_home.string()}});
    double end = 0;
    double cpu = 0;
    if (!text.has_value() || std::sscanf(text->c_str(), "%lf %lf", &end, &cpu) != 2) {
        std::printf("the first frame failed\n");
        std::exit(2);
    }
    out.wall.push_back(end - start);
    out.cpu.push_back(cpu);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == kChildFlag) return first_frame_child();

    char tmpl[] = "/tmp/tarnwick-bench-first-frame.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    const std::filesystem::path root(tmpl);
    const std::filesystem::path with_vault = root / "with-vault";
    const std::filesystem::path without = root / "without";
    for (const auto& dir : {root / "home", root / "config", with_vault, without})
        std::filesystem::create_directories(dir);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", with_vault.c_str(), 1);
    ::unsetenv(core::kPortableDirEnv);
    {
        hardening::KeyBytes raw;
        random::fill(raw);
        const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
        storage::remember_session_kdf(storage::KdfParams::recommended());
        if (!storage::save_vault_envelope(bench::sample_vault(100'000, *master), *master).has_value()) {
            std::printf("the vault could not be saved\n");
            return 2;
        }
    }
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(core::local_vault_path(), ec);

    Runs vault_runs, empty_runs;
    // One untimed run of each first: the program's own files come into the page cache.
    Runs warm_up;
    run(root, with_vault, warm_up);
    run(root, without, warm_up);
    for (int round = 0; round < bench::kMinRounds; ++round) {
        run(root, with_vault, vault_runs);
        run(root, without, empty_runs);
    }
    std::filesystem::remove_all(root, ec);

    const bench::Stats with = bench::stats_of(vault_runs.wall);
    const bench::Stats none = bench::stats_of(empty_runs.wall);
    std::printf("local_vault.enc: %ju bytes with 100,000 entries\n", bytes);
    std::printf("%-46s %s; CPU %.3f ms\n", "first frame, no vault", bench::ms_text(none).c_str(),
                bench::stats_of(empty_runs.cpu).median * 1e3);
    std::printf("%-46s %s; CPU %.3f ms\n", "first frame, 100,000-entry vault", bench::ms_text(with).c_str(),
                bench::stats_of(vault_runs.cpu).median * 1e3);
    const double added = with.median - none.median;
    const bool ok = added <= kLimitSeconds;
    std::printf("%-46s %9.3f ms (difference of the medians), limit %g ms %s\n", "added by the vault", added * 1e3,
                kLimitSeconds * 1e3, ok ? "ok" : "OVER");
    return ok ? 0 : 1;
}
