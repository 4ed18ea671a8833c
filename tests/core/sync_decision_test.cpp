/*
 * Covers how a local vault and a Drive copy are weighed against each other. A plain comparison
 * picks a side from time, serial, format version and this device's record; a merge is planned when
 * both sides may hold edits of their own, with or without a common base snapshot; and a Drive
 * envelope sealed with other parameters is classified before it is opened. The tables start from
 * one sample vault and change a few stamps per row, so each row isolates one rule. The pre-upgrade
 * key, the session parameters and the snapshot file outlive a single call, so the tests reset
 * them.
 */
#include "storage/sync_decision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/paths.h"
#include "fsutil.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/pre_upgrade_key.h"
#include "storage/upgrade.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using vault::WipedText;

constexpr std::string_view kOtherVaultId = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// Returns a changed copy of the sample. Edits write the fields directly, so the serial and time
// move only when the edit itself moves them.
vault::Vault with(std::function<void(vault::Vault&)> edit) {
    vault::Vault v = test::sample_vault();  // updated_at 1700000100, serial 7, version 4
    edit(v);
    return v;
}

// Builds a device record with only a high-water mark. The last synced serial and salt stay unset,
// so a row that needs them has to add them. The default version 4 equals the sample's and so
// triggers no version rule.
LocalVaultState record_of(std::string_view vault_id, std::uint64_t max_serial, std::uint32_t format_version = 4) {
    LocalVaultState s;
    s.vault_id = vault_id;
    s.max_serial = max_serial;
    s.format_version = format_version;
    s.kdf = KdfParams::recommended();
    return s;
}

// Copied into a string because the view points into a temporary vault that is gone after this
// statement. The records only match if each sample vault carries this same id.
const std::string kSampleId(test::sample_vault().vault_id.view());

// Compares plain numbers, so reordering the enumerators fails here even if the rest still
// compiles. The value 3 is not among the codes checked.
TEST(SyncDecision, CodesAreFixed) {
    EXPECT_EQ(static_cast<int>(SyncDecision::TakeRemote), 0);
    EXPECT_EQ(static_cast<int>(SyncDecision::KeepLocal), 1);
    EXPECT_EQ(static_cast<int>(SyncDecision::Identical), 2);
    EXPECT_EQ(static_cast<int>(SyncDecision::Rollback), 4);
}

