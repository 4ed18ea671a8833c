// The vault file at scale, each cost as a ratio to one bare Argon2id derivation with the
// recommended set (65536 KiB, 3 passes, 1 lane): saving a 10,000-entry vault (serialise, seal,
// atomic write with fsync, local-state record) and opening it with the key already derived
// (read, parse, decrypt, parse the vault). Target: the open adds under 10% to one derivation;
// the save is reported only. Runs in a temporary data directory that is removed afterwards.
#include <argon2.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bench_util.h"
#include "drive/paths.h"
#include "hardening.h"
#include "random.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/save.h"
#include "vault.h"

using namespace tarnwick;

namespace {

// 100 folders of 100 entries, every password sealed, a third with notes.
vault::Vault make_vault(const hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create(storage::generate_salt(), std::string_view("someone@example.com"));
    const auto key = v.entry_key(master);
    std::size_t n = 0;
    for (std::size_t f = 0; f < 100; ++f) {
        vault::Folder folder = vault::Folder::create("Folder " + std::to_string(f));
        for (std::size_t e = 0; e < 100; ++e, ++n) {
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

}  // namespace

int main() {
    char tmpl[] = "/tmp/tarnwick-bench-storage.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path root(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv(drive::kPortableDirEnv);

    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
    const vault::Vault v = make_vault(*master);

    bool saved = true;
    const bench::Comparison save = bench::compare(
        7, [&] { saved = saved && storage::save_vault_envelope(v, *master).has_value(); }, bare_derivation);

    bool opened = true;
    const bench::Comparison open = bench::compare(
        7,
        [&] {
            auto bytes = storage::read_vault_file(drive::local_vault_path());
            opened = opened && bytes.has_value() && storage::open_vault_envelope(bytes->span(), *master).has_value();
        },
        bare_derivation);

    std::error_code ec;
    const auto file_size = std::filesystem::file_size(drive::local_vault_path(), ec);
    std::filesystem::remove_all(root, ec);
    if (!saved || !opened) {
        std::printf("save or open failed\n");
        return 1;
    }
    std::printf("local_vault.enc with 10,000 entries: %ju bytes\n", static_cast<std::uintmax_t>(file_size));
    // No target for the save: it runs on a worker thread; the line is there to spot regressions.
    std::printf("%-40s ours %9.3f ms  baseline %9.3f ms  ratio %.3f (reported only)\n",
                "save 10,000 entries / derivation", save.ours * 1e3, save.baseline * 1e3, save.ratio());
    const bool open_ok = bench::report("open 10,000 entries / derivation", open, 0.10);
    return open_ok ? 0 : 1;
}
