// The vault the storage and first-frame benchmarks write: `entries` entries in 100 folders, every
// password sealed, a third of the entries with notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hardening.h"
#include "secret.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::bench {

// Builds the vault in memory and hands it to the caller, who saves it. One entry key, obtained
// from the master key, serves every entry, and a counter running across the folders gives each
// entry its own title, user name, password and address.
inline vault::Vault sample_vault(std::size_t entries, const hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create(storage::generate_salt(), std::string_view("someone@example.com"));
    const auto key = v.entry_key(master);
    // Integer division: 10,000 entries give 100 per folder, while 250 would give 2 and so 200 in
    // all.
    const std::size_t per_folder = entries / 100;
    std::size_t n = 0;
    for (std::size_t f = 0; f < 100; ++f) {
        vault::Folder folder = vault::Folder::create("Folder " + std::to_string(f));
        for (std::size_t e = 0; e < per_folder; ++e, ++n) {
            const std::string tag = std::to_string(n);
            const std::string note = "Recovery codes kept offline; rotated for entry " + tag;
            // Only a view into note, which therefore has to live until create returns.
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

}  // namespace tarnwick::bench
