/*
 * Checks the merging of vaults, with a common base and without one, and the two helpers
 * index_vault and entries_equal. The main tables give one edit per side. sides_of() copies a base
 * vault twice, applies each edit under its own fake clock, and the merged vault is compared as the
 * text from outline() together with four counters. The clock is shared state that dates the edits
 * and so helps decide conflicts; it has to be set before each edit, and the fixture resets it.
 * Passwords are compared opened, since sealing one twice gives different text.
 */
#include "merge.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "storage/base_snapshot.h"
#include "storage/seal.h"
#include "support/bytes.h"

using namespace tarnwick;
using vault::FieldEdit;
using vault::Folder;
using vault::PasswordEntry;

namespace {

using tarnwick::test::as_bytes;
using tarnwick::test::is_uuid_v4;

constexpr std::int64_t kT0 = 1'700'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kDifferentVaultText = "The remote vault is a different vault from the one on this device";

// Built on first use and kept until the process ends, so the returned reference stays good
// throughout. Fixed bytes counting up from 0x30 give the same key in each run.
const hardening::LockedKey& master() {
    static const hardening::SharedKey key = [] {
        hardening::KeyBytes k;
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0x30 + i);
        return hardening::locked_key_from_bytes(k);
    }();
    return *key;
}

template <class R>
void expect_ok(const R& r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? std::string() : r.error().fmt());
}

// entry_key need not be the vault's own: another key gives an entry whose password does not open
// there. last_modified lies before kT0, so an edit on either side is later than the untouched
// entry.
PasswordEntry sealed_entry(std::string_view id, std::string_view title, std::string_view password,
                           const hardening::LockedKey& entry_key) {
    PasswordEntry e;
    e.id = std::string(id);
    e.title = title;
    e.username = "me";
    e.set_password(as_bytes(password), entry_key);
    e.last_modified = kT0 - 1000;
    return e;
}

Folder folder(std::string_view id, std::string_view name, std::vector<PasswordEntry> entries = {}) {
    Folder f;
    f.id = id;
    f.name = name;
    f.entries = std::move(entries);
    return f;
}

// Copies of this vault count as the same vault because they share the id. updated_at is kT0 and
// the serial 10, the starting points for the revision checks further down.
vault::Vault empty_vault(std::uint32_t version = 4) {
    vault::Vault v;
    v.vault_id = "6c1f3c2e-8a4b-4d5e-9f60-7a8b9c0d1e2f";
    v.version = version;
    v.created_at = kT0 - 5000;
    v.updated_at = kT0;
    v.serial_number = 10;
    v.salt = "c29tZXNhbHRzb21lc2FsdA";
    v.root = folder("root", "Root");
    return v;
}

// Root ─ Mail [Inbox=pw1 Forum=pw2]
//      ├ Bank [Bank=pw3]
//      └ Old  (empty)
vault::Vault standard_base(std::uint32_t version) {
    vault::Vault v = empty_vault(version);
    // Derived after the version is set because it depends on it: version 3 seals passwords under
    // the master key, version 4 under a subkey.
    const hardening::SharedKey key = v.entry_key(master());
    v.root.subfolders.push_back(
        folder("mail", "Mail", {sealed_entry("e1", "Inbox", "pw1", *key), sealed_entry("e2", "Forum", "pw2", *key)}));
    v.root.subfolders.push_back(folder("bank", "Bank", {sealed_entry("e3", "Bank", "pw3", *key)}));
    v.root.subfolders.push_back(folder("old", "Old"));
    return v;
}

// Three chains of eight folders under the root: P1..P8, Q1..Q8, R1..R8 (ids p1.., q1.., r1..).
vault::Vault chains_base() {
    vault::Vault v = empty_vault();
    for (char c : {'p', 'q', 'r'}) {
        Folder* parent = &v.root;
        for (int i = 1; i <= 8; ++i) {
            const std::string id = std::string(1, c) + std::to_string(i);
            const std::string name = std::string(1, static_cast<char>(c - 'a' + 'A')) + std::to_string(i);
            parent->subfolders.push_back(folder(id, name));
            // Points into the vector just grown. That vector gets no further push before the next
            // chain restarts at the root, so the pointer stays valid while it is used.
            parent = &parent->subfolders.back();
        }
    }
    return v;
}

// The tree as text: a folder's name, its entries as [title=password ...] (? when the password does
// not open under the vault's own entry key), its subfolders as {...}.
void outline_into(const Folder& f, const hardening::LockedKey& key, std::string& out) {
    // Entries and subfolders appear in stored order, entries first, so an expected outline also
    // fixes where a conflict copy or a restored folder lands.
    out += f.name.view();
    if (!f.entries.empty()) {
        out += '[';
        for (std::size_t i = 0; i < f.entries.size(); ++i) {
            if (i) out += ' ';
            out += f.entries[i].title.view();
            out += '=';
            const std::optional<SecretString> p = f.entries[i].decrypt_password(key);
            out += p ? p->view() : std::string_view("?");
        }
        out += ']';
    }
    if (!f.subfolders.empty()) {
        out += '{';
        for (std::size_t i = 0; i < f.subfolders.size(); ++i) {
            if (i) out += ' ';
            outline_into(f.subfolders[i], key, out);
        }
        out += '}';
    }
}

// Takes the key from the vault being printed. A merged vault whose passwords were not re-sealed
// for its new version would therefore show ? in place of them.
std::string outline(const vault::Vault& v) {
    std::string out;
    outline_into(v.root, *v.entry_key(master()), out);
    return out;
}

