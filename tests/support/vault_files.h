// Test support for code that opens vault files: envelopes sealed from chosen parts (format,
// parameters, salt, key spelling, any plaintext), the companion files of a data directory, a
// byte-for-byte snapshot of a directory, and the audit log read back as (category, message) pairs.
// Built from the core's primitives only, never from the save path under test.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "drive/paths.h"
#include "hardening.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/seal.h"
#include "support/bytes.h"
#include "support/local_env.h"
#include "vault.h"

namespace tarnwick::test {

inline constexpr std::string_view kSaltText = "c29tZXNhbHRzb21lc2FsdA";
inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::string_view kWrongPassphrase = "incorrect horse battery staple";
// The n-th of as many distinct wrong passphrases as a case needs: a guess typed again is counted
// once per run, so a case that counts up types a new one each time.
inline std::string wrong_passphrase(int n) { return std::string(kWrongPassphrase) + " #" + std::to_string(n); }

// A fresh random key, for checks that something must not open under any other key.
inline hardening::SharedKey random_key() {
    hardening::KeyBytes raw;
    randombytes_buf(raw.data(), raw.size());
    return hardening::locked_key_from_bytes(raw);
}

inline std::string b64(std::span<const unsigned char> bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A small vault with one folder and one entry, carrying the given salt.
inline vault::Vault sample_vault(std::string_view salt = kSaltText) {
    vault::Vault v;
    v.vault_id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    v.created_at = 1700000000;
    v.updated_at = 1700000100;
    v.serial_number = 7;
    v.salt = salt;
    v.root.id = "root";
    v.root.name = "Root";
    vault::Folder mail;
    mail.id = "3a6e1d8e-2b1c-4c55-9f0e-8d7c6b5a4f3e";
    mail.name = "Mail";
    vault::PasswordEntry e;
    e.id = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    e.title = "Inbox";
    e.username = "someone@example.org";
    e.last_modified = 1700000050;
    mail.entries.push_back(std::move(e));
    v.root.subfolders.push_back(std::move(mail));
    return v;
}

inline std::string vault_text(const vault::Vault& v) {
    auto text = v.to_json();
    EXPECT_TRUE(text.has_value());
    return text.has_value() ? std::string(text->view()) : std::string();
}

// What an envelope is made of. The defaults give a format 4 vault under the legacy (fastest)
// parameters; the with_ setters change one part each, e.g. EnvelopeParts().with_format(5).
struct EnvelopeParts {
    std::optional<std::uint32_t> format_version = 4;
    std::optional<storage::KdfParams> kdf = storage::KdfParams::legacy();
    std::string salt = std::string(kSaltText);  // written into the envelope
    std::string passphrase = std::string(kPassphrase);
    // Formats 2 and 3 only: derive from the passphrase bytes as given rather than their NFC form.
    bool key_from_typed_bytes = false;
    std::optional<std::string> etag;
    std::optional<std::string> plaintext;    // default: the JSON of sample_vault()
    std::optional<std::string> payload_b64;  // replaces the sealed payload's text

    EnvelopeParts& with_format(std::optional<std::uint32_t> v) {
        format_version = v;
        return *this;
    }
    EnvelopeParts& with_kdf(std::optional<storage::KdfParams> k) {
        kdf = std::move(k);
        return *this;
    }
    EnvelopeParts& with_salt(std::string s) {
        salt = std::move(s);
        return *this;
    }
    EnvelopeParts& with_passphrase(std::string p) {
        passphrase = std::move(p);
        return *this;
    }
    EnvelopeParts& keyed_from_typed_bytes() {
        key_from_typed_bytes = true;
        return *this;
    }
    EnvelopeParts& with_etag(std::string e) {
        etag = std::move(e);
        return *this;
    }
    EnvelopeParts& with_plaintext(std::string t) {
        plaintext = std::move(t);
        return *this;
    }
    EnvelopeParts& with_payload_b64(std::string b) {
        payload_b64 = std::move(b);
        return *this;
    }
};

// The master key the parts' passphrase gives (format 4 and NFC spelling, or the typed bytes).
inline hardening::SharedKey master_key_for(const EnvelopeParts& p = {}) {
    const storage::KdfParams params = p.kdf.value_or(storage::KdfParams::legacy());
    const auto salt = storage::parse_salt_text(p.salt);
    if (!salt.has_value()) {
        ADD_FAILURE() << "sealing needs a valid salt; replace the salt text afterwards instead";
        return hardening::SharedKey();
    }
    auto key = p.key_from_typed_bytes ? storage::derive_master_key(as_bytes(p.passphrase), *salt, params)
                                      : storage::derive_master_key_normalized(p.passphrase, *salt, params);
    EXPECT_TRUE(key.has_value());
    return key.has_value() ? *key : hardening::SharedKey();
}

inline storage::EncryptedFileFormat envelope_of(const EnvelopeParts& p) {
    storage::EncryptedFileFormat env;
    env.format_version = p.format_version;
    env.salt = p.salt;
    env.kdf = p.kdf;
    env.etag = p.etag;
    const std::string plaintext = p.plaintext.value_or(vault_text(sample_vault()));
    if (p.payload_b64) {
        env.payload_b64 = *p.payload_b64;
        return env;
    }
    const hardening::SharedKey master = master_key_for(p);
    const std::uint32_t format = p.format_version.value_or(p.kdf ? 3 : 2);
    const hardening::SharedKey outer = storage::vault_outer_key(master->bytes(), format);
    std::vector<unsigned char> aad;
    if (format == 4) aad = storage::build_envelope_aad(storage::label::kVaultEnvelopeAad, p.salt, *p.kdf);
    auto blob = storage::seal_blob(as_bytes(plaintext), outer->bytes(), aad);
    EXPECT_TRUE(blob.has_value());
    if (blob.has_value()) env.payload_b64 = b64(*blob);
    return env;
}

inline std::string envelope_text(const storage::EncryptedFileFormat& env) {
    auto text = env.to_json();
    EXPECT_TRUE(text.has_value());
    return text.has_value() ? std::string(text->view()) : std::string();
}

inline std::string make_envelope(const EnvelopeParts& p = {}) { return envelope_text(envelope_of(p)); }

// Every file the local data wipe removes, each with some content, in dir.
inline std::vector<std::string> wiped_file_names() {
    return {std::string(drive::kLocalVaultFile),
            std::string(drive::kEtagFile),
            std::string(drive::kTokenCacheFile),
            std::string(drive::kLocalStateFile),
            std::string(drive::kBaseSnapshotFile),
            std::string(drive::kPendingRemoteFile),
            "local_vault.enc.conflict-1700000000-1",
            "local_vault.enc.corrupt-x",
            ".local_vault.enc.12.0.tmp",
            ".tokencache.enc.3.1.tmp",
            ".local_vault.base.enc.4.2.tmp",
            std::string(drive::kLegacyBackupFile),
            std::string(drive::kPremigrateFile),
            std::string(drive::kPrechangeFile)};
}

// A data directory as a wiped vault would find it: the vault (given text) and every companion.
inline void populate_data_dir(const fs::path& dir, const std::string& vault_envelope) {
    fs::create_directories(dir);
    for (const std::string& name : wiped_file_names()) put_file(dir / name, "content of " + name);
    put_file(dir / drive::kLocalVaultFile, vault_envelope);
}

// Relative path to content ("<dir>" for directories, "-> target" for links) of everything below dir.
using DirSnapshot = std::map<std::string, std::string>;

inline DirSnapshot snapshot(const fs::path& dir, bool include_audit_log = true) {
    DirSnapshot out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (!include_audit_log && rel == drive::kAuditLogFile) continue;
        const fs::file_status st = it->symlink_status();
        std::ostringstream mode;
        mode << std::oct << (static_cast<unsigned>(st.permissions()) & 07777) << " ";
        if (fs::is_symlink(st))
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = mode.str() + "<dir>";
        else
            out[rel] = mode.str() + read_file(it->path());
    }
    return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct AuditLine {
    std::string category;
    std::string message;
    bool with_call_stack = false;

    friend bool operator==(const AuditLine&, const AuditLine&) = default;
    friend std::ostream& operator<<(std::ostream& o, const AuditLine& l) {
        return o << "[" << l.category << "] " << l.message << (l.with_call_stack ? " +stack" : "");
    }
};

// The lines of a log text, with the frames that follow a "Call Stack:" header folded into the line
// they belong to.
inline std::vector<AuditLine> audit_lines(const std::string& text) {
    std::vector<AuditLine> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Call Stack:") {
            if (!out.empty()) out.back().with_call_stack = true;
            continue;
        }
        if (line.empty() || line[0] != '[') continue;  // a frame of the stack above
        const std::size_t cat_start = line.find("] [");
        const std::size_t cat_end = line.find("] ", cat_start + 3);
        if (cat_start == std::string::npos || cat_end == std::string::npos) continue;
        out.push_back({line.substr(cat_start + 3, cat_end - cat_start - 3), line.substr(cat_end + 2), false});
    }
    return out;
}

