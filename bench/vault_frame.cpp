// CPU time of headless frames of the unlocked vault screen, 10,000 and 100,000 entries in 100
// folders:
//   - the whole tree expanded (View > Expand All) and no search typed: at most 1 ms at 100,000;
//     the first frame after an edit, which makes the rows again, is reported beside it;
//   - a wheel scroll through the expanded tree, a notch a frame: at most 1 ms a frame at 100,000;
//   - a search typed and left as it is: at most 0.5 ms at 10,000 and 2 ms at 100,000, growing at
//     most 11x;
//   - a keystroke in the search (a character typed on, one deleted, one replaced), the frame
//     that shows its matches: at most 2 ms at 100,000. The first character typed after an edit,
//     which indexes the vault for the search, is reported beside them.
// Every figure is the median of rounds of frames, each round averaged, with its range. Runs
// against temporary home folders.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "hardening.h"
#include "random.h"
#include "ui_bench.h"
#include "vault.h"

namespace {

using tarnwick::app::App;
namespace bench = tarnwick::bench;
namespace state = tarnwick::state;
namespace vault = tarnwick::vault;
using bench::frame;
using bench::thread_cpu_seconds;

constexpr int kRounds = 7;
constexpr int kFramesPerRound = 30;

vault::Vault make_vault(int entries, int folders, const tarnwick::hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create("c29tZXNhbHRzb21lc2FsdA", std::nullopt);
    const auto entry_key = v.entry_key(master);
    for (int f = 0; f < folders; ++f) {
        vault::Folder folder = vault::Folder::create("Folder " + std::to_string(f));
        for (int e = 0; e < entries / folders; ++e) {
            const std::string n = std::to_string(f * (entries / folders) + e);
            folder.entries.push_back(
                vault::PasswordEntry::create("Entry " + n, "user" + n + "@example.org", tarnwick::SecretString("pw", 2),
                                             "https://example.org/" + n, std::nullopt, *entry_key));
        }
        v.root.subfolders.push_back(std::move(folder));
    }
    return v;
}

void unlock(App& app, int entries) {
    auto key = tarnwick::hardening::locked_key_from_bytes(std::array<unsigned char, 32>{});
    auto session = std::make_unique<state::VaultSession>(make_vault(entries, 100, *key), key);
    std::lock_guard lock(app.state->mutex);
    app.state->state = state::Unlocked{std::move(session)};
}

void set_search(App& app, std::string_view text) {
    app.search_text.clear();
    app.search_text.append(text);
}

// The median over rounds of the CPU time per frame, `before` running untimed ahead of each frame.
bench::Stats per_frame(App& app, const std::function<void()>& before = {}) {
    for (int i = 0; i < 5; ++i) {
        if (before) before();
        frame(app);
    }
    std::vector<double> rounds;
    for (int round = 0; round < kRounds; ++round) {
        double spent = 0;
        for (int i = 0; i < kFramesPerRound; ++i) {
            if (before) before();
            const double start = thread_cpu_seconds();
            frame(app);
            spent += thread_cpu_seconds() - start;
        }
        rounds.push_back(spent / kFramesPerRound);
    }
    return bench::stats_of(std::move(rounds));
}

// The tree panel's window, found by its name once a frame has drawn it.
ImGuiWindow* tree_window() {
    for (ImGuiWindow* w : GImGui->Windows) {
        if (std::string_view(w->Name).find("twk_tree_panel") != std::string_view::npos) return w;
    }
    return nullptr;
}

struct Figures {
    bench::Stats expanded;
    bench::Stats edited;
    bench::Stats scroll;
    bench::Stats searched;
    bench::Stats typed;
    bench::Stats deleted;
    bench::Stats replaced;
    bench::Stats first_character;
};

Figures measure(App& app, int entries) {
    Figures f;
    unlock(app, entries);
    set_search(app, "");
    app.tree_expansion = true;
    frame(app);
    f.expanded = per_frame(app);

    // The first frame after an edit: the rows are made again from the vault.
    std::vector<double> edited;
    for (int round = 0; round < bench::kMinRounds + 1; ++round) {
        {
            std::lock_guard lock(app.state->mutex);
            ++std::get<state::Unlocked>(app.state->state).session->vault.serial_number;
        }
        const double start = thread_cpu_seconds();
        frame(app);
        if (round > 0) edited.push_back(thread_cpu_seconds() - start);
    }
    f.edited = bench::stats_of(std::move(edited));

    ImGuiWindow* tree = tree_window();
    if (tree != nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        const ImVec2 centre = tree->Rect().GetCenter();
        // From the top, a notch of the wheel down each frame: ImGui scrolls five lines a notch.
        tree->Scroll.y = 0;
        f.scroll = per_frame(app, [&io, centre] {
            io.MousePos = centre;
            io.MouseWheel = -1;
        });
        io.MouseWheel = 0;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame(app);
    }

    set_search(app, "entry 5");
    f.searched = per_frame(app);

    // Each frame shows one more character or one less, alternately; then, alternately, the last
    // character replaced by another, which neither query holds, so the whole index is searched.
    const auto keystrokes = [&app](std::string_view a, std::string_view b, bench::Stats& to_a, bench::Stats& to_b) {
        bool at_a = false;
        const auto keystroke = [&] {
            at_a = !at_a;
            set_search(app, at_a ? a : b);
        };
        for (int i = 0; i < 4; ++i) {
            keystroke();
            frame(app);
        }
        std::vector<double> first, second;
        for (int round = 0; round < kRounds; ++round) {
            double spent[2] = {0, 0};
            for (int i = 0; i < kFramesPerRound; ++i) {
                keystroke();
                const double start = thread_cpu_seconds();
                frame(app);
                spent[at_a ? 0 : 1] += thread_cpu_seconds() - start;
            }
            first.push_back(spent[0] / (kFramesPerRound / 2));
            second.push_back(spent[1] / (kFramesPerRound / 2));
        }
        to_a = bench::stats_of(std::move(first));
        to_b = bench::stats_of(std::move(second));
    };
    keystrokes("entry 55", "entry 5", f.typed, f.deleted);
    bench::Stats replaced_back;
    keystrokes("entry 6", "entry 5", f.replaced, replaced_back);

    // The first character after an empty search: the vault is indexed for the search anew when
    // it changed, so every round edits it first (as a user's change does).
    std::vector<double> first;
    for (int round = 0; round < bench::kMinRounds + 1; ++round) {
        set_search(app, "");
        {
            std::lock_guard lock(app.state->mutex);
            ++std::get<state::Unlocked>(app.state->state).session->vault.serial_number;
        }
        frame(app);
        set_search(app, "e");
        const double start = thread_cpu_seconds();
        frame(app);
        if (round > 0) first.push_back(thread_cpu_seconds() - start);
    }
    f.first_character = bench::stats_of(std::move(first));
    set_search(app, "");
    return f;
}

bool report(const char* name, const bench::Stats& s, double limit) {
    const bool ok = s.median <= limit;
    std::printf("%-58s %s CPU per frame, limit %g ms %s\n", name, bench::ms_text(s).c_str(), limit * 1e3,
                ok ? "ok" : "OVER");
    return ok;
}

void report_only(const char* name, const bench::Stats& s) {
    std::printf("%-58s %s CPU per frame, reported only\n", name, bench::ms_text(s).c_str());
}

}  // namespace