// The main rule is that a later time wins, but only if the serial does not contradict it. A serial
// or version below what this device has already seen means Rollback, and serials are compared only
// between copies of the same vault.
TEST(SyncDecision, DecisionTable) {
    const auto later = [](vault::Vault& v) { v.updated_at += 10; };
    const auto other_id = [](vault::Vault& v) { v.vault_id = kOtherVaultId; };
    const auto renamed = [](vault::Vault& v) { v.root.subfolders.front().name = "Post"; };
    // Says that serial 7 with this salt was the last revision synced. A local vault that matches
    // it has no edits of its own, so on equal stamps the differing remote may be taken.
    LocalVaultState synced = record_of(kSampleId, 7);
    synced.last_synced_serial = 7;
    synced.last_synced_salt = WipedText(test::kSaltText);
    LocalVaultState synced_but_higher = synced;
    // With the mark at 9, the remote's serial 7 lies below a revision already seen, so the same
    // pair that gave TakeRemote now gives Rollback.
    synced_but_higher.max_serial = 9;

    struct Case {
        const char* name;
        std::optional<vault::Vault> local;
        std::optional<vault::Vault> remote;
        std::optional<LocalVaultState> record;
        bool pre_upgrade_key;
        SyncDecision expected;
    };
    const Case cases[] = {
        {"no remote", test::sample_vault(), std::nullopt, std::nullopt, false, SyncDecision::KeepLocal},
        {"no local, no record", std::nullopt, test::sample_vault(), std::nullopt, false, SyncDecision::TakeRemote},
        {"no local, record of the vault above the remote", std::nullopt, test::sample_vault(), record_of(kSampleId, 8),
         false, SyncDecision::Rollback},
        {"remote newer in every stamp", test::sample_vault(), with([&](vault::Vault& v) {
             // Time 1700000110 against 1700000100 and serial 8 against 7: both stamps point the
             // same way, so the remote is taken.
             later(v);
             ++v.serial_number;
         }),
         std::nullopt, false, SyncDecision::TakeRemote},
        {"remote later but below the local serial", test::sample_vault(), with([&](vault::Vault& v) {
             // Later in time but serial 6 against the local 7. A clock alone must not let an older
             // revision replace a newer one.
             later(v);
             v.serial_number = 6;
         }),
         std::nullopt, false, SyncDecision::Rollback},
        {"remote newer but below the recorded version", test::sample_vault(), with([&](vault::Vault& v) {
             // Serial 8 passes the check against 7, but version 3 is below the recorded 4, and a
             // step back in format also counts as a rollback.
             later(v);
             v.serial_number = 8;
             v.version = 3;
         }),
         record_of(kSampleId, 7, 4), false, SyncDecision::Rollback},
        {"local later with a lower serial", with([&](vault::Vault& v) {
             // The mirror case: the local vault is later but has serial 6 against the remote's 7.
             // The stamps contradict each other, so keeping the local side silently is ruled out
             // too.
             later(v);
             v.serial_number = 6;
         }),
         test::sample_vault(), std::nullopt, false, SyncDecision::Rollback},
        {"local later with a lower serial, other vault", with([&](vault::Vault& v) {
             // The stamps of the previous row again, but the ids differ. Serials of two vaults say
             // nothing about each other, so the later time decides alone.
             later(v);
             v.serial_number = 6;
         }),
         with(other_id), std::nullopt, false, SyncDecision::KeepLocal},
        {"local newer", with(later), test::sample_vault(), std::nullopt, false, SyncDecision::KeepLocal},
        {"other vault later, record of the local vault", test::sample_vault(), with([&](vault::Vault& v) {
             // Serial 1 is far below the recorded 50, yet that record belongs to the local vault's
             // id and does not bind a copy of another vault.
             other_id(v);
             later(v);
             v.serial_number = 1;
         }),
         record_of(kSampleId, 50), false, SyncDecision::TakeRemote},
        {"identical", test::sample_vault(), test::sample_vault(), record_of(kSampleId, 7), false,
         SyncDecision::Identical},
        {"identical while a pre-upgrade key is retained", test::sample_vault(), test::sample_vault(), std::nullopt,
         true, SyncDecision::KeepLocal},
        {"identical but below the record", test::sample_vault(), test::sample_vault(), record_of(kSampleId, 8), false,
         SyncDecision::Rollback},
        {"equal stamps, other content, local is the last sync", test::sample_vault(), with(renamed), synced, false,
         SyncDecision::TakeRemote},
        {"equal stamps, other content, last sync, remote below max_serial", test::sample_vault(), with(renamed),
         synced_but_higher, false, SyncDecision::Rollback},
        {"equal stamps, other content, not the last sync", test::sample_vault(), with(renamed), record_of(kSampleId, 7),
         false, SyncDecision::KeepLocal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The retained key is state of the whole process, so each row sets or clears it
        // explicitly. While it is kept, even identical content gives KeepLocal instead of
        // Identical.
        if (c.pre_upgrade_key)
            set_pre_upgrade_key(KdfParams::legacy(), test::random_key());
        else
            clear_pre_upgrade_key();
        // An absent side is passed as a null pointer. The pointers refer into the table row, which
        // outlives the call.
        const SyncDecision d =
            compare_local_remote(c.local ? &*c.local : nullptr, c.remote ? &*c.remote : nullptr, c.record);
        // Compared by name so that a failure prints readable decisions instead of numbers.
        EXPECT_EQ(sync_decision_name(d), sync_decision_name(c.expected));
    }
    // Keeps a retained key from leaking into later tests of this process and changing their result
    // for identical vaults.
    clear_pre_upgrade_key();
}

// Holds a base and two copies that have moved on from it: the local side renamed a folder, the
// remote side added entry C. Tests change these members in place, so table loops call reset()
// before each row.
class MergeDriver : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        key_ = test::random_key();
        reset();
    }

    // The snapshot, and two sides that each changed it in their own way.
    void reset() {
        (void)fsutil::secure_delete(base_snapshot_path());
        // The old snapshot file is deleted first, so a row that reads the snapshot cannot find the
        // one of an earlier row. Both sides are then copied from one sealed base, which gives them
        // shared entry ids and secrets under key_.
        base_ = test::sealed_sample_vault(*key_);
        local_ = base_;
        ASSERT_TRUE(local_.rename_folder(std::string(local_.root.subfolders.front().id.view()), "Post").has_value());
        remote_ = base_;
        ASSERT_TRUE(
            remote_.add_entry("root", "C", "c", test::as_bytes("third secret"), std::nullopt, std::nullopt, *key_)
                .has_value());
    }

    void write_base(const vault::Vault& v) { ASSERT_TRUE(write_base_snapshot(v, *key_).has_value()); }

    // The two layers of the answer mean different things. An empty optional says no merge was
    // attempted and the plain comparison should decide; a filled one holds either the merged vault
    // or the error of an attempted merge.
    std::optional<Result<merge::MergeOutcome, StorageError>> drive(
        bool skip = false, const std::optional<LocalVaultState>& record = std::nullopt) {
        return merge_remote_into_local(local_, remote_, record, skip, *key_);
    }

    hardening::SharedKey key_;
    vault::Vault base_, local_, remote_;
};

