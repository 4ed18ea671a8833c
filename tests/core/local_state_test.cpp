/*
 * Checks the sealed record a device keeps about its vault: the highest serial, format version and
 * KDF costs, and where the last sync stood. The first tests need no disk; they build records with
 * minimal_state() and full_state() to cover the JSON form, the parser and the two predicates on
 * revision and rollback. The LocalState fixture works on real files: a test saves, syncs or
 * rebaselines a vault under a random key and reads the record back with read_or_fail(). Saves may
 * raise the marks but not lower them, while a rebaseline sets them to the accepted vault.
 */
#include "storage/local_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "random.h"
#include "storage/base_snapshot.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
using vault::WipedText;

using test::random_key;

// If to_json() fails, the EXPECT records it and an empty string comes back, so the caller goes on
// without touching a missing value.
std::string json_of(const LocalVaultState& s) {
    auto text = s.to_json();
    EXPECT_TRUE(text.has_value());
    return text.has_value() ? std::string(text->view()) : std::string();
}

// Sets four fields and leaves the optional ones absent. Serial 9 is above the sample vault's 7
// while format version 4 equals it; the rollback and save tests build on that relation.
LocalVaultState minimal_state() {
    LocalVaultState s;
    s.vault_id = "id-1";
    s.max_serial = 9;
    s.format_version = 4;
    s.kdf = KdfParams::recommended();
    return s;
}

// The ETags include their double quotes as part of the value, so the JSON has to escape them. The
// two 64-character strings have the length of a SHA-256 digest in hex.
LocalVaultState full_state() {
    LocalVaultState s = minimal_state();
    s.prior_salts = {WipedText("salt-a"), WipedText("salt-b")};
    s.last_synced_etag = WipedText("\"e1\"");
    s.last_synced_serial = 8;
    s.last_synced_salt = WipedText("c2FsdA==");
    s.superseded_remote_etag = WipedText("\"e0\"");
    s.pre_upgrade_payload_sha256 = WipedText(std::string(64, 'a'));
    s.google_account_email = WipedText("someone@example.org");
    s.base_snapshot_serial = 8;
    s.base_snapshot_sha256 = WipedText(std::string(64, 'b'));
    return s;
}

// Compares exact text, so a changed key order, added white space or an absent field written as
// null fails here. Parsing the full text must then give back an equal record.
TEST(LocalStateRecord, WritesKeysInFieldOrderAndLeavesOutWhatIsAbsent) {
    EXPECT_EQ(json_of(minimal_state()), R"({"vault_id":"id-1","max_serial":9,"format_version":4,)"
                                        R"("kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1}})");
    EXPECT_EQ(json_of(full_state()),
              R"({"vault_id":"id-1","max_serial":9,"format_version":4,)"
              R"("kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1},)"
              R"("prior_salts":["salt-a","salt-b"],"last_synced_etag":"\"e1\"","last_synced_serial":8,)"
              R"("last_synced_salt":"c2FsdA==","superseded_remote_etag":"\"e0\"",)"
              R"("pre_upgrade_payload_sha256":")" +
                  std::string(64, 'a') +
                  R"(","google_account_email":"someone@example.org","base_snapshot_serial":8,)"
                  R"("base_snapshot_sha256":")" +
                  std::string(64, 'b') + R"("})");
    const std::string text = json_of(full_state());
    auto back = parse_local_state(test::as_bytes(text));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full_state());
}

