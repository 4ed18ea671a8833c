/*
 * Re-keys a vault under a new master passphrase and checks that a change replaces the vault, the
 * session key and the companion files together, while a refusal or a failed write leaves them as
 * they were. The fixture holds the session: unlocked() fills vault_ and key_ and saves them, and
 * change() hands both over by reference, so tests copy them first and compare afterwards. One test
 * runs the same change as separate steps, in the order check, plan, derive, apply, with the
 * session altered before the last. Directory snapshots show what happened on disk. The salt
 * merging and the clean-up of old copies are also tested on their own, without a change around
 * them.
 */
#include "storage/passphrase_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "fsutil.h"
#include "storage/attempts.h"
#include "storage/base_snapshot.h"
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

// Long and varied enough to pass the length and strength checks, so a case that uses it and is
// refused is refused for some other reason.
constexpr std::string_view kNewPassphrase = "plum harbour seventeen lanterns";
// The same accented phrase composed (NFC) and decomposed.
constexpr std::string_view kComposed =
    "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
    "e au caf\xc3\xa9 noir";
// The bytes differ from the composed form, for instance e cc 80 here against c3 a8 there, so only
// normalisation can make the two equal. The literal is split after \x81 because a hex escape takes
// in following hex digits, and the next letter is an e.
constexpr std::string_view kDecomposed =
    "Cre\xcc\x80me bru\xcc\x82le\xcc\x81"
    "e au cafe\xcc\x81 noir";

// Stands in for an unlocked session. Tests reach the vault and key through the same two members
// that the change updates, so what they expect to find again has to be copied beforehand.
class PassphraseChange : public test::StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        // The count of failed decryptions lives outside the fixture. Without the reset, a wrong
        // passphrase tried in an earlier test would spoil the expectation of 0 in the refusals
        // test.
        storage::reset_failed_decryptions();
    }
    void TearDown() override {
        // The hook is global and can hold a lambda that refers to a test's locals; clearing it
        // here covers a test that ends before its own reset.
        testing::set_rekey_hook({});
        StorageTest::TearDown();
    }

    // A vault as an unlock leaves it: saved under the key of the parts' passphrase (legacy
    // parameters), the session parameters set, the saved revision recorded.
    void unlocked(const test::EnvelopeParts& parts = {}, std::uint32_t version = 4) {
        // parts.kdf must hold a value. The default parts carry the legacy set, which is why later
        // checks compare the session parameters with KdfParams::legacy().
        remember_session_kdf(*parts.kdf);
        key_ = test::master_key_for(parts);
        vault_ = test::sealed_sample_vault(*key_, version);
        // A failed ASSERT here returns from unlocked() alone, because gtest does not leave the
        // calling test; the failure is recorded but the caller's next lines still run.
        ASSERT_TRUE(save_vault_envelope(vault_, *key_).has_value());
    }

    // Runs the whole change on the session. vault_ and key_ are in-out arguments: new values on
    // success, untouched on a refusal.
    Result<PassphraseChangeResult, StorageError> change(std::string_view current, std::string_view replacement) {
        return change_master_passphrase(test::as_bytes(current), test::as_bytes(replacement), vault_, key_);
    }

    vault::Vault vault_;
    // A change points this at another key object instead of overwriting the old one, so a copy of
    // the handle taken earlier still opens what the old key sealed.
    hardening::SharedKey key_;
};