// The record of a device that last synced the base.
LocalVaultState synced_at(const vault::Vault& base) {
    // The high-water mark and the last synced serial both equal the base's serial, so edits made
    // after that sync lie above both.
    LocalVaultState r = record_of(kSampleId, base.serial_number);
    r.last_synced_serial = base.serial_number;
    r.last_synced_salt = WipedText(test::kSaltText);
    return r;
}

// Changes only the entry. The vault's own serial and time stay as they were, which lets a row set
// an entry's age apart from the vault's.
void retitle_inbox(vault::Vault& v, std::uint64_t last_modified) {
    vault::PasswordEntry& inbox = v.root.subfolders.front().entries.front();
    inbox.title = "Inbox (work)";
    inbox.last_modified = last_modified;
}

// ThreeWay needs proof that both sides descend from the base. Where that proof fails the plan is
// WithoutAncestor, and None means there is nothing to merge or the merge must not happen, so one
// side is chosen whole.
TEST_F(MergeDriver, PlanTable) {
    using Sides = std::function<void(vault::Vault & base, vault::Vault & local, vault::Vault & remote,
                                     std::optional<LocalVaultState> & record)>;
    struct Case {
        const char* name;
        Sides prepare;
        MergePlan expected;
        // When false, plan_merge receives a null base, as on a device that has no usable snapshot.
        bool with_base = true;
        bool skip = false;
    };
    const auto nothing = [](vault::Vault&, vault::Vault&, vault::Vault&, std::optional<LocalVaultState>&) {};
    const Case cases[] = {
        {"skip flag", nothing, MergePlan::None, true, true},
        {"copies of two different vaults",
         [](auto&, auto&, vault::Vault& remote, auto&) { remote.vault_id = kOtherVaultId; }, MergePlan::None},
        {"the same content",
         [](auto&, vault::Vault& local, vault::Vault& remote, auto&) {
             // touch() raises the stamps but leaves the content alone. With equal content there is
             // nothing to combine, however far the stamps are apart.
             remote = local;
             remote.touch();
         },
         MergePlan::None},
        {"both sides descend from the base", nothing, MergePlan::ThreeWay},
        {"remote at the base's serial with the base's content",
         [](vault::Vault& base, auto&, vault::Vault& remote, auto&) { remote = base; }, MergePlan::None},
        {"remote at the base's serial with other content",
         [](vault::Vault& base, auto&, vault::Vault& remote, auto&) { remote.serial_number = base.serial_number; },
         MergePlan::WithoutAncestor},
        {"remote below the base's serial, nothing synced recorded",
         [](vault::Vault& base, auto&, vault::Vault& remote, std::optional<LocalVaultState>& record) {
             // The last synced serial has to be cleared here. Left in place, it would be above the
             // remote's serial and lead to None, as in the row about the revision last synced.
             remote.serial_number = base.serial_number - 1;
             record->last_synced_serial.reset();
         },
         MergePlan::WithoutAncestor},
        {"remote above the base's serial but not later",
         [](vault::Vault& base, auto&, vault::Vault& remote, auto&) { remote.updated_at = base.updated_at; },
         MergePlan::WithoutAncestor},
        {"remote holding an entry older than the base's",
         [](vault::Vault& base, vault::Vault& local, auto&, auto&) {
             // The base and the local side get a more recent version of the entry, while the
             // remote still has the old one. A copy that grew out of this base could not hold an
             // entry older than the base's, so the base is no ancestor.
             retitle_inbox(base, base.updated_at);
             retitle_inbox(local, base.updated_at);
         },
         MergePlan::WithoutAncestor},
        {"local at the base's serial with other content",
         [](vault::Vault& base, vault::Vault& local, auto&, auto&) { local.serial_number = base.serial_number; },
         MergePlan::WithoutAncestor},
        {"remote below the revision last synced",
         [](vault::Vault&, vault::Vault&, vault::Vault& remote, std::optional<LocalVaultState>& record) {
             // One above the remote's serial: this device has already synced past that copy, so it
             // is a candidate for a rollback warning and not for a merge.
             record->last_synced_serial = remote.serial_number + 1;
         },
         MergePlan::None},
        {"local unchanged since the base", [](vault::Vault& base, vault::Vault& local, auto&, auto&) { local = base; },
         MergePlan::None},
        {"local unchanged, stamped after the remote",
         [](vault::Vault& base, vault::Vault& local, vault::Vault& remote, auto&) {
             // The local content is the base's, but its stamps are ahead of the remote's. A plain
             // comparison would keep the local side and drop entry C, so the three-way merge is
             // needed although only one side was edited.
             local = base;
             local.serial_number = remote.serial_number + 1;
             local.updated_at = remote.updated_at + 5;
         },
         MergePlan::ThreeWay},
        {"remote unchanged, stamped after the local",
         [](vault::Vault& base, vault::Vault& local, vault::Vault& remote, auto&) {
             // The same trap from the other side: the remote has no edits but looks newer, and
             // taking it whole would undo the local folder rename.
             remote = base;
             remote.serial_number = local.serial_number + 1;
             remote.updated_at = local.updated_at + 5;
         },
         MergePlan::ThreeWay},
        {"no base snapshot", nothing, MergePlan::WithoutAncestor, false},
        {"no base, local the last synced revision, remote above it",
         [](auto&, vault::Vault& local, vault::Vault& remote, std::optional<LocalVaultState>& record) {
             // Even without a snapshot, the record shows that the local vault has not changed
             // since the last sync. A remote one serial higher can then simply be taken.
             record->last_synced_serial = local.serial_number;
             remote.serial_number = local.serial_number + 1;
         },
         MergePlan::None, false},
        {"no base, local the last synced revision, remote not above it",
         [](auto&, vault::Vault& local, vault::Vault& remote, std::optional<LocalVaultState>& record) {
             // Differs from the previous row only in the remote's serial, now equal to the local
             // one. Different content at the same serial means the remote did not build on that
             // revision.
             record->last_synced_serial = local.serial_number;
             remote.serial_number = local.serial_number;
         },
         MergePlan::WithoutAncestor, false},
        {"a base of another vault", [](vault::Vault& base, auto&, auto&, auto&) { base.vault_id = kOtherVaultId; },
         MergePlan::WithoutAncestor},
        {"local version below the base's, no record",
         [](auto&, vault::Vault& local, auto&, std::optional<LocalVaultState>& record) {
             // Without a record, the lower version only disqualifies the base as an ancestor. The
             // last row keeps the record with version 4, and there the same local version 3 rules
             // the merge out.
             local.version = 3;
             record.reset();
         },
         MergePlan::WithoutAncestor},
        {"local version below the one recorded", [](auto&, vault::Vault& local, auto&, auto&) { local.version = 3; },
         MergePlan::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the record is derived from a new base, and only then may the row
        // change any of the four values.
        reset();
        std::optional<LocalVaultState> record = synced_at(base_);
        c.prepare(base_, local_, remote_, record);
        const MergePlan plan = plan_merge(c.with_base ? &base_ : nullptr, local_, remote_, record, c.skip, *key_);
        EXPECT_EQ(merge_plan_name(plan), merge_plan_name(c.expected));
    }
}

// Here no merge took place and one side must be chosen. A copy below the last synced revision
// brings a Rollback warning only if it holds content that neither the base nor the local vault
// has.
TEST_F(MergeDriver, UnmergedDecisionWarnsOfACopyBelowTheRevisionLastSynced) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        SyncDecision expected;
    };
    // A device that synced serial 12 (its base) sees a copy at 10.
    std::optional<LocalVaultState> record;
    // Sets serials only. The folder rename and entry C from reset() remain, so the remote at 10
    // still has content of its own unless a row replaces it.
    const auto synced_twelve = [&] {
        base_.serial_number = 12;
        local_.serial_number = 13;
        remote_.serial_number = 10;
    };
    const Case cases[] = {
        {"a copy below the last synced revision with content of its own", synced_twelve, SyncDecision::Rollback},
        {"the same copy with the base's content",
         [&] {
             // The serials are set first because the assignment copies the base's 12 into the
             // remote, which is then put back to 10. Old content that this device has already
             // synced needs no warning.
             synced_twelve();
             remote_ = base_;
             remote_.serial_number = 10;
         },
         SyncDecision::KeepLocal},
        {"the same copy with the local content",
         [&] {
             // The remote equals what is on this device, so keeping the local vault loses nothing
             // although 10 is below 12.
             synced_twelve();
             remote_ = local_;
             remote_.serial_number = 10;
         },
         SyncDecision::KeepLocal},
        {"a copy above the base, stamped before the local", [&] { remote_.updated_at = local_.updated_at - 1; },
         SyncDecision::KeepLocal},
        {"both at the base's content", [&] { local_ = remote_ = base_; }, SyncDecision::Identical},
        {"a copy below the high-water mark",
         [&] {
             // The remote is made later in time so that it would otherwise win. Only its serial,
             // which is below the mark of 20, turns the answer into Rollback.
             record->max_serial = 20;
             remote_.updated_at = local_.updated_at + 5;
         },
         SyncDecision::Rollback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        record.reset();
        record = synced_at(base_);
        // Switches the high-water mark off, so that Rollback in the first row can come only from
        // the last synced serial. The row that tests the mark sets it again.
        record->max_serial = 0;
        c.prepare();
        // Done after the row's own changes, because these may move the base's serial to 12. The
        // snapshot is written afterwards for the same reason: decide_unmerged gets no base as an
        // argument.
        record->last_synced_serial = base_.serial_number;
        write_base(base_);
        EXPECT_EQ(sync_decision_name(decide_unmerged(local_, remote_, record, *key_)), sync_decision_name(c.expected));
    }
}

