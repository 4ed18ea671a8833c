#include "storage/upgrade.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "fsutil.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
using vault::WipedText;

class Upgrade : public test::StorageTest {
  protected:
    void TearDown() override {
        testing::set_rekey_hook({});
        StorageTest::TearDown();
    }

    // Writes local_vault.enc from the parts with the sealed sample vault inside (at the given
    // version) and unlocks it as the unlock screen does: the session vault, key and parameters.
    void unlock(test::EnvelopeParts parts, std::uint32_t version) {
        const hardening::SharedKey key = test::master_key_for(parts);
        const vault::Vault v = test::sealed_sample_vault(*key, version);
        fs::create_directories(dir());
        old_text_ = test::make_envelope(parts.with_plaintext(test::vault_text(v)));
        ASSERT_TRUE(fsutil::write_atomic(vault_path(), test::as_bytes(old_text_)).has_value());
        auto unlocked = unlock_vault(test::as_bytes(parts.passphrase), test::as_bytes(old_text_));
        ASSERT_TRUE(unlocked.has_value()) << unlocked.error().fmt();
        vault_ = std::move(unlocked->vault);
        key_ = std::move(unlocked->master_key);
    }

    Result<bool, StorageError> upgrade(std::string_view passphrase = test::kPassphrase) {
        return upgrade_vault_format(test::as_bytes(passphrase), vault_, key_);
    }

    LocalVaultState record(std::uint64_t max_serial) const {
        LocalVaultState s;
        s.vault_id = vault_.effective_vault_id();
        s.max_serial = max_serial;
        s.format_version = vault_.version;
        s.kdf = *storage::session_kdf_params();
        return s;
    }

    std::string old_text_;
    vault::Vault vault_;
    hardening::SharedKey key_;
};

TEST_F(Upgrade, OlderFormsAreRaisedToTheTargetBehindACopy) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> format;
        std::uint32_t version;
        KdfParams before;
        KdfParams after;
        std::string info;
    };
    const Case cases[] = {
        {"format 3, version 3, legacy parameters", std::nullopt, 3, KdfParams::legacy(), KdfParams::recommended(),
         "Vault upgraded to v4: Argon2id m=19456 t=2 p=1 -> m=65536 t=3 p=1"},
        {"format 4 with one cost above the target",
         4,
         4,
         {"argon2id", 19456, 2, 2},
         {"argon2id", 65536, 3, 2},
         "Vault upgraded to v4: Argon2id m=19456 t=2 p=2 -> m=65536 t=3 p=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlock(test::EnvelopeParts().with_format(c.format).with_kdf(c.before), c.version);
        const vault::Vault before = vault_;
        const hardening::SharedKey old_key = key_;

        auto r = upgrade();
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        EXPECT_TRUE(*r);
        EXPECT_EQ(read_file(dir() / core::kPremigrateFile), old_text_);
        const std::string text = read_file(vault_path());
        const auto envelope = parse_envelope(test::as_bytes(text));
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->format_version, 4u);
        EXPECT_EQ(envelope->kdf, c.after);
        EXPECT_EQ(envelope->salt, test::kSaltText);
        EXPECT_EQ(storage::session_kdf_params(), c.after);

        EXPECT_EQ(vault_.version, 4u);
        EXPECT_EQ(vault_.salt, before.salt);
        EXPECT_EQ(vault_.serial_number, before.serial_number);
        EXPECT_EQ(vault_.updated_at, before.updated_at);
        EXPECT_EQ(test::entry_passwords(vault_, *key_), test::kSealedPasswords);
        auto reopened = open_vault_envelope(test::as_bytes(text), *key_);
        ASSERT_TRUE(reopened.has_value());
        EXPECT_TRUE(vault::Vault::is_identical(reopened->vault, vault_));

        const std::optional<PreUpgradeKey> retained = retained_pre_upgrade_key();
        ASSERT_TRUE(retained.has_value());
        EXPECT_EQ(retained->params, c.before);
        EXPECT_TRUE(hardening::keys_equal(*retained->key, *old_key));
        EXPECT_EQ(test::audit_lines_in(dir()).back(), (test::AuditLine{"INFO", c.info, false}));

        clear_pre_upgrade_key();
        fs::remove_all(dir());
    }
}

