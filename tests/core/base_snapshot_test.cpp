/*
 * Exercises the base snapshot, a sealed copy of a vault on disk, from writing and reading to
 * re-keying. Writing yields two facts, the vault's serial and the hash of the sealed file, which
 * the recorded form also stores in the local state. A later read given that state uses them to
 * tell the right file from another that opens with the same key. The order matters in these tests:
 * a local state for the same vault must exist before the snapshot is written, or the facts are
 * recorded nowhere.
 */
#include "storage/base_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "random.h"
#include "storage/local_state.h"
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

std::span<const unsigned char> label_bytes(std::string_view label) { return test::as_bytes(label); }

// The sample vault with two entries whose passwords are sealed under master's entry key.
vault::Vault vault_with_passwords(const hardening::LockedKey& master, std::uint32_t version = 4) {
    vault::Vault v = test::sample_vault();
    v.version = version;
    // A copy of the id, independent of the vault that add_entry is about to change.
    const std::string folder(v.root.subfolders.front().id.view());
    const std::string_view pw1 = "first secret", pw2 = "second secret";
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(v.add_entry(folder, "A", "a", test::as_bytes(pw1), std::nullopt, std::nullopt, master).has_value());
    EXPECT_TRUE(v.add_entry("root", "B", "b", test::as_bytes(pw2), std::nullopt, std::nullopt, master).has_value());
    return v;
}

// Lists the passwords in the order of all_entries. An entry the key cannot open keeps its place as
// "<sealed>", so comparing lists also shows which entry failed.
std::vector<std::string> passwords(const vault::Vault& v, const hardening::LockedKey& entry_key) {
    std::vector<std::string> out;
    for (const vault::PasswordEntry* e : v.root.all_entries()) {
        auto p = e->decrypt_password(entry_key);
        out.push_back(p ? std::string(p->view()) : "<sealed>");
    }
    return out;
}

// Gives each test its own random master key on top of the local environment set up by the base
// class.
class BaseSnapshot : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        key_ = random_key();
    }
    void TearDown() override {
        // One test redirects the data folder. The override is cleared here, so it does not reach
        // the next test even when an assertion ends that one early.
        core::clear_data_dir_override();
        LocalEnvTest::TearDown();
    }

    fs::path snapshot_path() const { return user_data_path() / core::kBaseSnapshotFile; }

    // Builds a record that agrees with the vault and holds no snapshot facts. Tests therefore
    // compare with it to show that the facts were cleared and the other fields kept.
    LocalVaultState record_for(const vault::Vault& v) {
        LocalVaultState s;
        s.vault_id = v.effective_vault_id();
        s.max_serial = v.serial_number;
        s.format_version = v.version;
        s.kdf = KdfParams::recommended();
        return s;
    }

    hardening::SharedKey key_;
};

TEST_F(BaseSnapshot, OpensOnlyWithItsKeyAndAssociatedData) {
    const vault::Vault v = test::sample_vault();
    auto facts = write_base_snapshot(v, *key_);
    ASSERT_TRUE(facts.has_value());
    // The outer result tells whether writing failed, the inner one whether a snapshot was written
    // at all; in portable mode the first succeeds and the second is empty.
    ASSERT_TRUE(facts->has_value());
    const std::string bytes = read_file(snapshot_path());
    // The hash covers the sealed bytes as they lie on disk, so it can be checked without opening
    // the file.
    EXPECT_EQ(**facts, (SnapshotFacts{v.serial_number, sha256_hex(test::as_bytes(bytes))}));
    EXPECT_TRUE(test::has_mode(snapshot_path(), 0600));

    // The label is used twice: to derive the sealing key from the master key, and as the
    // associated data of the blob.
    const auto snapshot_key = derive_subkey(key_->bytes(), label::kBaseSnapshot);
    auto plain = open_blob(test::as_bytes(bytes), snapshot_key->bytes(), label_bytes(label::kBaseSnapshot));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->view()), test::vault_text(v));

    struct Case {
        const char* name;
        hardening::SharedKey key;
        std::string_view aad;
    };
    // Each row changes one of the two inputs and keeps the other right: the first two alter the
    // associated data, the last two the key. A failure thus points to the binding that is missing.
    const Case refused[] = {
        {"no associated data", snapshot_key, ""},
        {"another label as associated data", snapshot_key, label::kLocalState},
        {"the master key itself", hardening::locked_key_from_bytes(key_->bytes()), label::kBaseSnapshot},
        {"the local state key", derive_subkey(key_->bytes(), label::kLocalState), label::kBaseSnapshot},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(open_blob(test::as_bytes(bytes), c.key->bytes(), label_bytes(c.aad)).has_value());
    }

    const auto back = read_base_snapshot(*key_, std::nullopt);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(vault::Vault::is_identical(*back, v));
    EXPECT_FALSE(read_base_snapshot(*random_key(), std::nullopt).has_value());
}

