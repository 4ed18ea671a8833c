// The vault payload and tree at scale: parsing and serialising 10,000 entries in 100 folders
// (target under 20 ms of thread CPU time together, wall time beside it), the same for 100,000
// entries (growing at most 11x), and each tree operation on the 100,000-entry vault. Every figure
// is a median.
#include "vault.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "hardening.h"
#include "json.h"
#include "random.h"
#include "storage/vault_payload.h"

using namespace tarnwick;

namespace {

// `folders` folders of 100 entries each: ten subfolders under each top-level folder, so the big
// vault has depth as well as breadth.
vault::Vault make_vault(std::size_t folders, const hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create("AAECAwQFBgcICQoLDA0ODw", std::string_view("someone@example.com"));
    const auto key = v.entry_key(master);
    // At most 100 folders sit at the top; beyond that they move a level down. 100 gives `top` =
    // 100 and `per_top` = 1, 1000 gives 100 and 10. `folders` must be at least 1, since `top` is
    // the divisor, and above 100 a multiple of 100, or the division drops the rest: 250 would
    // build 200.
    const std::size_t top = folders >= 100 ? 100 : folders;
    const std::size_t per_top = folders / top;
    // Runs on across all folders, where `e` starts again in each, so no two entries share a title,
    // user or address.
    std::size_t n = 0;
    for (std::size_t t = 0; t < top; ++t) {
        vault::Folder group = vault::Folder::create("Group " + std::to_string(t));
        for (std::size_t s = 0; s < per_top; ++s) {
            vault::Folder leaf = vault::Folder::create("Folder " + std::to_string(s));
            for (std::size_t e = 0; e < 100; ++e, ++n) {
                const std::string tag = std::to_string(n);
                std::optional<std::string_view> notes;
                const std::string note_text = "Recovery codes kept offline; rotated for entry " + tag;
                // `notes` only views `note_text`, so the text needs a variable of its own that
                // outlives the create call below. Entries 0, 3, 6 and so on carry notes, 3,334 of
                // the first 10,000.
                if (n % 3 == 0) notes = note_text;
                leaf.entries.push_back(vault::PasswordEntry::create(
                    "Site " + tag, "user" + tag + "@example.com", secret_string("pw-" + tag + "-Xq7!vLm2"),
                    std::string_view("https://site" + tag + ".example.com/login"), notes, *key));
            }
            // A lone leaf takes the group's place instead of going under it, so with 100 folders
            // the entries sit directly in the top-level folders, which then have no subfolders.
            if (per_top == 1)
                group = std::move(leaf);
            else
                group.subfolders.push_back(std::move(leaf));
        }
        v.root.subfolders.push_back(std::move(group));
    }
    return v;
}

// One parse of the payload and one serialisation of the result.
void round_trip(const SecretBytes& payload) {
    auto parsed = storage::parse_vault(payload.span());
    // Aborts because the function hands back no result: a failed parse that merely returned would
    // be timed as a very quick one.
    if (!parsed.has_value()) std::abort();
    auto again = parsed->to_json();
    // Comparing lengths is a cheap check, within the timed work, that nothing was dropped or
    // added; it does not compare the bytes.
    if (!again.has_value() || again->size() != payload.size()) std::abort();
}

// Where the round trip's time goes, the median of `rounds` per phase; printed to guide tuning.
void print_phases(const SecretBytes& payload, int rounds) {
    std::vector<double> check, record, write, release;
    const std::string_view text = payload.view();
    for (int i = 0; i < rounds; ++i) {
        // Wall time, unlike the thread CPU time that the 20 ms limit applies to, so the phases
        // need not add up to that figure.
        auto t0 = std::chrono::steady_clock::now();
        auto reader = json::PullReader::open(text);
        if (!reader.has_value()) std::abort();
        auto t1 = std::chrono::steady_clock::now();
        // Held in an optional so that `reset()` below can destroy the vault between two clock
        // readings. The read result is dereferenced unchecked, so the payload must be one that
        // parses.
        std::optional<vault::Vault> v(std::in_place, *vault::Vault::read_from(*reader));
        auto t2 = std::chrono::steady_clock::now();
        // `again` lives to the end of the iteration, so freeing the written text counts in no
        // phase.
        auto again = v->to_json();
        auto t3 = std::chrono::steady_clock::now();
        v.reset();
        auto t4 = std::chrono::steady_clock::now();
        auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        check.push_back(seconds(t0, t1));
        record.push_back(seconds(t1, t2));
        write.push_back(seconds(t2, t3));
        release.push_back(seconds(t3, t4));
    }
    const auto ms = [](std::vector<double> s) { return bench::stats_of(std::move(s)).median * 1e3; };
    std::printf("  phases (medians): JSON check %.3f ms, records %.3f ms, write %.3f ms, vault release %.3f ms\n",
                ms(check), ms(record), ms(write), ms(release));
}

}  // namespace