// Two devices edited the same entry after the cloud lost the base revision. The remote's edit at
// base time +20 beats the local one at +10 and keeps the title, while the local one survives as a
// conflict copy.
TEST_F(MergeDriver, AForkedRemoteIsMergedWithEverythingOfBothSides) {
    write_base(base_);
    // The cloud copy went back to before the base and another device wrote over it: it edits the
    // entry this device edited too, and lacks nothing it ever had.
    remote_ = base_;
    // Changed after the remote was set back to the base, so only the local side gets this title.
    // That step also removed entry C, which is why it is missing from the expected titles.
    retitle_inbox(local_, base_.updated_at + 10);
    remote_.serial_number = base_.serial_number;
    remote_.root.subfolders.front().entries.front().title = "Inbox (home)";
    remote_.root.subfolders.front().entries.front().last_modified = base_.updated_at + 20;
    // Passes temporary copies, so local_ and remote_ stay intact for the serial check at the end.
    auto answer = merge_remote_into_local(vault::Vault(local_), vault::Vault(remote_), synced_at(base_), false, *key_);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error().fmt();
    const vault::Vault& merged = (*answer)->vault;
    std::vector<std::string> titles;
    for (const vault::PasswordEntry* e : merged.root.all_entries()) titles.emplace_back(e->title.view());
    // Sorted because the order of entries in the merged tree is not what this test fixes.
    std::sort(titles.begin(), titles.end());
    const std::vector<std::string> expected = {"A", "B", "Inbox (home)", "Inbox (work) (Conflict Copy)"};
    EXPECT_EQ(::testing::PrintToString(titles), ::testing::PrintToString(expected));
    // Without an ancestor nothing tells which side renamed the folder: the remote's name stands.
    EXPECT_EQ(merged.root.subfolders.front().name, WipedText("Mail"));
    // The merged vault must rank above both inputs; otherwise a device holding either of them
    // would see it as old or as a rollback.
    EXPECT_GT(merged.serial_number, std::max(local_.serial_number, remote_.serial_number));
}