TEST_F(BaseSnapshot, RecordedFactsDecideWhetherTheFileIsTheAncestor) {
    vault::Vault v = test::sample_vault();  // serial 7
    // Makes two snapshots under one key, with serials 6 and 7. Both open, so nothing but the
    // record can tell them apart.
    v.serial_number = 6;
    ASSERT_TRUE(write_base_snapshot(v, *key_).has_value());
    const std::string older = read_file(snapshot_path());
    v.serial_number = 7;
    // The record has to be there first, since write_base_snapshot_recorded adds its facts to an
    // existing one.
    ASSERT_TRUE(write_local_state(record_for(v), *key_).has_value());
    ASSERT_TRUE(write_base_snapshot_recorded(v, *key_).has_value());
    const std::string current = read_file(snapshot_path());
    const LocalVaultState recorded = *read_local_state(*key_);
    ASSERT_EQ(recorded.base_snapshot_serial, 7u);
    ASSERT_EQ(recorded.base_snapshot_sha256, WipedText(sha256_hex(test::as_bytes(current))));

    struct Case {
        const char* name;
        const std::string* file;
        void (*change)(LocalVaultState&);
        bool usable;
    };
    // A recorded hash or serial must match. With neither, the last synced serial is a lower bound:
    // the file with serial 6 is refused against 7, while the one with serial 7 is accepted, so
    // equality is enough. A record with another vault id counts for nothing, even with a bound of
    // 100.
    const Case cases[] = {
        {"recorded file", &current, [](LocalVaultState&) {}, true},
        {"older valid snapshot put back", &older, [](LocalVaultState&) {}, false},
        {"older, serial recorded only", &older, [](LocalVaultState& s) { s.base_snapshot_sha256.reset(); }, false},
        {"older, nothing recorded", &older,
         [](LocalVaultState& s) {
             s.base_snapshot_sha256.reset();
             s.base_snapshot_serial.reset();
         },
         true},
        {"older, below the last sync", &older,
         [](LocalVaultState& s) {
             s.base_snapshot_sha256.reset();
             s.base_snapshot_serial.reset();
             s.last_synced_serial = 7;
         },
         false},
        {"at the last sync", &current, [](LocalVaultState& s) { s.last_synced_serial = 7; }, true},
        {"another vault's record is not checked", &older,
         [](LocalVaultState& s) {
             s.vault_id = "another";
             s.last_synced_serial = 100;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(snapshot_path(), *c.file);
        // Each case changes its own copy, which goes straight to the reader; the record on disk
        // stays as it was.
        LocalVaultState s = recorded;
        c.change(s);
        const auto snapshot = read_base_snapshot(*key_, s);
        EXPECT_EQ(snapshot.has_value(), c.usable);
        EXPECT_TRUE(read_base_snapshot(*key_, std::nullopt).has_value());  // without a record it always opens
    }
}

TEST_F(BaseSnapshot, DeepTreeIsRefusedAndWritesNothing) {
    vault::Vault v = test::sample_vault();
    vault::Folder* at = &v.root;
    // Seventeen nested folders below the root are one more than the limit of 16.
    for (int i = 0; i < 17; ++i) {
        at->subfolders.push_back(vault::Folder::create("deep"));
        // Taken anew after push_back, which may move the elements of the vector it grows. Going
        // down to the new child means the next push_back grows a different vector, so the pointer
        // stays valid.
        at = &at->subfolders.back();
    }
    auto r = write_base_snapshot(v, *key_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::format("Maximum folder nesting depth (16) exceeded"));
    // The depth is refused before a file appears, so a failed write leaves no partial snapshot.
    EXPECT_FALSE(fs::exists(snapshot_path()));
}

TEST_F(BaseSnapshot, RecordingNeedsARecordOfTheSameVault) {
    const vault::Vault v = test::sample_vault();
    // No record: the file is written but nothing records it.
    ASSERT_TRUE(write_base_snapshot_recorded(v, *key_).has_value());
    EXPECT_TRUE(fs::exists(snapshot_path()));
    EXPECT_FALSE(read_local_state(*key_).has_value());

    LocalVaultState other = record_for(v);
    other.vault_id = "another";
    // A record of another vault must come through unchanged: neither its id nor its facts may be
    // replaced by this vault's.
    ASSERT_TRUE(write_local_state(other, *key_).has_value());
    ASSERT_TRUE(write_base_snapshot_recorded(v, *key_).has_value());
    EXPECT_EQ(read_local_state(*key_), other);

    // Clearing forgets the facts and leaves the file.
    ASSERT_TRUE(write_local_state(record_for(v), *key_).has_value());
    ASSERT_TRUE(write_base_snapshot_recorded(v, *key_).has_value());
    ASSERT_TRUE(read_local_state(*key_)->base_snapshot_sha256.has_value());
    clear_base_snapshot_state(*key_);
    // Equality with a fresh record shows that both the serial and the hash are gone and nothing
    // else changed.
    EXPECT_EQ(read_local_state(*key_), record_for(v));
    EXPECT_TRUE(fs::exists(snapshot_path()));
}

TEST_F(BaseSnapshot, PortableModeHasNoSnapshot) {
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(write_base_snapshot(v, *key_).has_value());
    const fs::path stick = root_ / "stick";
    fs::create_directories(stick);
    // A snapshot that opens with this key is placed under the expected name, so the refusal below
    // comes from the mode and not from a missing or damaged file.
    fs::copy_file(snapshot_path(), stick / core::kBaseSnapshotFile);
    fs::copy_file(snapshot_path(), stick / "copy");
    core::set_data_dir_override(stick);

    EXPECT_FALSE(read_base_snapshot(*key_, std::nullopt).has_value());
    // Removed so that a snapshot written by one of the following calls would show up in the final
    // listing.
    fs::remove(stick / core::kBaseSnapshotFile);
    auto r = write_base_snapshot(v, *key_);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(write_base_snapshot_recorded(v, *key_).has_value());
    // Outside portable mode this envelope would lead to a snapshot: it has an etag, format 4 and
    // no mark of unsynced changes. Its absence afterwards is therefore due to the mode.
    put_file(stick / core::kLocalVaultFile, R"({"salt":"s","payload_b64":"AAAA","etag":"e","format_version":4})");
    ensure_base_snapshot(v, *key_);
    EXPECT_EQ(test::names_in(stick), (std::vector<std::string>{"copy", std::string(core::kLocalVaultFile)}));
}

TEST_F(BaseSnapshot, CreatedAtUnlockOnlyForACleanSyncedFormat4File) {
    const vault::Vault v = test::sample_vault();  // serial 7, version 4
    const std::string good = R"({"salt":"s","payload_b64":"AAAA","etag":"\"e\"","format_version":4,)"
                             R"("unsynced_changes":false})";
    struct Case {
        const char* name;
        std::string envelope;
        std::uint32_t vault_version;
        void (*record)(LocalVaultState&);  // null: no record
        bool created;
    };
    const auto same = [](LocalVaultState&) {};
    // A snapshot needs an etag that is not empty, format 4 in the envelope and version 4 in the
    // vault, and no mark of unsynced changes; a missing mark counts as clean. A record of the same
    // vault can also forbid it: the vault's serial 7 is below a max_serial of 8, or a superseded
    // etag is set.
    const Case cases[] = {
        {"clean synced file", good, 4, same, true},
        {"no record", good, 4, nullptr, true},
        {"mark absent", R"({"salt":"s","payload_b64":"AAAA","etag":"e","format_version":4})", 4, same, true},
        {"unsynced changes",
         R"({"salt":"s","payload_b64":"AAAA","etag":"e","format_version":4,"unsynced_changes":true})", 4, same, false},
        {"no etag", R"({"salt":"s","payload_b64":"AAAA","format_version":4})", 4, same, false},
        {"empty etag", R"({"salt":"s","payload_b64":"AAAA","etag":"","format_version":4})", 4, same, false},
        {"format 3", R"({"salt":"s","payload_b64":"AAAA","etag":"e","format_version":3})", 4, same, false},
        {"no format version", R"({"salt":"s","payload_b64":"AAAA","etag":"e"})", 4, same, false},
        {"vault version 3", good, 3, same, false},
        {"below the high-water mark", good, 4, [](LocalVaultState& s) { s.max_serial = 8; }, false},
        {"overridden remote", good, 4, [](LocalVaultState& s) { s.superseded_remote_etag = WipedText("x"); }, false},
        {"another vault's marks do not count", good, 4,
         [](LocalVaultState& s) {
             s.vault_id = "another";
             s.max_serial = 100;
         },
         true},
        {"not an envelope", R"({"salt":"s"})", 4, same, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Both files go, so that no case inherits a snapshot or a record from the one before. The
        // error code keeps a missing file from throwing.
        fs::remove(snapshot_path(), ec);
        fs::remove(user_data_path() / core::kLocalStateFile, ec);
        vault::Vault unlocked = v;
        unlocked.version = c.vault_version;
        std::optional<LocalVaultState> record;
        if (c.record) {
            record = record_for(v);
            c.record(*record);
            ASSERT_TRUE(write_local_state(*record, *key_).has_value());
        }
        ensure_base_snapshot_from_bytes(test::as_bytes(c.envelope), unlocked, *key_);
        EXPECT_EQ(fs::exists(snapshot_path()), c.created);
        // The hash is checked just where a record of this vault exists to hold it; the other
        // accepted cases have no record to update.
        if (c.created && record && record->vault_id == v.effective_vault_id()) {
            EXPECT_EQ(read_local_state(*key_)->base_snapshot_sha256,
                      WipedText(sha256_hex(test::as_bytes(read_file(snapshot_path())))));
        }
    }

    // An existing snapshot is left alone, however stale.
    put_file(snapshot_path(), "stale");
    ensure_base_snapshot_from_bytes(test::as_bytes(good), v, *key_);
    EXPECT_EQ(read_file(snapshot_path()), "stale");
}

TEST_F(BaseSnapshot, EnsureReadsTheLocalFile) {
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(save_vault_envelope(v, *key_).has_value());  // carries the unsynced-changes mark
    ensure_base_snapshot(v, *key_);
    EXPECT_FALSE(fs::exists(snapshot_path()));

    const fs::path vault_file = user_data_path() / core::kLocalVaultFile;
    std::string text = read_file(vault_file);
    // The 23 characters are the length of the member being replaced, from its opening quote to the
    // end of true. The added "zz" also shows that an unfamiliar member does not stop the snapshot.
    text.replace(text.find("\"unsynced_changes\":true"), 23, "\"unsynced_changes\":false,\"zz\":1");
    // Position 1 is just after the opening brace, and the trailing comma joins the new member to
    // those already there.
    text.insert(1, R"("etag":"\"e1\"",)");
    put_file(vault_file, text);
    ensure_base_snapshot(v, *key_);
    const auto snapshot = read_base_snapshot(*key_, read_local_state(*key_));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(vault::Vault::is_identical(*snapshot, v));
}

TEST_F(BaseSnapshot, RekeyCarriesSnapshotAndPasswordsToTheNewKey) {
    for (std::uint32_t version : {3u, 4u}) {
        SCOPED_TRACE(version);
        const hardening::SharedKey old_key = random_key(), new_key = random_key();
        const vault::Vault v = vault_with_passwords(*old_key, version);
        // The middle entry comes with the sample vault and does not open with this key. The root's
        // entry is listed before those of the subfolder, hence the second password first.
        ASSERT_EQ(passwords(v, *v.entry_key(*old_key)),
                  (std::vector<std::string>{"second secret", "<sealed>", "first secret"}));
        ASSERT_TRUE(write_local_state(record_for(v), *old_key).has_value());
        ASSERT_TRUE(write_base_snapshot_recorded(v, *old_key).has_value());
        const std::optional<LocalVaultState> old_record = read_local_state(*old_key);
        // The re-keying caller has already carried the record over to the new key.
        ASSERT_TRUE(write_local_state(*old_record, *new_key).has_value());

        rekey_base_snapshot(*old_key, *new_key, std::string_view("bmV3c2FsdG5ld3NhbHQ"), old_record);

        EXPECT_FALSE(read_base_snapshot(*old_key, std::nullopt).has_value());
        const std::optional<LocalVaultState> new_record = read_local_state(*new_key);
        const auto snapshot = read_base_snapshot(*new_key, new_record);
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(snapshot->salt, WipedText("bmV3c2FsdG5ld3NhbHQ"));
        // The result has version 4 for both starting versions, so a version 3 vault is raised on
        // the way.
        EXPECT_EQ(snapshot->version, 4u);
        const auto new_entry_key = derive_subkey(new_key->bytes(), label::kEntryPassword);
        // The new entry key comes from the new master key by label. The entry that was sealed
        // before stays so and does not make the re-keying fail.
        EXPECT_EQ(passwords(*snapshot, *new_entry_key),
                  (std::vector<std::string>{"second secret", "<sealed>", "first secret"}));
        EXPECT_EQ(new_record->base_snapshot_sha256, WipedText(sha256_hex(test::as_bytes(read_file(snapshot_path())))));
    }
}

TEST_F(BaseSnapshot, RekeyDeletesWhatTheOldKeyCannotOpen) {
    const hardening::SharedKey new_key = random_key();
    const vault::Vault v = test::sample_vault();
    ASSERT_TRUE(write_base_snapshot(v, *random_key()).has_value());  // sealed under some other key
    LocalVaultState s = record_for(v);
    s.base_snapshot_serial = 7;
    // A placeholder rather than a real hash: the test is about the facts being removed, not about
    // their match.
    s.base_snapshot_sha256 = WipedText("ab");
    ASSERT_TRUE(write_local_state(s, *new_key).has_value());

    // The old key passed in is not the one that sealed the file, so the snapshot cannot be carried
    // over. It is deleted and its facts are dropped from the record under the new key.
    rekey_base_snapshot(*key_, *new_key, std::nullopt, std::nullopt);
    EXPECT_FALSE(fs::exists(snapshot_path()));
    EXPECT_EQ(read_local_state(*new_key), record_for(v));
}

TEST(BaseSnapshotRewrap, UnopenableEntriesAreCountedAndLeftAsTheyAre) {
    const hardening::SharedKey old_key = random_key(), new_key = random_key(), stranger = random_key();
    vault::Vault v = vault_with_passwords(*old_key);
    // Prepares two kinds of failure: a password sealed under a foreign key, and text that does not
    // decode at all. The third entry is left intact to show that the work goes on past both.
    v.root.entries.front().set_password(test::as_bytes("not ours"), *stranger);
    v.root.subfolders.front().entries.front().encrypted_password_b64 = "not base64!";
    const std::string unopenable = v.root.entries.front().encrypted_password_b64;

    std::size_t failures = 0;
    const auto old_entry = v.entry_key(*old_key);
    // Entries that do not open are reported through the counter, while the call itself still
    // succeeds. The new key is used directly as the entry key here, not as a master key to derive
    // from.
    ASSERT_TRUE(rewrap_entry_passwords(v.root, *old_entry, *new_key, failures).has_value());
    EXPECT_EQ(failures, 2u);
    EXPECT_EQ(v.root.entries.front().encrypted_password_b64, unopenable);
    EXPECT_EQ(v.root.subfolders.front().entries.front().encrypted_password_b64, "not base64!");
    EXPECT_EQ(passwords(v, *new_key), (std::vector<std::string>{"<sealed>", "<sealed>", "first secret"}));
}

}  // namespace
}  // namespace tarnwick::storage