// added from remote, taken from remote, deleted, conflict copies
using Counters = std::array<std::size_t, 4>;
// The tables write their four numbers in this order: {0, 1, 0, 1} means one entry taken from the
// remote and one conflict copy.
Counters counters_of(const merge::MergeOutcome& o) {
    return {o.entries_added_from_remote, o.entries_taken_from_remote, o.entries_deleted, o.conflict_copies};
}

// ---- Edits, applied with the vault's own tree operations as the program would.

using Edit = std::function<void(vault::Vault&)>;

// An Edit holds its arguments by value and does nothing until it is handed a vault, so the clock
// in force at that moment dates the change. The arguments passed as nullopt or leave() keep the
// entry's other fields.
Edit set_password(std::string id, std::string password) {
    return [=](vault::Vault& v) {
        expect_ok(v.update_entry(id, std::nullopt, std::nullopt, as_bytes(password), FieldEdit::leave(),
                                 FieldEdit::leave(), master()));
    };
}
Edit retitle(std::string id, std::string title) {
    return [=](vault::Vault& v) {
        expect_ok(
            v.update_entry(id, title, std::nullopt, std::nullopt, FieldEdit::leave(), FieldEdit::leave(), master()));
    };
}
Edit set_notes(std::string id, std::string notes) {
    return [=](vault::Vault& v) {
        expect_ok(v.update_entry(id, std::nullopt, std::nullopt, std::nullopt, FieldEdit::leave(),
                                 FieldEdit::set(notes), master()));
    };
}
Edit add_entry(std::string folder_id, std::string title, std::string password) {
    return [=](vault::Vault& v) {
        expect_ok(v.add_entry(folder_id, title, "me", as_bytes(password), std::nullopt, std::nullopt, master()));
    };
}
Edit delete_entry(std::string id) {
    return [=](vault::Vault& v) { expect_ok(v.delete_entry(id)); };
}
// A move does not make the entry itself newer: in the table a move at kT0 + 200 loses to a
// password edit at kT0 + 100.
Edit move_entry(std::string id, std::string folder_id) {
    return [=](vault::Vault& v) { expect_ok(v.move_entry(id, folder_id)); };
}
Edit add_folder(std::string parent, std::string name) {
    return [=](vault::Vault& v) { expect_ok(v.add_folder(parent, name)); };
}
Edit rename_folder(std::string id, std::string name) {
    return [=](vault::Vault& v) { expect_ok(v.rename_folder(id, name)); };
}
Edit delete_folder(std::string id) {
    return [=](vault::Vault& v) { expect_ok(v.delete_folder(id)); };
}
Edit move_folder(std::string id, std::string parent) {
    return [=](vault::Vault& v) { expect_ok(v.move_folder(id, parent)); };
}
// Makes its side's vault the newer one without altering an entry, which settles a conflict between
// edits of the same second.
Edit touch() {
    return [](vault::Vault& v) { v.touch(); };
}
// What a format upgrade does to a version 3 vault: version 4, passwords re-sealed under the subkey.
Edit upgrade_to_v4() {
    return [](vault::Vault& v) {
        // Taken before the version changes. Afterwards entry_key() returns the version 4 key,
        // under which the old passwords do not open, so they could not be re-sealed.
        const hardening::SharedKey old_key = v.entry_key(master());
        v.version = 4;
        std::size_t failures = 0;
        expect_ok(storage::rewrap_entry_passwords(v.root, *old_key, *v.entry_key(master()), failures));
    };
}
// An entry whose password was sealed under a key this vault does not have.
Edit add_unopenable_entry(std::string folder_id) {
    return [=](vault::Vault& v) {
        hardening::KeyBytes other{};
        other[0] = 1;
        // Put straight into the folder because add_entry would seal under the vault's own key.
        // touch() is then called by hand, since no tree operation ran.
        v.root.find_folder_mut(folder_id)->entries.push_back(
            sealed_entry("lost", "Lost", "gone", *hardening::locked_key_from_bytes(other)));
        v.touch();
    };
}
Edit all(std::vector<Edit> edits) {
    return [=](vault::Vault& v) {
        for (const Edit& e : edits) e(v);
    };
}
// The edit made at another time than its side's usual one.
Edit at(std::int64_t when, Edit edit) {
    // Replaces the clock that sides_of() set and does not restore it. sides_of() sets it again
    // before the other side and before the merge, so the shift stays within one side; inside all()
    // it would also date the edits that follow.
    return [=](vault::Vault& v) {
        vault::testing::set_clock([when] { return when; });
        edit(v);
    };
}
// A real function that does nothing, because calling an empty std::function throws
// std::bad_function_call.
const Edit kNothing = [](vault::Vault&) {};

// Starts each test at kT0 and hands the clock back afterwards, so a time set for one merge does
// not date vaults in other tests.
class Merge : public ::testing::Test {
  protected:
    void SetUp() override { set_now(kT0); }
    void TearDown() override { vault::testing::reset_clock(); }
    static void set_now(std::int64_t t) {
        vault::testing::set_clock([t] { return t; });
    }
};

struct MergeCase {
    const char* name;
    Edit local;
    Edit remote;
    std::string expected;
    // A case that gives no counters claims that all four stay zero.
    Counters counters{};
    // A function rather than a vault, so each use of a case builds its own base and no edit can
    // reach another case.
    std::function<vault::Vault()> base = [] { return standard_base(4); };
    std::uint32_t version = 4;
};