// Sets up companion data that a change has to carry over or clear, runs one change, then checks
// the result, the session, the vault file, the local state, the base snapshot and the log in turn.
TEST_F(PassphraseChange, ReKeysTheVaultAndBringsTheCompanionFilesAlong) {
    unlocked();
    ASSERT_TRUE(record_synced_revision(vault_, *key_, "etag-1").has_value());
    {
        LocalVaultState s = *read_local_state(*key_);
        // Eight salts fill the list to its limit. The vault's own salt then makes nine, so
        // earlier-salt-0 has to fall out, leaving earlier-salt-1 in front and the former salt at
        // the back.
        for (int i = 0; i < 8; ++i) s.prior_salts.emplace_back("earlier-salt-" + std::to_string(i));
        ASSERT_TRUE(write_local_state(s, *key_).has_value());
    }
    // The first four names are copies under the old key and count as removed, the .tmp file is a
    // leftover of an interrupted write, and notes.txt is no vault file and has to survive.
    for (std::string_view name :
         {"local_vault.enc.conflict-1700000000-0", "local_vault.enc.corrupt-x", "local_vault.enc.bak",
          "local_vault.enc.premigrate", ".local_vault.enc.9.9.tmp", "notes.txt"})
        put_file(dir() / name, "old");
    // Gives the change a kept key to drop: has_pre_upgrade_key() must be false afterwards, since
    // that key belongs to the time before the new passphrase.
    set_pre_upgrade_key(KdfParams::legacy(), test::random_key());
    const vault::Vault before = vault_;
    const hardening::SharedKey old_key = key_;

    // The vault was unlocked with the legacy set: a new key never costs less than that or the
    // recommended set.
    const KdfParams ratcheted = KdfParams::max_of(KdfParams::legacy(), KdfParams::recommended());

    auto r = change(test::kPassphrase, kNewPassphrase);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_EQ(r->salt.size(), 22u);
    EXPECT_NE(r->salt, before.salt.view());
    // Four of the five were planted above. The fifth is made by the change itself and removed
    // again once it has succeeded.
    EXPECT_EQ(r->removed, 5u);  // conflict, corrupt, .bak, .premigrate and the .prechange copy
    EXPECT_EQ(r->failed, 0u);
    // Comparing the full list also shows that the planted .tmp file is gone, although it is not
    // part of the 5 counted.
    EXPECT_EQ(test::names_in(dir()), (std::vector<std::string>{"local_state.enc", "local_vault.base.enc",
                                                               "local_vault.enc", "notes.txt", "tarnwick.log"}));

    // Compares the key contents, since two different handles could still hold the same key.
    EXPECT_FALSE(hardening::keys_equal(*key_, *old_key));
    EXPECT_EQ(vault_.salt, WipedText(r->salt));
    // Exactly one step up: the whole re-keying counts as a single revision of the vault.
    EXPECT_EQ(vault_.serial_number, before.serial_number + 1);
    EXPECT_GT(vault_.updated_at, before.updated_at);
    EXPECT_EQ(vault_.vault_id, before.vault_id);
    // Passwords are encrypted inside the vault as well as with the file around it. Opening them
    // with the new key shows that the entries themselves were sealed again.
    EXPECT_EQ(test::entry_passwords(vault_, *key_), test::kSealedPasswords);
    EXPECT_EQ(storage::session_kdf_params(), ratcheted);
    EXPECT_FALSE(has_pre_upgrade_key());

    const std::string file = read_file(vault_path());
    auto reopened = open_vault_envelope(test::as_bytes(file), *key_);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(vault::Vault::is_identical(reopened->vault, vault_));
    EXPECT_FALSE(open_vault_envelope(test::as_bytes(file), *old_key).has_value());
    // The envelope has to name the parameters the new key was derived with, or the next unlock
    // would derive a different key from the right passphrase.
    EXPECT_EQ(parse_envelope(test::as_bytes(file))->kdf, ratcheted);

    const std::optional<LocalVaultState> state = read_local_state(*key_);
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->prior_salts.size(), 8u);
    EXPECT_EQ(state->prior_salts.front(), WipedText("earlier-salt-1"));
    EXPECT_EQ(state->prior_salts.back(), before.salt);
    EXPECT_EQ(state->last_synced_etag, WipedText("etag-1"));
    EXPECT_EQ(state->max_serial, vault_.serial_number);
    EXPECT_EQ(state->kdf, ratcheted);
    // The old key must fail here too; a state file still readable with it would have been left
    // behind by the change.
    EXPECT_FALSE(read_local_state(*old_key).has_value());
    const std::optional<vault::Vault> snapshot = read_base_snapshot(*key_, state);
    ASSERT_TRUE(snapshot.has_value());
    // The snapshot carries the new salt, so it was rewritten with the vault and not merely kept;
    // its passwords open with the same new key.
    EXPECT_EQ(snapshot->salt, WipedText(r->salt));
    EXPECT_EQ(test::entry_passwords(*snapshot, *key_), test::kSealedPasswords);

    EXPECT_EQ(test::audit_lines_in(dir()).back(),
              (test::AuditLine{"SECURITY_AUDIT", "Master passphrase changed; vault re-keyed under a new salt", false}));

    // Last, since a wrong passphrase counts: the old passphrase no longer unlocks the file.
    auto old_unlock = unlock_vault(test::as_bytes(test::kPassphrase), test::as_bytes(file));
    // The file now holds a new salt and new parameters, so the old passphrase derives a key that
    // does not open it, which is reported as a Crypto error.
    ASSERT_FALSE(old_unlock.has_value());
    EXPECT_EQ(old_unlock.error().kind(), StorageError::Kind::Crypto);
}