int main() {
    const bench::HeadlessUi ui(ImVec2(1280, 800));
    if (!ui.ok()) return 2;
    auto app = App::create();
    app->watchdog_started = true;
    const Figures small = measure(*app, 10000);
    const Figures large = measure(*app, 100000);
    bool ok = true;
    report_only("expanded, no search, 10,000 entries", small.expanded);
    ok = report("expanded, no search, 100,000 entries", large.expanded, 1e-3) && ok;
    report_only("expanded, first frame after an edit, 10,000 entries", small.edited);
    report_only("expanded, first frame after an edit, 100,000 entries", large.edited);
    report_only("wheel scroll through the expanded tree, 10,000 entries", small.scroll);
    ok = report("wheel scroll through the expanded tree, 100,000 entries", large.scroll, 1e-3) && ok;
    ok = report("search typed, 10,000 entries", small.searched, 0.5e-3) && ok;
    ok = report("search typed, 100,000 entries", large.searched, 2e-3) && ok;
    ok = bench::report_growth("search typed", small.searched, large.searched) && ok;
    report_only("keystroke, a character typed on, 10,000 entries", small.typed);
    report_only("keystroke, a character deleted, 10,000 entries", small.deleted);
    ok = report("keystroke, a character typed on, 100,000 entries", large.typed, 2e-3) && ok;
    ok = report("keystroke, a character deleted, 100,000 entries", large.deleted, 2e-3) && ok;
    report_only("keystroke, a character replaced, 10,000 entries", small.replaced);
    ok = report("keystroke, a character replaced, 100,000 entries", large.replaced, 2e-3) && ok;
    report_only("first character after an edit (indexes), 10,000 entries", small.first_character);
    report_only("first character after an edit (indexes), 100,000 entries", large.first_character);
    app.reset();
    return ok ? 0 : 1;
}