// Unless a case says otherwise (at), local edits at kT0 + 100 and the remote side later.
constexpr std::int64_t kLocalAt = kT0 + 100;
// Later than kLocalAt, so of two password edits the remote one wins by default. at(kRemoteAt +
// 100, ...) on the local side turns that round, and at(kLocalAt, ...) on the remote side makes a
// tie.
constexpr std::int64_t kRemoteAt = kT0 + 200;

// A case's three sides, each edited at its own time; the merge itself then runs later still.
std::tuple<vault::Vault, vault::Vault, vault::Vault> sides_of(const MergeCase& c) {
    vault::Vault base = c.base();
    vault::Vault local = base;
    vault::Vault remote = base;
    vault::testing::set_clock([] { return kLocalAt; });
    c.local(local);
    vault::testing::set_clock([] { return kRemoteAt; });
    c.remote(remote);
    // Stays in force after the return, so the caller's merge runs at this time, past the latest
    // edit at kT0 + 300.
    vault::testing::set_clock([] { return kT0 + 1000; });
    return {std::move(base), std::move(local), std::move(remote)};
}

const std::string kBaseOutline = "Root{Mail[Inbox=pw1 Forum=pw2] Bank[Bank=pw3] Old}";

// Counters are seen from the local vault. An entry deleted locally but edited remotely comes back
// and counts as added, {1, 0, 0, 0}; a remote deletion gives {0, 0, 1, 0}, while a local one
// counts nothing because the entry was already gone. A losing version becomes a conflict copy
// right after the winner. Losers with equal content share one copy even when they come from
// different entries: e1 and e2, both turned into Inbox with pwL, leave a single copy beside e1.
std::vector<MergeCase> merge_cases() {
    // Folder moves from both sides can be valid alone and impossible together. With mail moved
    // into bank and bank into mail, the walk from bank reaches mail, whose parent would be bank
    // again, so mail goes to the root and keeps bank inside. In the chain case each side is 16
    // deep, but together the R, P and Q folders would make 24. P8 sits at depth 16, so Q1 to Q8
    // all end up beside it under P7. A restored folder lands after the surviving ones, as "Old
    // Bank" shows.
    return {
        {"untouched on both sides", kNothing, kNothing, kBaseOutline},
        {"edited locally", set_password("e1", "pwL"), kNothing, "Root{Mail[Inbox=pwL Forum=pw2] Bank[Bank=pw3] Old}"},
        {"edited remotely",
         kNothing,
         set_password("e1", "pwR"),
         "Root{Mail[Inbox=pwR Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 0}},
        {"edits on different entries",
         set_password("e1", "pwL"),
         set_password("e3", "pwR"),
         "Root{Mail[Inbox=pwL Forum=pw2] Bank[Bank=pwR] Old}",
         {0, 1, 0, 0}},
        {"the same edit on both sides keeps one entry, the later one",
         set_password("e1", "same"),
         set_password("e1", "same"),
         "Root{Mail[Inbox=same Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 0}},
        {"conflict: the later edit wins, the other becomes a copy after it",
         set_password("e1", "pwL"),
         set_password("e1", "pwR"),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 1}},
        {"conflict won by the later local edit",
         at(kRemoteAt + 100, set_password("e1", "pwL")),
         set_password("e1", "pwR"),
         "Root{Mail[Inbox=pwL Inbox (Conflict Copy)=pwR Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 0, 0, 1}},
        {"conflict at the same second goes to the remote when its vault is not older",
         set_password("e1", "pwL"),
         at(kLocalAt, set_password("e1", "pwR")),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 1}},
        {"conflict at the same second goes to the local side when its vault is newer",
         all({set_password("e1", "pwL"), touch()}),
         at(kLocalAt, set_password("e1", "pwR")),
         "Root{Mail[Inbox=pwL Inbox (Conflict Copy)=pwR Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 0, 0, 1}},
        {"a losing title that already ends with the suffix gets no second one",
         retitle("e2", "Forum (Conflict Copy)"),
         set_password("e2", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pwR Forum (Conflict Copy)=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 1}},
        {"two identical losing versions make one copy",
         all({set_password("e1", "pwL"), retitle("e2", "Inbox"), set_password("e2", "pwL")}),
         all({set_password("e1", "pwR"), set_password("e2", "pwR")}),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pwR] Bank[Bank=pw3] Old}",
         {0, 2, 0, 1}},
        {"a copy after a discarded duplicate is kept whole",
         all({set_password("e1", "pwL"), retitle("e2", "Inbox"), set_password("e2", "pwL"), set_password("e3", "pwL")}),
         all({set_password("e1", "pwR"), set_password("e2", "pwR"), set_password("e3", "pwR")}),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pwR] Bank[Bank=pwR Bank (Conflict Copy)=pwL] Old}",
         {0, 3, 0, 2}},
        {"losing versions that differ only in their notes make a copy each",
         all({set_password("e1", "pwL"), retitle("e2", "Inbox"), set_password("e2", "pwL"), set_notes("e2", "other")}),
         all({set_password("e1", "pwR"), set_password("e2", "pwR")}),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pwR Inbox (Conflict Copy)=pwL] Bank[Bank=pw3] Old}",
         {0, 2, 0, 2}},
        {"the copy lands beside the winner, not where the loser was",
         set_password("e1", "pwL"),
         move_entry("e1", "bank"),
         "Root{Mail[Inbox=pwL Inbox (Conflict Copy)=pw1 Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 0, 0, 1}},
        {"deleted locally, edited remotely: the edit survives",
         delete_entry("e3"),
         set_password("e3", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank[Bank=pwR] Old}",
         {1, 0, 0, 0}},
        {"edited locally, deleted remotely: the edit survives", set_password("e3", "pwL"), delete_entry("e3"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank[Bank=pwL] Old}"},
        {"deleted locally, untouched remotely: gone", delete_entry("e3"), kNothing,
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank Old}"},
        {"untouched locally, deleted remotely: gone",
         kNothing,
         delete_entry("e3"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank Old}",
         {0, 0, 1, 0}},
        {"deleted on both sides: gone", delete_entry("e3"), delete_entry("e3"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank Old}"},
        {"additions on both sides",
         add_entry("mail", "New L", "pwL"),
         add_entry("bank", "New R", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pw2 New L=pwL] Bank[Bank=pw3 New R=pwR] Old}",
         {1, 0, 0, 0}},
        {"a folder deleted locally is restored when the remote added a subfolder into it", delete_folder("bank"),
         add_folder("bank", "Safe"), "Root{Mail[Inbox=pw1 Forum=pw2] Old Bank{Safe}}"},
        {"a folder deleted locally is restored when the remote added an entry into it",
         delete_folder("bank"),
         add_entry("bank", "New R", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Old Bank[New R=pwR]}",
         {1, 0, 0, 0}},
        {"an entry edited on one side keeps its folder that the other side deleted",
         delete_folder("bank"),
         set_password("e3", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Old Bank[Bank=pwR]}",
         {1, 0, 0, 0}},
        {"an empty folder deleted on one side is gone", kNothing, delete_folder("old"),
         "Root{Mail[Inbox=pw1 Forum=pw2] Bank[Bank=pw3]}"},
        {"renames on each side", rename_folder("mail", "Post"), rename_folder("bank", "Money"),
         "Root{Post[Inbox=pw1 Forum=pw2] Money[Bank=pw3] Old}"},
        {"two new names for one folder: the later vault's", rename_folder("mail", "Post L"),
         rename_folder("mail", "Post R"), "Root{Post R[Inbox=pw1 Forum=pw2] Bank[Bank=pw3] Old}"},
        {"two new names for one folder: the later local vault's", at(kRemoteAt + 100, rename_folder("mail", "Post L")),
         rename_folder("mail", "Post R"), "Root{Post L[Inbox=pw1 Forum=pw2] Bank[Bank=pw3] Old}"},
        {"a move cycle is broken where the walk from the smaller id closes it", move_folder("mail", "bank"),
         move_folder("bank", "mail"), "Root{Mail[Inbox=pw1 Forum=pw2]{Bank[Bank=pw3]} Old}"},
        {"a chain deeper than 16 is folded back to depth 16",
         move_folder("q1", "p8"),
         move_folder("p1", "r8"),
         "Root{R1{R2{R3{R4{R5{R6{R7{R8{P1{P2{P3{P4{P5{P6{P7{P8 Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8}}}}}}}}}}}}}}}}",
         {},
         chains_base},
        {"both sides at version 3 stay at version 3 under the master key",
         set_password("e1", "pwL"),
         kNothing,
         "Root{Mail[Inbox=pwL Forum=pw2] Bank[Bank=pw3] Old}",
         {},
         [] { return standard_base(3); },
         3},
        {"one side at version 4 makes the result version 4 under the subkey",
         all({set_password("e1", "pwL"), add_unopenable_entry("old")}),
         all({upgrade_to_v4(), set_password("e3", "pwR")}),
         "Root{Mail[Inbox=pwL Forum=pw2] Bank[Bank=pwR] Old[Lost=?]}",
         {0, 1, 0, 0},
         [] { return standard_base(3); },
         4},
    };
}