// Runs the refusals one after another on a single unlocked vault. The comparison state is taken
// after prepare(), so what a case plants or damages is not mistaken for an effect of the change.
TEST_F(PassphraseChange, RefusalsLeaveEveryFileAndTheSessionAsTheyWere) {
    struct Case {
        const char* name;
        std::string current;
        std::string replacement;
        std::function<void(vault::Vault&)> prepare;
        StorageError expected;
    };
    const auto nothing = [](vault::Vault&) {};
    // Rows differ from a good request in one respect. "aaaaaaaaaaaa" has twelve characters and
    // passes the length check, so its weakness decides. The two accented spellings are not this
    // vault's passphrase, yet the answer is "same passphrase": the two inputs are compared before
    // the current one is tried against the key.
    const Case cases[] = {
        {"pending sync decision", std::string(test::kPassphrase), std::string(kNewPassphrase),
         [this](vault::Vault&) { put_file(dir() / core::kPendingRemoteFile, "staged"); },
         StorageError::pending_sync_decision()},
        {"new passphrase too short", std::string(test::kPassphrase), "plum tree", nothing,
         StorageError::passphrase_too_short()},
        {"new passphrase too weak", std::string(test::kPassphrase), "aaaaaaaaaaaa", nothing,
         StorageError::passphrase_too_weak(0)},
        {"current passphrase not UTF-8", "\xff\xfe correct horse", std::string(kNewPassphrase), nothing,
         StorageError::format("Invalid UTF-8 passphrase")},
        {"same passphrase", std::string(test::kPassphrase), std::string(test::kPassphrase), nothing,
         StorageError::same_passphrase()},
        {"same passphrase after NFC", std::string(kComposed), std::string(kDecomposed), nothing,
         StorageError::same_passphrase()},
        {"invalid vault salt", std::string(test::kPassphrase), std::string(kNewPassphrase),
         [](vault::Vault& v) { v.salt = "!"; }, StorageError::format("Invalid salt string in vault")},
        {"wrong current passphrase", std::string(test::kWrongPassphrase), std::string(kNewPassphrase), nothing,
         StorageError::wrong_passphrase()},
        {"an entry that does not open", std::string(test::kPassphrase), std::string(kNewPassphrase),
         [](vault::Vault& v) { v.root.entries.front().encrypted_password_b64 = test::b64(test::as_bytes("x")); },
         StorageError::format("Some entries cannot be decrypted; refusing to change the passphrase")},
    };
    unlocked();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two copies are needed: this one, from before the damage, restores the vault for the next
        // case, while session, from after it, is what the refusal must leave in place.
        const vault::Vault saved = vault_;
        c.prepare(vault_);
        const vault::Vault session = vault_;
        const hardening::SharedKey session_key = key_;
        const test::DirSnapshot before = test::snapshot(dir());

        auto r = change(c.current, c.replacement);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(test::snapshot(dir()), before);
        EXPECT_TRUE(vault::Vault::is_identical(vault_, session));
        EXPECT_EQ(key_, session_key);
        EXPECT_EQ(storage::session_kdf_params(), KdfParams::legacy());
        // Holds for the wrong current passphrase as well: unlike a failed unlock_vault, a refused
        // change does not add to the count.
        EXPECT_EQ(storage::failed_decryptions(), 0u);

        // Undoes prepare() for the next case. The staged file exists after one case only, so the
        // result of deleting it is ignored.
        vault_ = saved;
        (void)fsutil::secure_delete(dir() / core::kPendingRemoteFile);
    }
}

