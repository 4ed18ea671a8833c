// The three-way merge at scale: two sides diverged from a 10,000-entry base by 1,000 password edits
// each, 100 of them on the same entries (so 100 conflict copies), merged against the base, and the
// same proportions at 100,000 entries, in the form the sync pass uses, which takes both sides over.
// Targets, in thread CPU time with the wall time beside it: the small merge under 100 ms and growth
// to the large one of at most 11x. Kept passwords already sealed under the merged vault's key keep
// their sealed text; the cost of opening and re-sealing them all is printed beside it for
// comparison.
#include "merge.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "hardening.h"
#include "random.h"
#include "secret.h"
#include "storage/vault_payload.h"
#include "vault.h"

using namespace tarnwick;

namespace {

constexpr std::size_t kPerFolder = 100;

// entries / 100 folders of 100 entries, every password sealed, a third with notes.
vault::Vault make_base(std::size_t entries, const hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create("AAECAwQFBgcICQoLDA0ODw", std::string_view("someone@example.com"));
    const auto key = v.entry_key(master);
    for (std::size_t n = 0; n < entries; ++n) {
        if (n % kPerFolder == 0) v.root.subfolders.push_back(vault::Folder::create("Folder " + std::to_string(n)));
        const std::string tag = std::to_string(n);
        const std::string note = "Recovery codes kept offline; rotated for entry " + tag;
        std::optional<std::string_view> notes;
        if (n % 3 == 0) notes = note;
        vault::PasswordEntry e = vault::PasswordEntry::create(
            "Site " + tag, "user" + tag + "@example.com", secret_string("pw-" + tag + "-Xq7!vLm2"),
            std::string_view("https://site" + tag + ".example.com/login"), notes, *key);
        e.last_modified = 1'700'000'000;
        v.root.subfolders.back().entries.push_back(std::move(e));
    }
    v.updated_at = 1'700'000'000;
    return v;
}

// New passwords for `count` entries starting at `first`, spread evenly over the vault.
void edit(vault::Vault& v, std::size_t first, std::size_t count, std::size_t stride, std::string_view side,
          std::uint64_t at, const hardening::LockedKey& master) {
    const auto key = v.entry_key(master);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = (first + i * stride) % (v.root.subfolders.size() * kPerFolder);
        vault::PasswordEntry& e = v.root.subfolders[n / kPerFolder].entries[n % kPerFolder];
        const SecretString pw = secret_string(std::string(side) + "-" + std::to_string(n) + "-new");
        e.set_password(pw.bytes(), *key);
        e.last_modified = at;
    }
    v.updated_at = at;
    v.serial_number += count;
}

struct Sides {
    vault::Vault base, local;
    // What local and remote are parsed from again for each merge, which takes them over.
    SecretBytes local_payload, remote_payload;
};

SecretBytes payload_of(const vault::Vault& v) {
    auto payload = v.to_json();
    if (!payload.has_value()) std::abort();
    return std::move(*payload);
}

// The vault as the program holds it: parsed from its payload, as every side of a real merge is
// (the open vault, the downloaded copy, the base snapshot). Parsing also leaves the allocator as a
// program that has read a vault has it, which decides whether the merge's records land in memory
// already faulted in or in fresh pages.
vault::Vault parsed(const SecretBytes& payload) {
    auto v = storage::parse_vault(payload.span());
    if (!v.has_value()) std::abort();
    return std::move(*v);
}

// 10% of the entries edited on each side; a tenth of those edits hit the same entries.
Sides make_sides(std::size_t entries, const hardening::LockedKey& master) {
    vault::Vault base = make_base(entries, master);
    vault::Vault local = base;
    vault::Vault remote = base;
    const std::size_t edits = entries / 10;
    const std::size_t shared = edits / 10;
    // Local edits every 10th entry from 0; remote edits every 10th from 5, except that its first
    // `shared` edits land on local's.
    edit(local, 0, edits, 10, "local", 1'700'000'100, master);
    edit(remote, 0, shared, 10, "remote", 1'700'000'200, master);
    edit(remote, shared * 10 + 5, edits - shared, 10, "remote", 1'700'000'200, master);
    Sides s{parsed(payload_of(base)), {}, payload_of(local), payload_of(remote)};
    s.local = parsed(s.local_payload);
    return s;
}

// One merge of three sides, checked after each run. It takes local and remote over, as a sync
// pass hands them to it, so each run gets sides of its own, parsed before it and outside its
// timing; the merged vault and the spent sides are released outside the timing too, since they
// go to the caller.
class Merge {
  public:
    Merge(const Sides& s, const hardening::LockedKey& master, std::size_t expected_copies)
        : s_(s), master_(master), expected_copies_(expected_copies) {
        ready();
    }
    void run() { merged_.emplace(merge::merge_vaults(s_.base, std::move(*local_), std::move(*remote_), master_)); }
    void check_and_release() {
        if (!merged_->has_value() || (*merged_)->conflict_copies != expected_copies_) std::abort();
        merged_.reset();
        local_.reset();
        remote_.reset();
        ready();
    }

  private:
    void ready() {
        local_.emplace(parsed(s_.local_payload));
        remote_.emplace(parsed(s_.remote_payload));
    }

    const Sides& s_;
    const hardening::LockedKey& master_;
    std::size_t expected_copies_;
    std::optional<vault::Vault> local_, remote_;
    std::optional<Result<merge::MergeOutcome, storage::StorageError>> merged_;
};

// What the merge skips for passwords already under its key: opening each and sealing it again.
double reseal_seconds(const vault::Vault& v, const hardening::LockedKey& master, int rounds) {
    const auto key = v.entry_key(master);
    std::vector<vault::PasswordEntry> copies;
    copies.reserve(v.root.subfolders.size() * kPerFolder);
    for (const vault::Folder& f : v.root.subfolders)
        for (const vault::PasswordEntry& e : f.entries) copies.push_back(e);
    return bench::time_rounds(rounds,
                              [&] {
                                  for (vault::PasswordEntry& e : copies) {
                                      const std::optional<SecretString> pw = e.decrypt_password(*key);
                                      if (!pw) std::abort();
                                      e.set_password(pw->bytes(), *key);
                                  }
                              })
        .median;
}

}  // namespace

int main() {
    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);

    const Sides small_sides = make_sides(10'000, *master);
    const Sides large_sides = make_sides(100'000, *master);
    Merge small(small_sides, *master, 100), large(large_sides, *master, 1000);
    const bench::Growth t = bench::measure_growth(
        7, 5, [&] { small.run(); }, [&] { small.check_and_release(); }, [&] { large.run(); },
        [&] { large.check_and_release(); });
    bool ok = bench::report_cpu_time("merge 10,000 entries, 1,000 edits a side", t.small, t.small_wall, 0.100);
    std::printf("  (opening and re-sealing the 10,000 kept passwords would take %.3f ms more)\n",
                reseal_seconds(small_sides.local, *master, 15) * 1e3);
    bench::report_cpu_only("merge 100,000 entries, 10,000 edits a side", t.large, t.large_wall);
    ok = bench::report_growth("merge", t) && ok;
    return ok ? 0 : 1;
}