TEST_F(Upgrade, CurrentVaultIsLeftAloneAndAnOldCopyRemoved) {
    remember_session_kdf(KdfParams::recommended());
    key_ = test::random_key();
    vault_ = test::sealed_sample_vault(*key_);
    ASSERT_TRUE(save_vault_envelope(vault_, *key_).has_value());
    put_file(dir() / core::kPremigrateFile, "older copy");
    test::DirSnapshot expected = test::snapshot(dir());
    expected.erase(std::string(core::kPremigrateFile));
    const hardening::SharedKey key = key_;

    auto r = upgrade(test::kWrongPassphrase);  // no key is derived when there is nothing to do
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_FALSE(*r);
    EXPECT_EQ(test::snapshot(dir()), expected);
    EXPECT_EQ(key_, key);
    EXPECT_FALSE(has_pre_upgrade_key());
}

TEST_F(Upgrade, LocalStateIsCarriedOverToTheNewKey) {
    const test::EnvelopeParts legacy_format3 = test::EnvelopeParts().with_format(std::nullopt);
    {
        SCOPED_TRACE("a record of this vault that was synced");
        unlock(legacy_format3, 3);
        LocalVaultState s = record(vault_.serial_number + 5);
        s.prior_salts = {WipedText("earlier-salt")};
        s.last_synced_etag = WipedText("etag-synced");
        s.last_synced_serial = vault_.serial_number;
        s.google_account_email = WipedText("me@example.org");
        ASSERT_TRUE(write_local_state(s, *key_).has_value());
        const hardening::SharedKey old_key = key_;

        ASSERT_TRUE(upgrade().value_or(false));
        const std::optional<LocalVaultState> state = read_local_state(*key_);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->max_serial, vault_.serial_number + 5);
        EXPECT_EQ(state->format_version, 4u);
        EXPECT_EQ(state->kdf, KdfParams::recommended());
        EXPECT_EQ(state->prior_salts, std::vector<WipedText>{WipedText("earlier-salt")});
        EXPECT_EQ(state->superseded_remote_etag, WipedText("etag-synced"));
        EXPECT_FALSE(state->last_synced_etag.has_value());
        EXPECT_EQ(state->pre_upgrade_payload_sha256,
                  WipedText(payload_sha256_hex(*parse_envelope(test::as_bytes(old_text_)))));
        EXPECT_EQ(state->google_account_email, WipedText("me@example.org"));
        EXPECT_FALSE(read_local_state(*old_key).has_value());
        clear_pre_upgrade_key();
        fs::remove_all(dir());
    }
    {
        SCOPED_TRACE("no record before the upgrade");
        unlock(legacy_format3, 3);
        ASSERT_TRUE(upgrade().value_or(false));
        const std::optional<LocalVaultState> state = read_local_state(*key_);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->max_serial, vault_.serial_number);
        EXPECT_EQ(state->pre_upgrade_payload_sha256,
                  WipedText(payload_sha256_hex(*parse_envelope(test::as_bytes(old_text_)))));
        EXPECT_FALSE(state->superseded_remote_etag.has_value());
    }
}

TEST_F(Upgrade, FailedReadBackPutsTheFileAndTheStateBack) {
    unlock(test::EnvelopeParts().with_format(3), 3);
    ASSERT_TRUE(write_local_state(record(vault_.serial_number), *key_).has_value());
    const vault::Vault session = vault_;
    const hardening::SharedKey session_key = key_;
    const test::DirSnapshot before = test::snapshot(dir(), false);
    testing::set_rekey_hook([this](testing::RekeyStage stage) {
        if (stage == testing::RekeyStage::AfterSave) put_file(vault_path(), "damaged");
    });

    auto r = upgrade();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::format("Vault upgrade verification failed"));
    test::DirSnapshot after = test::snapshot(dir(), false);
    // The copy stays, byte for byte the old file.
    EXPECT_EQ(after.at(std::string(core::kPremigrateFile)), before.at(std::string(core::kLocalVaultFile)));
    after.erase(std::string(core::kPremigrateFile));
    EXPECT_EQ(after, before);
    EXPECT_EQ(test::audit_lines_in(dir()),
              (std::vector<test::AuditLine>{{"WARN", "Vault upgrade rolled back: verification failed", false}}));
    EXPECT_TRUE(vault::Vault::is_identical(vault_, session));
    EXPECT_EQ(key_, session_key);
    EXPECT_EQ(storage::session_kdf_params(), KdfParams::legacy());
    EXPECT_FALSE(has_pre_upgrade_key());
    EXPECT_TRUE(read_local_state(*key_).has_value());
}