// The change in steps, as a window runs it with the derivation on a worker: what appears on disk or
// in the session while the keys are derived is refused before anything is written.
TEST_F(PassphraseChange, SteppedChangeRefusesWhatChangedWhileItDerived) {
    struct Case {
        const char* name;
        std::function<void(vault::Vault&)> meanwhile;
        std::optional<StorageError> expected;  // none: the change goes through
    };
    const Case cases[] = {
        {"nothing changed", [](vault::Vault&) {}, std::nullopt},
        {"a sync decision was staged", [this](vault::Vault&) { put_file(dir() / core::kPendingRemoteFile, "staged"); },
         StorageError::pending_sync_decision()},
        {"the session adopted another salt", [](vault::Vault& v) { v.salt = "c29tZW90aGVyc2FsdHRleHQ"; },
         StorageError::session_superseded()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting over is necessary because the first case succeeds and leaves a new key, salt
        // and parameters behind.
        unlocked();
        // Takes nothing but the two passphrases, so bad input can be turned down before a plan
        // exists or a slow derivation starts.
        ASSERT_TRUE(
            check_passphrase_change(test::as_bytes(test::kPassphrase), test::as_bytes(kNewPassphrase)).has_value());
        auto plan = plan_passphrase_change(vault_);
        ASSERT_TRUE(plan.has_value()) << plan.error().fmt();
        EXPECT_EQ(plan->before, KdfParams::legacy());
        // The wrong passphrase shows up in this step, where the derived key is held against the
        // session key. The same plan then serves the correct attempt, so a failed one does not use
        // it up.
        auto wrong = derive_passphrase_change(test::as_bytes(test::kWrongPassphrase), test::as_bytes(kNewPassphrase),
                                              *plan, *key_);
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error(), StorageError::wrong_passphrase());
        auto derived =
            derive_passphrase_change(test::as_bytes(test::kPassphrase), test::as_bytes(kNewPassphrase), *plan, *key_);
        ASSERT_TRUE(derived.has_value()) << derived.error().fmt();

        c.meanwhile(vault_);
        const hardening::SharedKey session_key = key_;
        const test::DirSnapshot before = test::snapshot(dir());
        // Looks at the disk and the session again before writing. A vault salt that no longer
        // matches the plan means the derived key was checked against a session that has since been
        // replaced.
        auto r = apply_passphrase_change(*derived, *plan, vault_, key_);
        if (c.expected) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.expected);
            EXPECT_EQ(test::snapshot(dir()), before);
            EXPECT_EQ(key_, session_key);
            (void)fsutil::secure_delete(dir() / core::kPendingRemoteFile);
            // The altered salt in vault_ needs no repair, since unlocked() replaces the vault in
            // the next round.
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        EXPECT_EQ(r->salt, plan->new_salt);
        // The session takes over the very key derived earlier; nothing is derived a second time
        // while applying.
        EXPECT_EQ(key_, *derived);
        EXPECT_EQ(test::entry_passwords(vault_, *key_), test::kSealedPasswords);
        const std::string file = read_file(vault_path());
        EXPECT_TRUE(open_vault_envelope(test::as_bytes(file), *key_).has_value());
        EXPECT_EQ(parse_envelope(test::as_bytes(file))->kdf, plan->after);
    }
}