inline std::vector<AuditLine> audit_lines_in(const fs::path& data_dir) {
    return audit_lines(read_file(data_dir / drive::kAuditLogFile));
}

inline AuditLine warn_attempt(int n) {
    return {"WARN", "Master decryption failed. Attempt " + std::to_string(n) + "/5", true};
}

// Checks inside a death-test child, where gtest's own assertions are not reported: a failure
// prints what was expected on standard error (which the parent shows) and ends the child.
#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            exit_child(1);                                                                \
        }                                                                                 \
    } while (0)

#define CHILD_CHECK_EQ(actual, expected)                                                          \
    do {                                                                                          \
        const auto& child_actual_ = (actual);                                                     \
        const auto& child_expected_ = (expected);                                                 \
        if (!(child_actual_ == child_expected_)) {                                                \
            std::ostringstream child_msg_;                                                        \
            child_msg_ << __FILE__ << ":" << __LINE__ << ": " << #actual                          \
                       << "\n  is:        " << ::testing::PrintToString(child_actual_)            \
                       << "\n  expected:  " << ::testing::PrintToString(child_expected_) << "\n"; \
            std::fputs(child_msg_.str().c_str(), stderr);                                         \
            exit_child(1);                                                                        \
        }                                                                                         \
    } while (0)

}  // namespace tarnwick::test