// Each case is merged twice. The second merge has to change nothing, which would fail if a
// conflict copy were made anew or an entry already taken were counted again.
TEST_F(Merge, MergesByTheThreeWayRulesAndAddsNothingWhenMergedAgain) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        const auto [base, local, remote] = sides_of(c);

        auto merged = merge::merge_vaults(base, local, remote, master());
        // Records the failure and goes on, where an ASSERT would leave the test and hide the cases
        // after it.
        if (!merged.has_value()) {
            ADD_FAILURE() << merged.error().fmt();
            continue;
        }
        EXPECT_EQ(outline(merged->vault), c.expected);
        EXPECT_EQ(counters_of(*merged), c.counters);
        EXPECT_EQ(merged->vault.version, c.version);
        EXPECT_LE(merged->vault.root.max_depth(), vault::kMaxFolderDepth);

        // The merged vault against the same remote: no entry, copy or folder more, nothing taken.
        auto again = merge::merge_vaults(base, merged->vault, remote, master());
        if (!again.has_value()) {
            ADD_FAILURE() << again.error().fmt();
            continue;
        }
        EXPECT_EQ(outline(again->vault), c.expected);
        EXPECT_EQ(counters_of(*again), Counters{});
    }
}

// Lists a folder's entries before those of its subfolders, so two vaults of the same shape give
// matching positions. The pointers allow changes in place and hold as long as no entry list is
// resized.
void collect_entries(Folder& f, std::vector<PasswordEntry*>& out) {
    for (PasswordEntry& e : f.entries) out.push_back(&e);
    for (Folder& sub : f.subfolders) collect_entries(sub, out);
}