TEST_F(PassphraseChange, ReadOnlyLocationIsRefusedFirst) {
    fs::create_directories(dir());
    // The first callback unlocks and saves while the directory can still be written; the second
    // runs once it is read-only and reports through its return value, which is explained at the
    // final check.
    const int rc = test::run_with_read_only_dir(
        root_, dir(), [&] { unlocked(); },
        [&](test::ReadOnlyBy) {
            // The current passphrase is wrong and the new one too short, so three refusals
            // compete, and the location has to win.
            auto r = change(test::kWrongPassphrase, "x");
            if (r.has_value()) return 1;
            return r.error() == StorageError::read_only_location() ? 0 : 2;
        });
    if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: changed, 2: another error";
}

// A version 3 vault accepts the bytes as typed, while version 4 goes by their NFC form. With the
// decomposed phrase typed each time, a version 4 vault keyed from the raw bytes therefore gets a
// key that does not match.
TEST_F(PassphraseChange, CurrentPassphraseSpellingThatCountsDependsOnTheVaultVersion) {
    struct Case {
        const char* name;
        std::uint32_t version;
        bool keyed_from_typed_bytes;  // the session key came from the decomposed bytes themselves
        bool accepted;
    };
    const Case cases[] = {
        {"version 3 keyed from the typed bytes", 3, true, true},
        {"version 4 keyed from the typed bytes", 4, true, false},
        {"version 4 keyed from NFC", 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvelopeParts parts = test::EnvelopeParts().with_passphrase(std::string(kDecomposed));
        if (c.keyed_from_typed_bytes) parts.keyed_from_typed_bytes();
        unlocked(parts, c.version);

        auto r = change(kDecomposed, kNewPassphrase);
        if (!c.accepted) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), StorageError::wrong_passphrase());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        // A version 3 vault leaves the change as version 4, so from then on its passphrase counts
        // in NFC form.
        EXPECT_EQ(vault_.version, 4u);
        EXPECT_EQ(test::entry_passwords(vault_, *key_), test::kSealedPasswords);
    }
}

// Breaks the change at a chosen stage through the rekey hook and expects the previous files,
// session and parameters back, plus one warning in the log.
TEST_F(PassphraseChange, FailedWriteOrReadBackPutsTheOldFilesBack) {
    struct Case {
        const char* name;
        bool state_file;  // whether local_state.enc existed before the change
        testing::RekeyStage stage;
        std::function<void()> fault;
        StorageError expected;
        std::string reason;
    };
    // The faults are armed inside the hook, so the saves made during setup are not hit. The two
    // read-back cases damage the file differently: one still parses as JSON but has an empty
    // payload, the other is not JSON.
    const Case cases[] = {
        {"write fails", true, testing::RekeyStage::BeforeSave,
         [] { fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO); },
         StorageError::from(fsutil::io_error_from_errno(EIO)), "write failed"},
        {"read-back fails", true, testing::RekeyStage::AfterSave,
         [this] { put_file(vault_path(), R"({"salt":"c29tZXNhbHQ","payload_b64":""})"); },
         StorageError::format("Passphrase change verification failed"), "verification failed"},
        {"read-back fails without a local state before", false, testing::RekeyStage::AfterSave,
         [this] { put_file(vault_path(), "damaged"); }, StorageError::format("Passphrase change verification failed"),
         "verification failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlocked();
        ASSERT_TRUE(record_synced_revision(vault_, *key_, "etag-1").has_value());
        // With no state file beforehand, putting things back means leaving none behind; the
        // snapshot comparison would show one the change had created.
        if (!c.state_file) (void)fsutil::secure_delete(dir() / core::kLocalStateFile);
        const vault::Vault session = vault_;
        const hardening::SharedKey session_key = key_;
        // With false the snapshot leaves out the log, which gains a line during the rollback and
        // is compared separately below.
        const test::DirSnapshot before = test::snapshot(dir(), false);
        const std::vector<test::AuditLine> log_before = test::audit_lines_in(dir());
        testing::set_rekey_hook([&c](testing::RekeyStage stage) {
            if (stage == c.stage) c.fault();
        });

        auto r = change(test::kPassphrase, kNewPassphrase);
        // Cleared before the ASSERT lines, which may return from the test while the lambda still
        // refers to c.
        testing::set_rekey_hook({});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(test::snapshot(dir(), false), before);
        std::vector<test::AuditLine> log = log_before;
        // The whole log is compared, so this also shows that no success line was written before
        // the rollback.
        log.push_back({"WARN", "Passphrase change rolled back: " + c.reason, false});
        EXPECT_EQ(test::audit_lines_in(dir()), log);
        EXPECT_TRUE(vault::Vault::is_identical(vault_, session));
        EXPECT_EQ(key_, session_key);
        EXPECT_EQ(storage::session_kdf_params(), KdfParams::legacy());
        if (c.state_file) {
            EXPECT_TRUE(read_local_state(*key_).has_value());
        }
    }
}