TEST_F(Upgrade, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::string passphrase;
        std::function<void(vault::Vault&)> prepare;
        StorageError expected;
    };
    const Case cases[] = {
        {"passphrase not UTF-8", "\xff correct horse", [](vault::Vault&) {},
         StorageError::format("Invalid UTF-8 passphrase")},
        {"invalid vault salt", std::string(test::kPassphrase), [](vault::Vault& v) { v.salt = "!"; },
         StorageError::format("Invalid salt string in vault")},
        {"another passphrase", std::string(test::kWrongPassphrase), [](vault::Vault&) {},
         StorageError::format("Passphrase does not match the unlocked key")},
    };
    unlock(test::EnvelopeParts().with_format(3), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vault::Vault saved = vault_;
        c.prepare(vault_);
        const test::DirSnapshot before = test::snapshot(dir());
        auto r = upgrade(c.passphrase);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(test::snapshot(dir()), before);
        EXPECT_EQ(storage::session_kdf_params(), KdfParams::legacy());
        vault_ = saved;
    }
}

TEST_F(Upgrade, ReadOnlyMediumIsLeftAsItWas) {
    fs::create_directories(dir());
    const int rc = test::run_with_read_only_dir(
        root_, dir(), [&] { unlock(test::EnvelopeParts().with_format(3), 3); },
        [&](test::ReadOnlyBy) {
            const test::DirSnapshot before = test::snapshot(dir());
            auto r = upgrade();
            if (!r.has_value()) return 1;
            if (*r) return 2;
            return test::snapshot(dir()) == before ? 0 : 3;
        });
    if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: an error, 2: upgraded, 3: files changed";
}

TEST_F(Upgrade, RemoteInTheOldFormOpensWithTheRetainedKey) {
    // This device upgraded: the session key is new, the Drive copy is still the format 3 file.
    const test::EnvelopeParts parts = test::EnvelopeParts().with_format(3);
    const hardening::SharedKey old_key = test::master_key_for(parts);
    const std::string remote =
        test::make_envelope(test::EnvelopeParts(parts)
                                .with_etag("etag-old")
                                .with_plaintext(test::vault_text(test::sealed_sample_vault(*old_key, 3))));
    key_ = test::random_key();

    EXPECT_FALSE(open_remote_vault(test::as_bytes(remote), *key_).has_value());
    set_pre_upgrade_key({"argon2id", 19456, 2, 2}, old_key);  // other parameters: not tried
    EXPECT_FALSE(open_remote_vault(test::as_bytes(remote), *key_).has_value());

    set_pre_upgrade_key(KdfParams::legacy(), old_key);
    auto opened = open_remote_vault(test::as_bytes(remote), *key_);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_TRUE(opened->migrated);
    EXPECT_EQ(opened->etag, "etag-old");
    EXPECT_EQ(opened->vault.version, 4u);
    EXPECT_EQ(test::entry_passwords(opened->vault, *key_), test::kSealedPasswords);

    clear_pre_upgrade_key();  // as after the upload of the upgraded vault
    auto again = open_remote_vault(test::as_bytes(remote), *key_);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StorageError::Kind::Crypto);
}

TEST_F(Upgrade, OldFormRemoteUnderTheSessionKeyIsMigratedUnlessAlreadySynced) {
    const test::EnvelopeParts parts = test::EnvelopeParts().with_format(3);
    key_ = test::master_key_for(parts);
    vault_ = test::sealed_sample_vault(*key_, 3);
    const std::string remote = test::make_envelope(test::EnvelopeParts(parts).with_plaintext(test::vault_text(vault_)));
    remember_session_kdf(KdfParams::legacy());

    auto migrated = open_remote_vault(test::as_bytes(remote), *key_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().fmt();
    EXPECT_TRUE(migrated->migrated);
    EXPECT_EQ(migrated->vault.version, 4u);
    EXPECT_EQ(test::entry_passwords(migrated->vault, *key_), test::kSealedPasswords);

    LocalVaultState synced = record(vault_.serial_number);
    synced.format_version = 4;
    synced.last_synced_etag = WipedText("etag-1");
    ASSERT_TRUE(write_local_state(synced, *key_).has_value());
    auto as_is = open_remote_vault(test::as_bytes(remote), *key_);
    ASSERT_TRUE(as_is.has_value());
    EXPECT_FALSE(as_is->migrated);
    EXPECT_TRUE(vault::Vault::is_identical(as_is->vault, vault_));

    const vault::Vault current = test::sealed_sample_vault(*key_);
    const std::string format4 = test::make_envelope(test::EnvelopeParts().with_plaintext(test::vault_text(current)));
    auto plain = open_remote_vault(test::as_bytes(format4), *key_);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->migrated);
}

}  // namespace
}  // namespace tarnwick::storage