// Exits with 0 when every limit holds, 1 when one is exceeded, and 2 when a vault cannot be
// serialised or a tree operation fails.
int main() {
    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
    bool ok = true;

    // 100 x 1 x 100 = 10,000 entries here, and 100 x 10 x 100 = 100,000 in the large vault.
    const vault::Vault small = make_vault(100, *master);
    const vault::Vault large = make_vault(1000, *master);
    auto small_json = small.to_json();
    auto large_json = large.to_json();
    if (!small_json.has_value() || !large_json.has_value()) return 2;

    const bench::Growth t = bench::measure_growth(
        7, 5, [&] { round_trip(*small_json); }, {}, [&] { round_trip(*large_json); }, {});
    std::printf("payload JSON: %zu bytes with 10,000 entries, %zu bytes with 100,000\n", small_json->size(),
                large_json->size());
    // The report stands left of `&& ok` so that it still runs and prints after an earlier limit
    // was missed.
    ok = bench::report_cpu_time("parse+serialise 10,000 entries", t.small, t.small_wall, 0.020) && ok;
    // Has no limit of its own and leaves `ok` alone; the growth check below judges the large vault
    // against the small one.
    bench::report_cpu_only("parse+serialise 100,000 entries", t.large, t.large_wall);
    ok = bench::report_growth("parse+serialise", t) && ok;
    print_phases(*small_json, 15);

    // Tree operations on the large vault. Each works on a fresh copy's last folder and entry, the
    // far end of every search. Generous cap: a search walks all 100,000 entries at most.
    const std::string last_group(large.root.subfolders.back().id.view());
    // Needs the two-level shape: this is "Folder 9" in "Group 99". The small vault's top-level
    // folders have no subfolders to take `back()` of.
    const std::string last_leaf(large.root.subfolders.back().subfolders.back().id.view());
    const std::string first_leaf(large.root.subfolders.front().subfolders.front().id.view());
    // Entry 99,999, a multiple of 3, so it was created with notes as well as an address.
    const std::string last_entry = large.root.subfolders.back().subfolders.back().entries.back().id;
    const std::string_view password = "correct horse battery staple";
    const auto pw = std::span(reinterpret_cast<const unsigned char*>(password.data()), password.size());
    constexpr double kOpLimit = 0.025;

    struct Op {
        const char* name;
        // Returns whether the operation succeeded; it may change the vault it is given.
        std::function<bool(vault::Vault&)> run;
    };
    // The order does not matter, as no operation sees another's changes: `delete_folder` can
    // remove the group that holds `last_leaf` and `last_entry`, and later operations still find
    // both.
    const Op ops[] = {
        {"add_folder", [&](vault::Vault& v) { return v.add_folder(last_leaf, "New").has_value(); }},
        {"rename_folder", [&](vault::Vault& v) { return v.rename_folder(last_leaf, "Renamed").has_value(); }},
        {"move_folder", [&](vault::Vault& v) { return v.move_folder(last_leaf, first_leaf).has_value(); }},
        {"delete_folder", [&](vault::Vault& v) { return v.delete_folder(last_group).has_value(); }},
        {"add_entry",
         [&](vault::Vault& v) {
             return v.add_entry(last_leaf, "t", "u", pw, std::nullopt, std::nullopt, *master).has_value();
         }},
        {"update_entry",
         [&](vault::Vault& v) {
             return v
                 .update_entry(last_entry, std::string_view("t"), std::nullopt, pw, vault::FieldEdit::leave(),
                               vault::FieldEdit::clear(), *master)
                 .has_value();
         }},
        {"move_entry", [&](vault::Vault& v) { return v.move_entry(last_entry, first_leaf).has_value(); }},
        {"delete_entry", [&](vault::Vault& v) { return v.delete_entry(last_entry).has_value(); }},
        {"check_nesting_depth", [&](vault::Vault& v) { return check_nesting_depth(v.root).has_value(); }},
        {"all_entries", [&](vault::Vault& v) { return v.root.all_entries().size() == 100000; }},
    };
    for (const Op& op : ops) {
        std::vector<double> samples;
        for (int i = 0; i < bench::kMinRounds; ++i) {
            // Copied outside the timed call, so the cost of copying 100,000 entries stays out of
            // the sample. The copy keeps the ids taken from `large`, which the operations look up.
            vault::Vault copy = large;
            bool done = false;
            samples.push_back(bench::seconds_of([&] { done = op.run(copy); }));
            // A failed operation may return early, and its short time would pass the limit, so the
            // run stops here.
            if (!done) {
                std::printf("%s failed\n", op.name);
                return 2;
            }
        }
        ok = bench::report_time((std::string("100,000 entries: ") + op.name).c_str(),
                                bench::stats_of(std::move(samples)), kOpLimit) &&
             ok;
    }
    return ok ? 0 : 1;
}