// The merge takes the first list, then the second, skips texts already seen and keeps the last
// eight of what is left.
TEST(PassphraseChangeHelpers, PriorSaltsKeepFirstOccurrencesAndTheLastEight) {
    const auto texts = [](std::initializer_list<std::string_view> l) {
        std::vector<WipedText> out;
        for (std::string_view s : l) out.emplace_back(s);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<WipedText> first, second, expected;
    };
    // In the duplicates row a and b are taken, the second a and the second b are skipped, and c is
    // added. In the last row nine distinct salts are one too many, so "1" goes. "a=" and "a" stay
    // apart because the texts are compared as they stand, padding included.
    const Case cases[] = {
        {"both empty", {}, {}, {}},
        {"duplicates keep their first place", texts({"a", "b", "a"}), texts({"b", "c"}), texts({"a", "b", "c"})},
        {"exact comparison", texts({"a="}), texts({"a"}), texts({"a=", "a"})},
        {"eight earlier salts and one more drop the oldest", texts({"1", "2", "3", "4", "5", "6", "7", "8"}),
         texts({"old"}), texts({"2", "3", "4", "5", "6", "7", "8", "old"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_prior_salts(c.first, c.second), c.expected);
    }
}

// The clean-up goes by file name: no vault is unlocked and the contents are a mere "x".
TEST_F(PassphraseChange, CleanUpRemovesOnlyCopiesSealedUnderOldKeys) {
    fs::create_directories(dir());
    // The conflict- and corrupt- names match by prefix, even with nothing after the dash; the
    // other three must match in full.
    const std::vector<std::string> stale = {"local_vault.enc.bak",
                                            "local_vault.enc.prechange",
                                            "local_vault.enc.premigrate",
                                            "local_vault.enc.conflict-",
                                            "local_vault.enc.conflict-1700000000-3",
                                            "local_vault.enc.corrupt-1"};
    // Near misses: one character too many, the dash missing, or a letter in front. The vault
    // itself and a staged remote file must stay as well.
    const std::vector<std::string> kept = {
        "local_vault.enc", "local_vault.enc.bak2", "local_vault.enc.conflict", "local_vault.enc.pending_remote",
        "tarnwick.log",    "xlocal_vault.enc.bak"};
    for (const std::string& name : stale) put_file(dir() / name, "x");
    for (const std::string& name : kept) put_file(dir() / name, "x");
    // Removed like the stale copies but not counted, so seven files go while the count says six.
    // The unrelated .tmp file beside it stays.
    put_file(dir() / ".local_state.enc.4.2.tmp", "x");
    put_file(dir() / ".unrelated.4.2.tmp", "x");

    const PurgeCounts counts = purge_old_key_backups();
    EXPECT_EQ(counts.removed, stale.size());
    EXPECT_EQ(counts.failed, 0u);
    std::vector<std::string> remaining = kept;
    remaining.push_back(".unrelated.4.2.tmp");
    // names_in() gives the names in sorted order, so the expected list has to be sorted too.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(test::names_in(dir()), remaining);
}

}  // namespace
}  // namespace tarnwick::storage