// Two merges of the same sides are equal but for what each draws afresh: the conflict copies'
// ids and the nonces of passwords sealed again under the merged key.
void expect_same_merge(vault::Vault a, vault::Vault b) {
    // Both vaults arrive by value, so the permitted differences can be levelled in b before the
    // whole is compared.
    const hardening::SharedKey key_a = a.entry_key(master());
    const hardening::SharedKey key_b = b.entry_key(master());
    std::vector<PasswordEntry*> ea, eb;
    collect_entries(a.root, ea);
    collect_entries(b.root, eb);
    // Entries are paired by position, which needs equal counts. A failed ASSERT leaves this
    // helper, not the test that called it.
    ASSERT_EQ(ea.size(), eb.size());
    for (std::size_t i = 0; i < ea.size(); ++i) {
        PasswordEntry& x = *ea[i];
        PasswordEntry& y = *eb[i];
        // Fresh ids are UUIDs, while the base's entries have short ids such as e1. A mismatch
        // involving one of those is left standing and fails the final comparison.
        if (x.id != y.id && is_uuid_v4(x.id) && is_uuid_v4(y.id)) y.id = x.id;
        const std::optional<SecretString> px = x.decrypt_password(*key_a);
        const std::optional<SecretString> py = y.decrypt_password(*key_b);
        EXPECT_EQ(px.has_value(), py.has_value()) << x.id;
        // Copied when both passwords open to the same text. If neither opens, the sealed texts
        // stay as they are and have to be identical, since such a password cannot be sealed anew.
        if (px && py && *px == *py) y.encrypted_password_b64 = x.encrypted_password_b64;
    }
    EXPECT_TRUE(vault::Vault::is_identical(a, b));
}

// Passing temporaries lets the merge move the sides' contents out instead of copying them. Result
// and counters must be the same either way, apart from fresh ids and nonces.
TEST_F(Merge, TakingTheSidesOverMergesAsCopyingThem) {
    for (const MergeCase& c : merge_cases()) {
        SCOPED_TRACE(c.name);
        const auto [base, local, remote] = sides_of(c);

        auto copied = merge::merge_vaults(base, local, remote, master());
        auto taken = merge::merge_vaults(base, vault::Vault(local), vault::Vault(remote), master());
        ASSERT_TRUE(copied.has_value()) << copied.error().fmt();
        ASSERT_TRUE(taken.has_value()) << taken.error().fmt();
        EXPECT_EQ(counters_of(*taken), counters_of(*copied));
        expect_same_merge(std::move(copied->vault), std::move(taken->vault));
    }
}