// Looks only at the outer optional. A snapshot whose serial is 0 cannot prove ancestry by number,
// but must not stop the merge from being attempted.
TEST_F(MergeDriver, MergesWhenBothSidesChangedEvenFromASnapshotWithoutSerial) {
    for (std::uint64_t base_serial : {std::uint64_t{7}, std::uint64_t{0}}) {
        SCOPED_TRACE(base_serial);
        base_.serial_number = base_serial;
        write_base(base_);
        // The merge is attempted: its own outcome or error is the answer.
        EXPECT_TRUE(drive(false, record_of(kSampleId, local_.serial_number)).has_value());
    }
}

TEST_F(MergeDriver, TakingTheVaultsOverLeavesThemAsTheyWereWithoutAMerge) {
    struct Case {
        const char* name;
        bool skip;
        bool remote_as_base;
        std::optional<LocalVaultState> record;
    };
    // Each row reaches "no merge" by another route: the flag, a remote without changes of its own,
    // and a recorded mark of 100 that lies above both sides' serials.
    const Case cases[] = {
        {"skip flag", true, false, std::nullopt},
        {"remote as the snapshot left it", false, true, std::nullopt},
        {"merge would roll back", false, false, record_of(kSampleId, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        write_base(base_);
        if (c.remote_as_base) remote_ = base_;
        // Separate copies are handed over so that the fixture's vaults remain as the reference to
        // compare with.
        vault::Vault local = local_;
        vault::Vault remote = remote_;
        // The moved arguments are read again below on purpose. When no merge happens the function
        // must not have emptied them, because the caller goes on to compare and store these same
        // vaults.
        EXPECT_FALSE(merge_remote_into_local(std::move(local), std::move(remote), c.record, c.skip, *key_).has_value());
        EXPECT_TRUE(vault::Vault::is_identical(local, local_));
        EXPECT_TRUE(vault::Vault::is_identical(remote, remote_));
    }

    // With a merge, the one it gives is the copying form's.
    write_base(base_);
    auto copied = drive();
    auto taken = merge_remote_into_local(vault::Vault(local_), vault::Vault(remote_), std::nullopt, false, *key_);
    ASSERT_TRUE(copied.has_value() && copied->has_value());
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    (*taken)->vault.updated_at = (*copied)->vault.updated_at;
    // The times were made equal just before, since two merges run one after the other may carry
    // different ones. Everything else has to match.
    EXPECT_TRUE(vault::Vault::is_identical((*taken)->vault, (*copied)->vault));
}

// Needs the real three-way merge; skipped while this branch carries the stand-in.
TEST_F(MergeDriver, MergedVaultHoldsTheEditsOfBothSides) {
    write_base(base_);
    auto answer = drive();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << answer->error().fmt();
    const vault::Vault& merged = (*answer)->vault;
    // The result stays the same vault under its old id, so later comparisons and records still
    // apply to it.
    EXPECT_EQ(merged.effective_vault_id(), local_.effective_vault_id());
    EXPECT_EQ(merged.root.subfolders.front().name, WipedText("Post"));
    // The local side only renamed a folder, so the remote's count, which includes entry C, is the
    // full number of entries. One more would mean a needless conflict copy.
    EXPECT_EQ(merged.root.all_entries().size(), remote_.root.all_entries().size());
}

class RemoteClassification : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        // Session parameters left by another test of this process could otherwise influence how
        // the copies are judged.
        testing::forget_session_kdf();
        fs::create_directories(user_data_path());
        // The classifiers are not passed this device's parameters or format, so the local file has
        // to be in place for them to compare with.
        put_file(user_data_path() / drive::kLocalVaultFile, test::make_envelope());  // format 4, legacy
    }
};