TEST(LocalStateRecord, ReadingAcceptsAnyOrderAndRefusesMalformedRecords) {
    const std::string kdf = R"("kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1})";
    struct Case {
        const char* name;
        std::string text;
        // An empty string asks for a failure without fixing its wording; a non-empty one must
        // equal the message.
        std::optional<std::string> error;  // none: reads as minimal_state() (plus what `check` says)
    };
    const std::vector<Case> cases = {
        {"keys reordered, unknown key, null options",
         "{" + kdf + R"(,"future":[1],"format_version":4,"last_synced_etag":null,"max_serial":9,"vault_id":"id-1"})",
         std::nullopt},
        {"missing max_serial", R"({"vault_id":"id-1","format_version":4,)" + kdf + "}", "missing field `max_serial`"},
        {"missing kdf", R"({"vault_id":"id-1","max_serial":9,"format_version":4})", "missing field `kdf`"},
        {"duplicate key", R"({"vault_id":"id-1","vault_id":"id-2","max_serial":9,"format_version":4,)" + kdf + "}", ""},
        {"serial as text", R"({"vault_id":"id-1","max_serial":"9","format_version":4,)" + kdf + "}", ""},
        {"negative version", R"({"vault_id":"id-1","max_serial":9,"format_version":-1,)" + kdf + "}", ""},
        {"prior salt not text",
         R"({"vault_id":"id-1","max_serial":9,"format_version":4,)" + kdf + R"(,"prior_salts":[1]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_local_state(test::as_bytes(c.text));
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, minimal_state());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        if (!c.error->empty()) {
            EXPECT_EQ(r.error().message, *c.error);
        }
    }
    // Costs out of bounds are recorded facts, not a reason to forget the record.
    auto wide = parse_local_state(test::as_bytes(
        R"({"vault_id":"x","max_serial":1,"format_version":9,"kdf":{"algorithm":"scrypt","m_cost":1,"t_cost":99,"p_cost":0}})"));
    ASSERT_TRUE(wide.has_value());
    // The algorithm name and costs come back as written, even p_cost 0, with nothing clamped or
    // replaced by defaults.
    EXPECT_EQ(wide->kdf, (KdfParams{"scrypt", 1, 99, 0}));
}

