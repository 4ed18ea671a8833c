// CPU time of one headless frame of the unlocked vault screen with the tree expanded and a search
// typed: 10,000 entries in 100 folders (target under 0.5 ms) and 100,000 entries in 100 folders
// (target under 2 ms, growing at most 11x). The median of several rounds of frames, each round
// averaged. Runs against temporary home folders.
#include <cstdio>
#include <string>
#include <vector>

#include "app.h"
#include "bench_util.h"
#include "hardening.h"
#include "random.h"
#include "ui_bench.h"
#include "vault.h"

namespace {

using tarnwick::app::App;
namespace state = tarnwick::state;
namespace vault = tarnwick::vault;
using tarnwick::bench::frame;
using tarnwick::bench::thread_cpu_seconds;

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

double per_frame(App& app, int entries) {
    auto key = tarnwick::hardening::locked_key_from_bytes(std::array<unsigned char, 32>{});
    {
        auto session = std::make_unique<state::VaultSession>(make_vault(entries, 100, *key), key);
        std::lock_guard lock(app.state->mutex);
        app.state->state = state::Unlocked{std::move(session)};
    }
    app.search_text.clear();
    app.search_text.append("entry 5");
    app.tree_expansion = true;
    for (int i = 0; i < 5; ++i) frame(app);
    const int frames = 30;
    std::vector<double> rounds;
    for (int round = 0; round < 7; ++round) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < frames; ++i) frame(app);
        rounds.push_back((thread_cpu_seconds() - start) / frames);
    }
    return tarnwick::bench::median_of(std::move(rounds));
}

}  // namespace

int main() {
    const tarnwick::bench::HeadlessUi ui(ImVec2(1280, 800));
    if (!ui.ok()) return 2;
    auto app = App::create();
    app->watchdog_started = true;
    bool ok = true;
    std::vector<double> figures;
    for (const auto& [entries, limit] : {std::pair{10000, 0.5e-3}, std::pair{100000, 2e-3}}) {
        const double t = per_frame(*app, entries);
        figures.push_back(t);
        const bool within = t <= limit;
        ok = ok && within;
        std::printf("vault screen, %6d entries in 100 folders  %8.3f ms CPU per frame (median, limit %g ms) %s\n",
                    entries, t * 1e3, limit * 1e3, within ? "ok" : "OVER");
    }
    ok = tarnwick::bench::report_growth("vault screen frame", figures[0], figures[1]) && ok;
    app.reset();
    return ok ? 0 : 1;
}
