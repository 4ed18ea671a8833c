// The vault file at scale, 10,000 and 100,000 entries in 100 folders: saving (serialise, seal,
// atomic write with fsync, local-state record) and opening with the key already derived (read,
// parse, decrypt, parse the vault). Targets: the 100,000-entry save within 250 ms and open within
// 150 ms, each growing at most 11x from the small vault; the 10,000-entry open also adds under 10%
// to one bare Argon2id derivation with the recommended set. Runs in a temporary data directory
// that is removed afterwards.
#include <argon2.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bench_util.h"
#include "core/paths.h"
#include "hardening.h"
#include "random.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/save.h"
#include "vault.h"

using namespace tarnwick;

namespace {

// 100 folders, every password sealed, a third of the entries with notes.
vault::Vault make_vault(std::size_t entries, const hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create(storage::generate_salt(), std::string_view("someone@example.com"));
    const auto key = v.entry_key(master);
    const std::size_t per_folder = entries / 100;
    std::size_t n = 0;
    for (std::size_t f = 0; f < 100; ++f) {
        vault::Folder folder = vault::Folder::create("Folder " + std::to_string(f));
        for (std::size_t e = 0; e < per_folder; ++e, ++n) {
            const std::string tag = std::to_string(n);
            const std::string note = "Recovery codes kept offline; rotated for entry " + tag;
            std::optional<std::string_view> notes;
            if (n % 3 == 0) notes = note;
            folder.entries.push_back(vault::PasswordEntry::create(
                "Site " + tag, "user" + tag + "@example.com", secret_string("pw-" + tag + "-Xq7!vLm2"),
                std::string_view("https://site" + tag + ".example.com/login"), notes, *key));
        }
        v.root.subfolders.push_back(std::move(folder));
    }
    return v;
}

void bare_derivation() {
    static const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const char password[] = "correct horse battery staple";
    unsigned char out[32];
    const storage::KdfParams p = storage::KdfParams::recommended();
    if (argon2id_hash_raw(p.t_cost, p.m_cost, p.p_cost, password, sizeof password - 1, salt, sizeof salt, out,
                          sizeof out) != ARGON2_OK)
        std::abort();
}

struct Figures {
    double save = 0;
    double open = 0;
    std::uintmax_t file_bytes = 0;
};

Figures measure(std::size_t entries, const hardening::LockedKey& master, int rounds) {
    const vault::Vault v = make_vault(entries, master);
    Figures f;
    f.save = bench::median_seconds(rounds, [&] {
        if (!storage::save_vault_envelope(v, master).has_value()) {
            std::printf("save failed\n");
            std::exit(1);
        }
    });
    // The opened vault is released outside the timing: it goes to the caller.
    std::optional<Result<storage::OpenedVault, storage::StorageError>> opened;
    f.open = bench::median_seconds(
        rounds,
        [&] {
            auto bytes = storage::read_vault_file(core::local_vault_path());
            if (!bytes.has_value()) std::exit(1);
            opened.emplace(storage::open_vault_envelope(bytes->span(), master));
        },
        [&] {
            if (!opened->has_value()) {
                std::printf("open failed\n");
                std::exit(1);
            }
            opened.reset();
        });
    std::error_code ec;
    f.file_bytes = std::filesystem::file_size(core::local_vault_path(), ec);
    return f;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/tarnwick-bench-storage.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path root(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv(core::kPortableDirEnv);

    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
    // As after an unlock: the session's parameters are known, so a save seals with them and the
    // local-state record does not read the vault file back for them.
    storage::remember_session_kdf(storage::KdfParams::recommended());

    const Figures small = measure(10'000, *master, 15);
    const bench::Comparison vs_kdf = bench::compare(
        7,
        [&] {
            auto bytes = storage::read_vault_file(core::local_vault_path());
            if (!bytes.has_value() || !storage::open_vault_envelope(bytes->span(), *master).has_value()) std::exit(1);
        },
        bare_derivation);
    const Figures large = measure(100'000, *master, 7);

    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    std::printf("local_vault.enc: %ju bytes with 10,000 entries, %ju bytes with 100,000\n", small.file_bytes,
                large.file_bytes);
    bool ok = true;
    // The small save has no target of its own: it runs on a worker thread; the line is there to
    // spot regressions.
    std::printf("%-44s %9.3f ms (median, reported only)\n", "save 10,000 entries", small.save * 1e3);
    ok = bench::report_time("save 100,000 entries", large.save, 0.250) && ok;
    ok = bench::report_growth("save", small.save, large.save) && ok;
    std::printf("%-44s %9.3f ms (median, reported only)\n", "open 10,000 entries", small.open * 1e3);
    ok = bench::report_time("open 100,000 entries", large.open, 0.150) && ok;
    ok = bench::report_growth("open", small.open, large.open) && ok;
    ok = bench::report("open 10,000 entries / derivation", vs_kdf, 0.10) && ok;
    return ok ? 0 : 1;
}