// Tells a copy sealed anew elsewhere, which needs another key, from an outdated copy this device
// made itself. No row gives true for both, and text that is not an envelope gives false for both.
TEST_F(RemoteClassification, ReKeyedOrOwnOlderCopy) {
    const std::string other_salt = generate_salt();
    const std::string same_salt_format3 = test::make_envelope(test::EnvelopeParts().with_format(3));
    LocalVaultState with_prior = record_of(kSampleId, 7);
    // Stored with "==" while the remote carries the salt without it. The match must ignore base64
    // padding, or a copy of this device's own would be taken for a re-keyed one.
    with_prior.prior_salts = {WipedText(other_salt + "==")};
    LocalVaultState with_digest = record_of(kSampleId, 7);
    // The digest of exactly this payload marks the format 3 copy as the one from before this
    // device's upgrade. Without it, the older format under the same salt counts as re-keyed.
    with_digest.pre_upgrade_payload_sha256 =
        WipedText(payload_sha256_hex(*parse_envelope(test::as_bytes(same_salt_format3))));

    struct Case {
        const char* name;
        std::string remote;
        std::optional<LocalVaultState> record;
        bool rekeyed;
        bool own;
    };
    const Case cases[] = {
        {"not an envelope", "{}", with_prior, false, false},
        {"another salt", test::make_envelope(test::EnvelopeParts().with_salt(other_salt)), std::nullopt, true, false},
        {"another salt that this vault used before", test::make_envelope(test::EnvelopeParts().with_salt(other_salt)),
         with_prior, false, true},
        {"same salt, parameters and format", test::make_envelope(), with_prior, false, false},
        {"same salt padded", test::make_envelope(test::EnvelopeParts().with_salt(std::string(test::kSaltText) + "==")),
         std::nullopt, false, false},
        {"same salt, other parameters",
         test::make_envelope(test::EnvelopeParts().with_kdf(KdfParams{"argon2id", 19456, 3, 1})), std::nullopt, true,
         false},
        {"same salt, older format", same_salt_format3, with_prior, true, false},
        {"same salt, older format, this device's pre-upgrade payload", same_salt_format3, with_digest, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remote_is_rekeyed(test::as_bytes(c.remote), test::kSaltText, c.record), c.rekeyed);
        EXPECT_EQ(is_own_superseded_envelope(test::as_bytes(c.remote), c.record), c.own);
    }
    // The record is the only evidence of ownership: the payload recognised in the last row is not
    // recognised when no record is given.
    EXPECT_FALSE(is_own_superseded_envelope(test::as_bytes(same_salt_format3), std::nullopt));
}

}  // namespace
}  // namespace tarnwick::storage