// Without an ancestor nothing tells an edit from an older version, or a deletion from an addition:
// nothing goes, the remote stands as it is and a local version that differs becomes a copy.
TEST_F(Merge, WithoutAncestorKeepsEverythingOfBothSides) {
    // Some rows end differently from merge_cases(): a local edit at kT0 + 300 still loses to a
    // remote one at kT0 + 200, and deletions are undone, counted as added when the local side made
    // them. In the last row e1 is moved to Bank locally; it returns to Mail, but after Forum, and
    // counts as taken without a copy because only the folder differed.
    const MergeCase cases[] = {
        {"untouched on both sides", kNothing, kNothing, kBaseOutline},
        {"edited locally: the remote stands, the local version beside it",
         set_password("e1", "pwL"),
         kNothing,
         "Root{Mail[Inbox=pw1 Inbox (Conflict Copy)=pwL Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 1}},
        {"a later local edit does not win either",
         at(kRemoteAt + 100, set_password("e1", "pwL")),
         set_password("e1", "pwR"),
         "Root{Mail[Inbox=pwR Inbox (Conflict Copy)=pwL Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 1}},
        {"the same edit on both sides keeps one entry",
         set_password("e1", "same"),
         set_password("e1", "same"),
         "Root{Mail[Inbox=same Forum=pw2] Bank[Bank=pw3] Old}",
         {0, 1, 0, 0}},
        {"deleted locally: kept", delete_entry("e3"), kNothing, kBaseOutline, {1, 0, 0, 0}},
        {"deleted remotely: kept", kNothing, delete_entry("e3"), kBaseOutline},
        {"additions on both sides",
         add_entry("mail", "New L", "pwL"),
         add_entry("bank", "New R", "pwR"),
         "Root{Mail[Inbox=pw1 Forum=pw2 New L=pwL] Bank[Bank=pw3 New R=pwR] Old}",
         {1, 0, 0, 0}},
        {"a folder deleted on one side is kept", delete_folder("old"), kNothing, kBaseOutline},
        {"a folder both sides renamed takes the remote's name", at(kRemoteAt + 100, rename_folder("mail", "Post L")),
         rename_folder("mail", "Post R"), "Root{Post R[Inbox=pw1 Forum=pw2] Bank[Bank=pw3] Old}"},
        {"an entry moved locally stays where the remote has it, without a copy of the same content",
         move_entry("e1", "bank"),
         kNothing,
         "Root{Mail[Forum=pw2 Inbox=pw1] Bank[Bank=pw3] Old}",
         {0, 1, 0, 0}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The base only gives both sides their common start here; the merge does not get it.
        const auto [base, local, remote] = sides_of(c);
        auto merged = merge::merge_without_ancestor(local, remote, master());
        if (!merged.has_value()) {
            ADD_FAILURE() << merged.error().fmt();
            continue;
        }
        EXPECT_EQ(outline(merged->vault), c.expected);
        EXPECT_EQ(counters_of(*merged), c.counters);
        EXPECT_EQ(merged->vault.serial_number, std::max(local.serial_number, remote.serial_number) + 1);

        // Merged again with the same remote: nothing more, nothing taken.
        auto again = merge::merge_without_ancestor(merged->vault, remote, master());
        ASSERT_TRUE(again.has_value()) << again.error().fmt();
        EXPECT_EQ(outline(again->vault), c.expected);
        EXPECT_EQ(counters_of(*again), Counters{});

        auto taken = merge::merge_without_ancestor(vault::Vault(local), vault::Vault(remote), master());
        ASSERT_TRUE(taken.has_value()) << taken.error().fmt();
        expect_same_merge(std::move(merged->vault), std::move(taken->vault));
    }

    vault::Vault other = standard_base(4);
    other.vault_id = "0d7e5b9a-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
    vault::Vault given = other;
    // given is passed with std::move, but that alone moves nothing. A refusal has to come before
    // the merge takes anything out, so given must still equal other.
    auto refused = merge::merge_without_ancestor(standard_base(4), std::move(given), master());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), storage::StorageError::Kind::DifferentVault);
    EXPECT_TRUE(vault::Vault::is_identical(given, other));
}

// Follows one conflict field by field. The remote edit at kT0 + 200 wins and keeps the id e1. The
// local version from kT0 + 100 becomes the copy, with a new id and the suffix in its title but its
// own notes and time, and e2 moves down to third place.
TEST_F(Merge, ConflictCopyHasNewIdAndTheLoserFieldsDirectlyAfterTheWinner) {
    const vault::Vault base = standard_base(4);
    vault::Vault local = base;
    vault::Vault remote = base;
    set_now(kT0 + 100);
    expect_ok(local.update_entry("e1", std::nullopt, std::nullopt, as_bytes("pwL"), FieldEdit::leave(),
                                 FieldEdit::set("local notes"), master()));
    set_now(kT0 + 200);
    expect_ok(remote.update_entry("e1", std::nullopt, std::nullopt, as_bytes("pwR"), FieldEdit::leave(),
                                  FieldEdit::leave(), master()));

    auto merged = merge::merge_vaults(base, local, remote, master());
    ASSERT_TRUE(merged.has_value()) << merged.error().fmt();
    const std::vector<PasswordEntry>& mail = merged->vault.root.subfolders.at(0).entries;
    // Stops here on a wrong count, because the lines below index up to mail[2].
    ASSERT_EQ(mail.size(), 3u);
    EXPECT_EQ(mail[0].id, "e1");
    EXPECT_EQ(mail[0].last_modified, static_cast<std::uint64_t>(kT0 + 200));
    EXPECT_FALSE(mail[0].notes.has_value());
    const PasswordEntry& copy = mail[1];
    EXPECT_TRUE(is_uuid_v4(copy.id)) << copy.id;
    EXPECT_EQ(copy.title, "Inbox (Conflict Copy)");
    EXPECT_EQ(copy.username, "me");
    ASSERT_TRUE(copy.notes.has_value());
    EXPECT_EQ(*copy.notes, "local notes");
    EXPECT_EQ(copy.last_modified, static_cast<std::uint64_t>(kT0 + 100));
    EXPECT_EQ(mail[2].id, "e2");
}

TEST_F(Merge, RefusesADifferentVault) {
    struct Case {
        const char* name;
        std::function<void(vault::Vault& base, vault::Vault& local, vault::Vault& remote)> change;
    };
    const Case cases[] = {
        {"remote has another vault id",
         [](vault::Vault&, vault::Vault&, vault::Vault& r) { r.vault_id = "0d7e5b9a-1c2d-4e3f-8a4b-5c6d7e8f9a0b"; }},
        {"base has another vault id",
         [](vault::Vault& b, vault::Vault&, vault::Vault&) { b.vault_id = "0d7e5b9a-1c2d-4e3f-8a4b-5c6d7e8f9a0b"; }},
        {"legacy ids from different creation times",
         [](vault::Vault& b, vault::Vault& l, vault::Vault& r) {
             // Without a stored id the merge goes by a computed one. One second of difference in
             // created_at is enough to make it a different vault.
             b.vault_id = l.vault_id = r.vault_id = "";
             r.created_at += 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault base = standard_base(4);
        vault::Vault local = base;
        vault::Vault remote = base;
        c.change(base, local, remote);
        auto merged = merge::merge_vaults(base, local, remote, master());
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error().kind(), storage::StorageError::Kind::DifferentVault);
        EXPECT_EQ(merged.error().fmt(), kDifferentVaultText);
    }
}

// The edits give each side contents that could be lost: if the merge moved anything out before it
// compared the ids, the check against the kept originals would show it. The loop refuses once for
// the remote and once for the base.
TEST_F(Merge, RefusingADifferentVaultLeavesTheSidesItWouldTakeOver) {
    const vault::Vault base = standard_base(4);
    vault::Vault local = base;
    vault::Vault remote = base;
    set_now(kLocalAt);
    set_password("e1", "pwL")(local);
    set_now(kRemoteAt);
    set_password("e3", "pwR")(remote);
    for (const bool remote_differs : {true, false}) {
        SCOPED_TRACE(remote_differs ? "remote has another vault id" : "base has another vault id");
        vault::Vault other_base = base;
        vault::Vault other_remote = remote;
        (remote_differs ? other_remote : other_base).vault_id = "0d7e5b9a-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
        vault::Vault given_local = local;
        vault::Vault given_remote = other_remote;
        auto merged = merge::merge_vaults(other_base, std::move(given_local), std::move(given_remote), master());
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error().kind(), storage::StorageError::Kind::DifferentVault);
        EXPECT_TRUE(vault::Vault::is_identical(given_local, local));
        EXPECT_TRUE(vault::Vault::is_identical(given_remote, other_remote));
    }
}

TEST_F(Merge, AssemblesTheMergedVaultRecord) {
    struct Case {
        const char* name;
        std::function<void(vault::Vault& base, vault::Vault& local, vault::Vault& remote)> change;
        std::function<void(const vault::Vault& merged, const vault::Vault& local)> check;
    };
    const std::uint64_t now = kT0 + 1000;
    // updated_at becomes one more than the latest of the clock and both sides. With the remote at
    // kT0 + 5000 and the clock at kT0 + 1000 that is kT0 + 5001; with both sides at kT0 it is kT0
    // + 1001. Serials 12 and 15 give 16 in the same way.
    const Case cases[] = {
        {"revision one above the newer side",
         [](vault::Vault&, vault::Vault& l, vault::Vault& r) {
             l.serial_number = 12;
             r.serial_number = 15;
             r.updated_at = kT0 + 5000;
         },
         [](const vault::Vault& m, const vault::Vault&) {
             EXPECT_EQ(m.serial_number, 16u);
             EXPECT_EQ(m.updated_at, static_cast<std::uint64_t>(kT0 + 5001));
         }},
        {"the clock when it is ahead of both sides", [](vault::Vault&, vault::Vault&, vault::Vault&) {},
         [now](const vault::Vault& m, const vault::Vault&) { EXPECT_EQ(m.updated_at, now + 1); }},
        {"saturating revision",
         [](vault::Vault&, vault::Vault& l, vault::Vault& r) {
             // Adding one to the highest value would wrap round to 0 and make the merged vault
             // look older than either side, so the result stays at the maximum.
             l.serial_number = kMax;
             r.updated_at = kMax;
         },
         [](const vault::Vault& m, const vault::Vault&) {
             EXPECT_EQ(m.serial_number, kMax);
             EXPECT_EQ(m.updated_at, kMax);
         }},
        {"created_at: the earlier of the known ones",
         [](vault::Vault&, vault::Vault& l, vault::Vault& r) {
             l.created_at = 300;
             r.created_at = 200;
         },
         [](const vault::Vault& m, const vault::Vault&) { EXPECT_EQ(m.created_at, 200u); }},
        {"created_at 0 on one side takes the other's",
         [](vault::Vault&, vault::Vault& l, vault::Vault& r) {
             // 0 stands for an unknown creation time. Taking the smaller number alone would give 0
             // here instead of 200.
             l.created_at = 0;
             r.created_at = 200;
         },
         [](const vault::Vault& m, const vault::Vault&) { EXPECT_EQ(m.created_at, 200u); }},
        {"local salt and account, remote account as fallback",
         [](vault::Vault&, vault::Vault&, vault::Vault& r) {
             // The local salt stays although the remote has another. The local vault has no
             // account, so the remote's is used; the next case gives both one, and there the local
             // account stays.
             r.salt = "b3RoZXJzYWx0b3RoZXJzYQ";
             r.google_account_email = vault::WipedText("remote@example.org");
         },
         [](const vault::Vault& m, const vault::Vault& l) {
             EXPECT_EQ(m.salt, l.salt);
             ASSERT_TRUE(m.google_account_email.has_value());
             EXPECT_EQ(*m.google_account_email, "remote@example.org");
         }},
        {"the local account wins",
         [](vault::Vault&, vault::Vault& l, vault::Vault& r) {
             l.google_account_email = vault::WipedText("local@example.org");
             r.google_account_email = vault::WipedText("remote@example.org");
         },
         [](const vault::Vault& m, const vault::Vault&) {
             ASSERT_TRUE(m.google_account_email.has_value());
             EXPECT_EQ(*m.google_account_email, "local@example.org");
         }},
        {"a legacy vault gets its computed id written out",
         [](vault::Vault& b, vault::Vault& l, vault::Vault& r) { b.vault_id = l.vault_id = r.vault_id = ""; },
         [](const vault::Vault& m, const vault::Vault& l) {
             EXPECT_FALSE(m.vault_id.empty());
             EXPECT_EQ(m.vault_id, l.effective_vault_id());
             EXPECT_FALSE(m.google_account_email.has_value());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault base = standard_base(4);
        vault::Vault local = base;
        vault::Vault remote = base;
        c.change(base, local, remote);
        // SetUp() left the clock at kT0, which is also the updated_at both sides start with. Moved
        // ahead, it can be told apart from them.
        set_now(static_cast<std::int64_t>(now));
        auto merged = merge::merge_vaults(base, local, remote, master());
        ASSERT_TRUE(merged.has_value()) << merged.error().fmt();
        c.check(merged->vault, local);
    }
}

// Folder id a and entry id x both occur twice. The index keeps the first of each, so a is named A
// and x is titled X, but it still goes through the second folder a and finds y and c there, filed
// under the id a.
TEST_F(Merge, IndexRecordsFirstOccurrencesAndStillWalksDuplicateFolders) {
    vault::Vault v = empty_vault();
    const hardening::SharedKey key = v.entry_key(master());
    Folder a = folder("a", "A", {sealed_entry("x", "X", "px", *key)});
    a.subfolders.push_back(folder("b", "B"));
    Folder again = folder("a", "A again", {sealed_entry("y", "Y", "py", *key), sealed_entry("x", "X2", "p", *key)});
    again.subfolders.push_back(folder("c", "C"));
    hardening::KeyBytes other{};
    // Sealed under another key than the vault's: the entry has to be in the index all the same,
    // with an empty password().
    v.root.entries.push_back(sealed_entry("z", "Z", "pz", *hardening::locked_key_from_bytes(other)));
    v.root.subfolders.push_back(std::move(a));
    v.root.subfolders.push_back(std::move(again));

    // The index refers to entries by pointer, so v must stay alive and unchanged while it is in
    // use.
    const merge::MergeIndex index = merge::index_vault(v, master());
    std::vector<std::string_view> folder_ids;
    for (const merge::MergeFolder& f : index.folders) folder_ids.push_back(f.id);
    EXPECT_EQ(folder_ids, (std::vector<std::string_view>{"root", "a", "b", "c"}));
    // The order is that of the walk, a folder's own entries before its subfolders, so z from the
    // root comes first.
    std::vector<std::string_view> entry_ids;
    for (const merge::MergeEntry& e : index.entries) entry_ids.push_back(e.entry->id);
    EXPECT_EQ(entry_ids, (std::vector<std::string_view>{"z", "x", "y"}));
    EXPECT_EQ(index.folders.at("a").name, "A");
    EXPECT_EQ(index.folders.at("c").parent, std::optional<std::string_view>("a"));
    EXPECT_FALSE(index.folders.at("root").parent.has_value());
    EXPECT_EQ(index.entries.at("x").entry->title, "X");
    EXPECT_EQ(index.entries.at("y").folder_id, "a");
    ASSERT_TRUE(index.entries.at("x").password().has_value());
    EXPECT_EQ(*index.entries.at("x").password(), "px");
    EXPECT_FALSE(index.entries.at("z").password().has_value());
}

// Two entries are equal when title, user name, url, notes, folder and opened password agree. Each
// case starts from two equal ones and alters b or the entry that b points to.
TEST_F(Merge, EntriesEqualComparesContentFolderAndPasswordOnly) {
    const hardening::SharedKey key = empty_vault(4).entry_key(master());
    const hardening::SharedKey v3_key = empty_vault(3).entry_key(master());
    hardening::KeyBytes other_bytes{};
    const hardening::SharedKey other = hardening::locked_key_from_bytes(other_bytes);
    const PasswordEntry plain = sealed_entry("e", "T", "pw", *key);
    struct Case {
        const char* name;
        std::function<void(merge::MergeEntry&, PasswordEntry&)> change;
        bool equal;
    };
    const Case cases[] = {
        {"id, hash and last_modified are not compared",
         [](merge::MergeEntry&, PasswordEntry& e) {
             e.id = "other";
             e.hash = "h";
             e.last_modified = 1;
         },
         true},
        {"another folder", [](merge::MergeEntry& m, PasswordEntry&) { m.folder_id = "g"; }, false},
        {"another title", [](merge::MergeEntry&, PasswordEntry& e) { e.title = "U"; }, false},
        {"another user name", [](merge::MergeEntry&, PasswordEntry& e) { e.username = "you"; }, false},
        {"an empty url is not an absent one",
         [](merge::MergeEntry&, PasswordEntry& e) { e.url = vault::WipedText(""); }, false},
        {"empty notes are not absent ones",
         [](merge::MergeEntry&, PasswordEntry& e) { e.notes = vault::WipedText(""); }, false},
        {"the same password sealed again",
         [&](merge::MergeEntry&, PasswordEntry& e) { e.set_password(as_bytes("pw"), *key); }, true},
        {"the same password under the other vault's key",
         [&](merge::MergeEntry& m, PasswordEntry& e) {
             // Sealed under the version 3 key, with b told to open it with that key. The sealed
             // texts differ, so equality has to come from the opened passwords, which lets entries
             // from vaults of two versions be compared.
             e.set_password(as_bytes("pw"), *v3_key);
             m.entry_key = v3_key.get();
         },
         true},
        {"another password", [&](merge::MergeEntry&, PasswordEntry& e) { e.set_password(as_bytes("px"), *key); },
         false},
        {"a password that does not open",
         [&](merge::MergeEntry&, PasswordEntry& e) { e.set_password(as_bytes("pw"), *other); }, false},
        {"the same sealed text read under a key it was not sealed with",
         [&](merge::MergeEntry& m, PasswordEntry&) { m.entry_key = v3_key.get(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordEntry changed = plain;
        const merge::MergeEntry a{&plain, "f", key.get(), 0, {}};
        merge::MergeEntry b{&changed, "f", key.get(), 0, {}};
        c.change(b, changed);
        EXPECT_EQ(merge::entries_equal(a, b), c.equal);
        // Both orders are tried, since an alteration such as a password that does not open sits on
        // one side only.
        EXPECT_EQ(merge::entries_equal(b, a), c.equal);
    }

    // Neither opens: the sealed texts decide.
    const PasswordEntry lost = sealed_entry("e", "T", "pw", *other);
    // The same password under the same key, but sealed a second time, which gives a different
    // text.
    const PasswordEntry lost_again = sealed_entry("e", "T", "pw", *other);
    const merge::MergeEntry x{&lost, "f", key.get(), 0, {}};
    // One sealed text read with two keys that both fail is equal to itself, while two sealings of
    // one password are not, because nothing can tell that they hold the same.
    EXPECT_TRUE(merge::entries_equal(x, merge::MergeEntry{&lost, "f", v3_key.get(), 0, {}}));
    EXPECT_FALSE(merge::entries_equal(x, merge::MergeEntry{&lost_again, "f", key.get(), 0, {}}));
}

}  // namespace
