// Test support for the re-keying and sync code: a sample vault whose entry passwords are really
// sealed, the passwords read back, and a readable form of StorageError for assertion messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hardening.h"
#include "storage/errors.h"
#include "support/vault_files.h"
#include "vault.h"

namespace tarnwick::storage {
// Found by argument-dependent lookup, so failed comparisons of errors print their user text.
inline void PrintTo(const StorageError& e, std::ostream* os) { *os << e.fmt(); }
}  // namespace tarnwick::storage

namespace tarnwick::test {

// The passwords of sealed_sample_vault in depth-first order.
inline const std::vector<std::string> kSealedPasswords = {"second secret", "inbox secret", "first secret"};

// The sample vault at the given version with three entries sealed under master's entry key.
inline vault::Vault sealed_sample_vault(const hardening::LockedKey& master, std::uint32_t version = 4) {
    vault::Vault v = sample_vault();
    v.version = version;
    v.root.subfolders.front().entries.front().set_password(as_bytes("inbox secret"), *v.entry_key(master));
    const std::string folder(v.root.subfolders.front().id.view());
    EXPECT_TRUE(
        v.add_entry(folder, "A", "a", as_bytes("first secret"), std::nullopt, std::nullopt, master).has_value());
    EXPECT_TRUE(
        v.add_entry("root", "B", "b", as_bytes("second secret"), std::nullopt, std::nullopt, master).has_value());
    return v;
}

// Each entry's password under the vault's entry key for master, "<sealed>" where it does not open.
inline std::vector<std::string> entry_passwords(const vault::Vault& v, const hardening::LockedKey& master) {
    const hardening::SharedKey entry_key = v.entry_key(master);
    std::vector<std::string> out;
    for (const vault::PasswordEntry* e : v.root.all_entries()) {
        auto p = e->decrypt_password(*entry_key);
        out.push_back(p ? std::string(p->view()) : "<sealed>");
    }
    return out;
}

}  // namespace tarnwick::test
