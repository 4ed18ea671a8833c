// CPU time of one headless frame of the unlocked vault screen: 10,000 entries in 100 folders
// (target under 4 ms) and 100,000 entries in 100 folders (target under 40 ms), with the tree
// expanded and a search typed. Runs against temporary home folders.
#include <cstdio>
#include <string>

#include "app.h"
#include "ui_bench.h"
#include "hardening.h"
#include "random.h"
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
            folder.entries.push_back(vault::PasswordEntry::create("Entry " + n, "user" + n + "@example.org",
                                                                  tarnwick::SecretString("pw", 2),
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
    double best = 1e9;
    const int frames = entries > 10000 ? 5 : 30;
    for (int round = 0; round < 3; ++round) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < frames; ++i) frame(app);
        best = std::min(best, (thread_cpu_seconds() - start) / frames);
    }
    return best;
}

}  // namespace

int main() {
    const tarnwick::bench::HeadlessUi ui(ImVec2(1280, 800));
    if (!ui.ok()) return 2;
    auto app = App::create();
    app->watchdog_started = true;
    bool ok = true;
    for (const auto& [entries, limit] : {std::pair{10000, 4e-3}, std::pair{100000, 40e-3}}) {
        const double t = per_frame(*app, entries);
        const bool within = t < limit;
        ok = ok && within;
        std::printf("vault screen, %6d entries in 100 folders  %8.3f ms CPU per frame (limit %.0f ms) %s\n", entries,
                    t * 1e3, limit * 1e3, within ? "ok" : "OVER");
    }
    app.reset();
    return ok ? 0 : 1;
}