// Starts from a record that matches and breaks one condition per case, so a failure points at a
// single comparison. An absent serial or salt counts as a mismatch, not as a condition to skip.
TEST(LocalStateChecks, LastSyncedRevisionNeedsSameVaultSerialAndSalt) {
    vault::Vault v = test::sample_vault("c29tZXNhbHQ");
    LocalVaultState s = minimal_state();
    s.vault_id = v.effective_vault_id();
    s.last_synced_serial = v.serial_number;
    s.last_synced_salt = WipedText("c29tZXNhbHQ=");
    EXPECT_TRUE(is_last_synced_revision(v, s));  // trailing "=" does not count

    struct Case {
        const char* name;
        void (*change)(LocalVaultState&);
    };
    const Case cases[] = {
        {"other vault", [](LocalVaultState& x) { x.vault_id = "other"; }},
        {"other serial", [](LocalVaultState& x) { x.last_synced_serial = 6; }},
        {"no serial", [](LocalVaultState& x) { x.last_synced_serial.reset(); }},
        {"other salt", [](LocalVaultState& x) { x.last_synced_salt = WipedText("c29tZXNhbHR"); }},
        {"no salt", [](LocalVaultState& x) { x.last_synced_salt.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVaultState changed = s;
        c.change(changed);
        EXPECT_FALSE(is_last_synced_revision(v, changed));
    }
}

// The vault id is asked first, since marks of another vault say nothing about this one: the first
// case has each number below its mark and still answers false. For the same vault, one value below
// its mark is enough.
TEST(LocalStateChecks, MergeRollbackAnswersInOrder) {
    vault::Vault remote = test::sample_vault();  // serial 7, version 4
    LocalVaultState s = minimal_state();         // max_serial 9, format_version 4
    s.vault_id = remote.effective_vault_id();
    struct Case {
        const char* name;
        std::optional<std::string> vault_id;  // none: the remote's
        std::uint64_t local_serial;
        std::uint32_t local_version;
        std::optional<std::uint64_t> last_synced_serial;
        std::uint32_t remote_version;
        bool rolls_back;
    };
    // The record is at max_serial 9 and format_version 4. Local serial 8 is below 9; the remote at
    // 7 is below a last sync at 8 but not below one at 7; remote version 3 is below 4 although the
    // local 5 is not. The last case shows that the remote's serial 7 is measured against
    // last_synced_serial and not against max_serial 9, or it would roll back.
    const Case cases[] = {
        {"other vault, even below every mark", "other", 1, 1, 100, 1, false},
        {"local serial below max", std::nullopt, 8, 4, std::nullopt, 4, true},
        {"local version below mark", std::nullopt, 9, 3, std::nullopt, 4, true},
        {"remote below last sync", std::nullopt, 9, 4, 8, 4, true},
        {"remote at last sync", std::nullopt, 9, 4, 7, 4, false},
        {"remote version below mark", std::nullopt, 12, 5, std::nullopt, 3, true},
        {"nothing below", std::nullopt, 9, 4, std::nullopt, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalVaultState state = s;
        if (c.vault_id) state.vault_id = *c.vault_id;
        state.last_synced_serial = c.last_synced_serial;
        vault::Vault r = remote;
        r.version = c.remote_version;
        EXPECT_EQ(merge_would_roll_back(r, c.local_serial, c.local_version, state), c.rolls_back);
    }
}

// Gives each test its own random key. state_path() and snapshot_path() name the files directly, so
// tests can damage, remove or compare them without going through the code under test.
class LocalState : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        key_ = random_key();
    }
    void TearDown() override {
        // The portable-mode test sets this override and may leave early on a failed ASSERT.
        // Cleared here, it cannot reach the next test in the same process.
        core::clear_data_dir_override();
        LocalEnvTest::TearDown();
    }

    fs::path state_path() const { return user_data_path() / core::kLocalStateFile; }
    fs::path snapshot_path() const { return user_data_path() / core::kBaseSnapshotFile; }

    // Uses EXPECT because ASSERT needs a function that returns void. On failure the caller gets a
    // default record and can go on.
    LocalVaultState read_or_fail() {
        auto s = read_local_state(*key_);
        EXPECT_TRUE(s.has_value());
        return s.value_or(LocalVaultState{});
    }

    hardening::SharedKey key_;
};

// A record that cannot be used reads as no value in each case: no file yet, another key, a flipped
// bit, or content that opens but lacks fields. The good write and read in between shows that the
// refusals do not come from the setup.
TEST_F(LocalState, ReadsNothingFromMissingDamagedOrForeignFiles) {
    EXPECT_FALSE(read_local_state(*key_).has_value());
    ASSERT_TRUE(write_local_state(minimal_state(), *key_).has_value());
    EXPECT_EQ(read_local_state(*key_), minimal_state());
    EXPECT_TRUE(test::has_mode(state_path(), 0600));

    EXPECT_FALSE(read_local_state(*random_key()).has_value());
    std::string bytes = read_file(state_path());
    bytes[bytes.size() / 2] ^= 1;
    put_file(state_path(), bytes);
    EXPECT_FALSE(read_local_state(*key_).has_value());

    // Sealed correctly but not a record.
    const auto sub = derive_subkey(key_->bytes(), label::kLocalState);
    // Sealed with the subkey the record itself uses, so opening works and the refusal has to come
    // from the parser: max_serial, format_version and kdf are missing.
    auto blob = seal_blob(test::as_bytes(R"({"vault_id":"x"})"), sub->bytes());
    put_file(state_path(), std::string(blob->begin(), blob->end()));
    EXPECT_FALSE(read_local_state(*key_).has_value());
}

// Each step: the session parameters in force, the saved vault's serial and version, then the marks
// expected afterwards.
struct HighWaterStep {
    KdfParams session;
    std::uint64_t serial;
    std::uint32_t version;
    std::uint64_t max_serial;
    std::uint32_t format_version;
    KdfParams kdf;
};

// The steps run in order on one record, so each expectation depends on the rows before it. The
// three costs rise separately: the fourth row's session of 19456, 2, 2 leaves memory at 65536 and
// time at 4 but lifts parallelism from 1 to 2. The last row ends at 262144, 4, 2, a combination
// that no session here used.
const HighWaterStep kHighWaterSteps[] = {
    {{"argon2id", 65536, 3, 1}, 5, 4, 5, 4, {"argon2id", 65536, 3, 1}},
    {{"argon2id", 65536, 3, 1}, 3, 4, 5, 4, {"argon2id", 65536, 3, 1}},
    {{"argon2id", 65536, 4, 1}, 6, 4, 6, 4, {"argon2id", 65536, 4, 1}},
    {{"argon2id", 19456, 2, 2}, 6, 3, 6, 4, {"argon2id", 65536, 4, 2}},
    {{"argon2id", 262144, 2, 1}, 2, 5, 6, 5, {"argon2id", 262144, 4, 2}},
};

TEST_F(LocalState, SavesRaiseEachMarkAndNeverLowerIt) {
    // The threadsafe style starts the test binary again for the child and runs this test from its
    // beginning there, instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: the session parameters are process-wide and cannot be unset again.
    EXPECT_EXIT(
        {
            vault::Vault v = test::sample_vault();
            for (const HighWaterStep& s : kHighWaterSteps) {
                // Has to come before the save, which takes the KDF costs for the record from the
                // session parameters when they are known.
                remember_session_kdf(s.session);
                v.serial_number = s.serial;
                v.version = s.version;
                CHILD_CHECK(save_vault_envelope(v, *key_).has_value());
                const LocalVaultState state = read_or_fail();
                CHILD_CHECK_EQ(state.max_serial, s.max_serial);
                CHILD_CHECK_EQ(state.format_version, s.format_version);
                CHILD_CHECK_EQ(state.kdf, s.kdf);
            }
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Two stored records that must not feed into the one for v: one cannot be opened, the other
// belongs to another vault. Both hold max_serial 50 and sync fields, and both must give way to
// `fresh`, with the saved serial 3 and no sync fields.
TEST_F(LocalState, ForeignOrOtherVaultRecordIsReplacedByTheSavedVaultsValues) {
    vault::Vault v = test::sample_vault();
    v.serial_number = 3;
    LocalVaultState high = full_state();
    high.vault_id = v.effective_vault_id();
    high.max_serial = 50;

    // Sealed under another key: unreadable, so the save starts afresh.
    ASSERT_TRUE(write_local_state(high, *random_key()).has_value());
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    LocalVaultState fresh = minimal_state();
    fresh.vault_id = v.effective_vault_id();
    fresh.max_serial = 3;
    // No session parameters in this process: the ones of the file just saved.
    EXPECT_EQ(read_or_fail(), fresh);

    // Readable, but another vault's.
    LocalVaultState other = full_state();
    other.max_serial = 50;
    ASSERT_TRUE(write_local_state(other, *key_).has_value());
    ASSERT_TRUE(record_saved_revision(v, *key_).has_value());
    EXPECT_EQ(read_or_fail(), fresh);
}

// A save updates the marks and the account e-mail and leaves the sync fields alone; a sync with an
// ETag replaces them. The sample vault's serial 7 is below max_serial 9, so after the first save
// the trimmed e-mail is the one difference from s.
TEST_F(LocalState, SaveKeepsSyncBookkeepingAndSyncReplacesIt) {
    vault::Vault v = test::sample_vault();
    v.google_account_email = WipedText("  new@example.org ");
    LocalVaultState s = full_state();
    s.vault_id = v.effective_vault_id();
    ASSERT_TRUE(write_local_state(s, *key_).has_value());

    auto saved = record_saved_revision(v, *key_);
    ASSERT_TRUE(saved.has_value());
    LocalVaultState expected = s;
    expected.google_account_email = WipedText("new@example.org");
    EXPECT_EQ(read_or_fail(), expected);
    EXPECT_EQ(*saved, expected);

    // An empty ETag is only a save: no snapshot, last-synced fields untouched.
    ASSERT_TRUE(record_synced_revision(v, *key_, "").has_value());
    EXPECT_EQ(read_or_fail(), expected);
    EXPECT_FALSE(fs::exists(snapshot_path()));

    // Above the recorded 9, so the sync has to raise max_serial along with the last-synced serial.
    v.serial_number = 12;
    ASSERT_TRUE(record_synced_revision(v, *key_, "\"e2\"").has_value());
    const LocalVaultState synced = read_or_fail();
    EXPECT_EQ(synced.last_synced_etag, WipedText("\"e2\""));
    EXPECT_EQ(synced.last_synced_serial, 12u);
    EXPECT_EQ(synced.last_synced_salt, v.salt);
    // A sync with an ETag clears these two fields, while prior_salts is carried over.
    EXPECT_FALSE(synced.superseded_remote_etag.has_value());
    EXPECT_FALSE(synced.pre_upgrade_payload_sha256.has_value());
    EXPECT_EQ(synced.max_serial, 12u);
    EXPECT_EQ(synced.prior_salts, s.prior_salts);
    ASSERT_TRUE(fs::exists(snapshot_path()));
    EXPECT_EQ(synced.base_snapshot_serial, 12u);
    EXPECT_EQ(synced.base_snapshot_sha256, WipedText(sha256_hex(test::as_bytes(read_file(snapshot_path())))));
    EXPECT_TRUE(is_last_synced_revision(v, synced));
}

// Here, unlike on a save, the marks do go down: max_serial from 50 to 7, format version from 5 to
// 4, and the KDF costs to the recommended ones. The vault id, the prior salts and the account
// e-mail survive.
TEST_F(LocalState, RebaselinesResetTheMarksToTheAcceptedVault) {
    vault::Vault v = test::sample_vault();  // serial 7, below the record's 50
    LocalVaultState high = full_state();
    high.vault_id = v.effective_vault_id();
    high.max_serial = 50;
    high.format_version = 5;
    high.kdf = {"argon2id", 262144, 6, 4};

    struct Case {
        const char* name;
        int op;  // 0: rebaseline with ETag, 1: rebaseline without, 2: without snapshot
        std::optional<std::string> etag;
    };
    const Case cases[] = {
        {"rebaseline with ETag", 0, "\"e9\""},        {"rebaseline with empty ETag", 0, ""},
        {"rebaseline without ETag", 0, std::nullopt}, {"without snapshot", 2, "\"e8\""},
        {"without snapshot, empty ETag", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_local_state(high, *key_).has_value());
        // Stands for a snapshot from an earlier sync. It must be replaced when the rebaseline
        // counts as a sync and removed otherwise.
        put_file(snapshot_path(), "old snapshot");
        const auto etag = c.etag ? std::optional<std::string_view>(*c.etag) : std::nullopt;
        auto r = c.op == 0 ? rebaseline_local_state(v, *key_, etag)
                           : rebaseline_local_state_without_snapshot(v, *key_, *c.etag);
        ASSERT_TRUE(r.has_value());
        const LocalVaultState s = read_or_fail();
        EXPECT_EQ(s, *r);
        EXPECT_EQ(s.vault_id, high.vault_id);
        EXPECT_EQ(s.max_serial, 7u);
        EXPECT_EQ(s.format_version, 4u);
        EXPECT_EQ(s.kdf, KdfParams::recommended());  // nothing else known in this process
        EXPECT_EQ(s.prior_salts, high.prior_salts);
        EXPECT_EQ(s.google_account_email, high.google_account_email);

        // A rebaseline counts as a sync when it brings a non-empty ETag; the variant without
        // snapshot does not, whatever its ETag.
        const bool synced = c.op == 0 && c.etag && !c.etag->empty();
        EXPECT_EQ(s.last_synced_etag.has_value(), synced);
        EXPECT_EQ(s.last_synced_serial.has_value(), synced);
        EXPECT_EQ(s.base_snapshot_serial.has_value(), synced);
        if (synced) {
            EXPECT_EQ(s.last_synced_etag, WipedText(*c.etag));
            EXPECT_EQ(s.base_snapshot_sha256, WipedText(sha256_hex(test::as_bytes(read_file(snapshot_path())))));
        } else {
            EXPECT_FALSE(fs::exists(snapshot_path()));
        }
        // Without a snapshot, a non-empty ETag is kept as the superseded one. The pre-upgrade
        // digest is set in that variant even when the ETag is empty, and the plain rebaseline
        // drops the old one.
        const bool superseded = c.op == 2 && !c.etag->empty();
        EXPECT_EQ(s.superseded_remote_etag, superseded ? std::optional<WipedText>(WipedText(*c.etag)) : std::nullopt);
        EXPECT_EQ(s.pre_upgrade_payload_sha256.has_value(), c.op == 2);
    }
}

// White space around the address is cut before it is compared or stored, so a blank one counts as
// none. Passing no address removes a stored one but keeps the record.
TEST_F(LocalState, AccountEmailIsTrimmedAndOnlyWrittenWhenItChanges) {
    // No record and no e-mail: nothing to write.
    ASSERT_TRUE(record_account_email(*key_, std::string_view(" \t")).has_value());
    EXPECT_FALSE(fs::exists(state_path()));

    // No record: one is started from the vault on disk (which opens under the key).
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());
    // Removes the record but keeps the vault file, so the new record has to take its id and serial
    // from there.
    fs::remove(state_path());
    ASSERT_TRUE(record_account_email(*key_, std::string_view(" me@example.org\n")).has_value());
    LocalVaultState s = read_or_fail();
    EXPECT_EQ(s.vault_id, v.effective_vault_id());
    EXPECT_EQ(s.max_serial, v.serial_number);
    EXPECT_EQ(s.google_account_email, WipedText("me@example.org"));
    EXPECT_EQ(local_state_account_email(*key_), "me@example.org");

    const std::string bytes = read_file(state_path());
    ASSERT_TRUE(record_account_email(*key_, std::string_view("me@example.org ")).has_value());
    EXPECT_EQ(read_file(state_path()), bytes);  // a rewrite would carry a fresh nonce

    ASSERT_TRUE(record_account_email(*key_, std::nullopt).has_value());
    EXPECT_FALSE(read_or_fail().google_account_email.has_value());
    EXPECT_EQ(local_state_account_email(*key_), std::nullopt);
}

// A new record needs the vault's id and serial. Without the vault file the call fails with
// NotFound and leaves no partial record, whereas a blank address in the same situation succeeds,
// as the test above shows.
TEST_F(LocalState, AccountEmailWithoutRecordNeedsTheVaultFile) {
    auto r = record_account_email(*key_, std::string_view("me@example.org"));
    ASSERT_FALSE(r.has_value());
    // Checked with ASSERT because the next line dereferences io().
    ASSERT_EQ(r.error().kind(), StorageError::Kind::Io);
    EXPECT_EQ(r.error().io()->kind, fsutil::IoErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(state_path()));
}

// With the data directory override set, each call reports success but leaves no file in that
// directory.
TEST_F(LocalState, PortableModeNeitherReadsNorWrites) {
    const fs::path stick = root_ / "stick";
    fs::create_directories(stick);
    core::set_data_dir_override(stick);
    const vault::Vault v = test::sample_vault();

    ASSERT_TRUE(write_local_state(minimal_state(), *key_).has_value());
    ASSERT_TRUE(record_saved_revision(v, *key_).has_value());
    ASSERT_TRUE(record_synced_revision(v, *key_, "\"e\"").has_value());
    ASSERT_TRUE(rebaseline_local_state(v, *key_, std::string_view("\"e\"")).has_value());
    ASSERT_TRUE(record_account_email(*key_, std::string_view("me@example.org")).has_value());
    EXPECT_TRUE(test::names_in(stick).empty());

    // A file put there by other means is not read either.
    core::clear_data_dir_override();
    // Written with the override cleared and under key_, this is a record that would open. After
    // the copy, the mode alone is the reason why it is not read.
    ASSERT_TRUE(write_local_state(minimal_state(), *key_).has_value());
    fs::copy_file(state_path(), stick / core::kLocalStateFile);
    core::set_data_dir_override(stick);
    EXPECT_FALSE(read_local_state(*key_).has_value());
}

}  // namespace
}  // namespace tarnwick::storage
