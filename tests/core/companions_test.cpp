#include "storage/companions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drive/paths.h"
#include "storage/base_snapshot.h"
#include "storage/open.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::as_bytes;
using test::EnvelopeParts;
using test::kPassphrase;

const KdfParams kOtherKdf{"argon2id", 19456, 3, 1};
constexpr std::string_view kOtherSalt = "QUFBQUFBQUFBQUFBQUFBQQ";

class Companions : public test::StorageTest {
  protected:
    void SetUp() override {
        test::StorageTest::SetUp();
        fs::create_directories(dir());
    }
    // Writes a copy and dates it `age` seconds back.
    void put(std::string_view name, const std::string& content, int age = 0) {
        test::put_file(dir() / name, content);
        fs::last_write_time(dir() / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
};

// However many copies carry a salt and parameter set, the passphrase is derived for it once; each
// other set costs one derivation, and the base snapshot none of its own.
TEST_F(Companions, EachSaltAndParameterSetIsDerivedOncePerAttempt) {
    const std::string other_passphrase = test::make_envelope(EnvelopeParts().with_passphrase("not this one"));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> copies;
        std::size_t derived;  // derivations the search made
        std::string opens;    // empty: none did
    };
    const std::string conflict = "local_vault.enc.conflict-1700000000-1";
    const std::string bak(drive::kLegacyBackupFile);
    const std::string prechange(drive::kPrechangeFile);
    const Case cases[] = {
        {"no copies", {}, 0, ""},
        {"three copies of one set, none opening",
         {{bak, other_passphrase}, {prechange, other_passphrase}, {conflict, other_passphrase}},
         1,
         ""},
        {"two sets, none opening",
         {{bak, other_passphrase},
          {prechange, test::make_envelope(EnvelopeParts().with_passphrase("x").with_salt(std::string(kOtherSalt)))},
          {conflict, test::make_envelope(EnvelopeParts().with_passphrase("x").with_kdf(kOtherKdf))}},
         3,
         ""},
        {"a format 3 copy also derives the typed bytes' key only when they differ",
         {{bak, test::make_envelope(EnvelopeParts().with_format(std::nullopt).with_passphrase("x"))}},
         1,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        for (std::size_t i = 0; i < c.copies.size(); ++i)
            put(c.copies[i].first, c.copies[i].second, static_cast<int>(10 * (i + 1)));
        PassphraseKeys keys(as_bytes(kPassphrase));
        const CopySearch found = find_copy_opening_with(keys, {});
        EXPECT_EQ(keys.derived().size(), c.derived);
        EXPECT_EQ(found.tried_any, !c.copies.empty());
        EXPECT_EQ(found.opened.has_value() ? found.opened->name : "", c.opens);
    }
}

TEST_F(Companions, TheKeysOfTheFileBeingUnlockedServeItsCopies) {
    put(drive::kLegacyBackupFile, test::make_envelope(), 30);
    PassphraseKeys keys(as_bytes(kPassphrase));
    ASSERT_TRUE(keys.for_envelope(*parse_salt_text(test::kSaltText), KdfParams::legacy(), 4).has_value());
    // The padded spelling of the salt is the same salt.
    ASSERT_TRUE(
        keys.for_envelope(*parse_salt_text(std::string(test::kSaltText) + "=="), KdfParams::legacy(), 4).has_value());
    ASSERT_EQ(keys.derived().size(), 1u);
    const CopySearch found = find_copy_opening_with(keys, {});
    ASSERT_TRUE(found.opened.has_value());
    EXPECT_EQ(found.opened->name, drive::kLegacyBackupFile);
    EXPECT_EQ(found.opened->salt, std::string(test::kSaltText));
    EXPECT_EQ(found.opened->kdf, KdfParams::legacy());
    EXPECT_TRUE(hardening::keys_equal(*found.opened->master, *test::master_key_for()));
    EXPECT_EQ(keys.derived().size(), 1u);
}

TEST_F(Companions, NewestOpeningCopyIsNamedTheFileBeingUnlockedIsSkipped) {
    const std::string intact = test::make_envelope();
    const std::string conflict = "local_vault.enc.conflict-1700000000-1";
    put(drive::kLegacyBackupFile, intact, 60);
    put(conflict, test::make_envelope(EnvelopeParts().with_salt(std::string(kOtherSalt))), 20);
    put(drive::kPendingRemoteFile, test::make_envelope(EnvelopeParts().with_passphrase("other")), 5);
    {
        PassphraseKeys keys(as_bytes(kPassphrase));
        const CopySearch found = find_copy_opening_with(keys, {});
        ASSERT_TRUE(found.opened.has_value());
        EXPECT_EQ(found.opened->name, conflict);
        EXPECT_EQ(found.opened->salt, std::string(kOtherSalt));
    }
    {
        // The bytes that just failed are not tried again under another name.
        const std::string conflict_bytes = test::read_file(dir() / conflict);
        PassphraseKeys keys(as_bytes(kPassphrase));
        const CopySearch found = find_copy_opening_with(keys, as_bytes(conflict_bytes));
        ASSERT_TRUE(found.opened.has_value());
        EXPECT_EQ(found.opened->name, drive::kLegacyBackupFile);
    }
    {
        // The files named first come before every kept copy.
        test::put_file(vault_path(), intact);
        PassphraseKeys keys(as_bytes(kPassphrase));
        const fs::path first[] = {vault_path()};
        const CopySearch found = find_copy_opening_with(keys, {}, first);
        ASSERT_TRUE(found.opened.has_value());
        EXPECT_EQ(found.opened->name, drive::kLocalVaultFile);
    }
}

// The snapshot has no salt of its own: it opens under a key derived for a copy found after it.
TEST_F(Companions, TheSnapshotOpensUnderAKeyDerivedForAnOlderCopy) {
    ASSERT_TRUE(write_base_snapshot(test::sample_vault(), *test::master_key_for()).has_value());
    fs::last_write_time(base_snapshot_path(), fs::file_time_type::clock::now());
    // Older than the snapshot, sealed under another passphrase, so it opens nothing itself.
    put(drive::kLegacyBackupFile, test::make_envelope(EnvelopeParts().with_passphrase("other")), 60);
    PassphraseKeys keys(as_bytes(kPassphrase));
    const CopySearch found = find_copy_opening_with(keys, {});
    ASSERT_TRUE(found.opened.has_value());
    EXPECT_EQ(found.opened->name, drive::kBaseSnapshotFile);
    EXPECT_EQ(found.opened->salt, std::nullopt);
    EXPECT_EQ(keys.derived().size(), 1u);

    // Damaged copies are passed over without a derivation when they do not even parse.
    put(drive::kLegacyBackupFile, "{", 60);
    fs::remove(base_snapshot_path());
    PassphraseKeys fresh(as_bytes(kPassphrase));
    const CopySearch none = find_copy_opening_with(fresh, {});
    EXPECT_FALSE(none.opened.has_value());
    EXPECT_FALSE(none.tried_any);
    EXPECT_EQ(fresh.derived().size(), 0u);
}

TEST_F(Companions, TheDamagedTextNamesTheCopy) {
    EXPECT_EQ(damaged_with_intact_copy_text("local_vault.enc.bak"),
              "Vault file is damaged; a backup copy opens with this passphrase: local_vault.enc.bak");
}

}  // namespace
}  // namespace tarnwick::storage
