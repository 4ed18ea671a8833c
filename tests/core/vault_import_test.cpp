/*
 * Checks how an imported folder tree is brought into a vault, by merging it into the existing
 * folders or by stripping duplicates and then adding the rest as a folder of its own. The fixture
 * pins the clock and builds a vault with known revision numbers, so each test can tell a change
 * that bumped the vault from one that did not. Trees are built through small helpers that seal
 * each password under the vault's entry key, which therefore has to exist before an entry is made.
 * Results are read back as titles along a path of folder names, and "nothing changed" is checked
 * by comparing with a copy taken beforehand.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault.h"

namespace tarnwick {
namespace {

// Byte i is 0xA0 ^ i, so the key starts 0xA0, 0xA1, 0xA2 and is the same in every run.
hardening::SharedKey master_key() {
    hardening::KeyBytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(0xA0 ^ i);
    return hardening::locked_key_from_bytes(raw);
}

class VaultImport : public ::testing::Test {
  protected:
    void SetUp() override {
        vault::testing::set_clock([] { return std::int64_t{1700000000}; });
        // The salt is fixed and no account is given; the vault id is fresh for each test.
        vault_ = vault::Vault::create("c29tZXNhbHRzb21lc2FsdA", std::nullopt);
        // Set back from the pinned clock so that a bump is visible as 1700000000. Left equal to
        // the clock, a bump would give 1700000001 instead.
        vault_.updated_at = 1600000000;
        vault_.serial_number = 10;
        // Taken last because the key depends on the vault's version as well as on the master key.
        // entry() dereferences it, so no entry can be built before this line has run.
        entry_key_ = vault_.entry_key(*master_);
    }
    // The clock override is not part of the fixture object and would otherwise carry over into
    // whichever test runs next.
    void TearDown() override { vault::testing::reset_clock(); }

    // Every call makes a new id, so two entries built from the same three texts match by title,
    // user name and password but not by id.
    vault::PasswordEntry entry(std::string_view title, std::string_view user, std::string_view password) const {
        return vault::PasswordEntry::create(title, user, secret_string(password), std::nullopt, std::nullopt,
                                            *entry_key_);
    }

    using Triple = std::array<std::string_view, 3>;  // title, user name, password
    std::vector<vault::PasswordEntry> entries(std::initializer_list<Triple> rows) const {
        std::vector<vault::PasswordEntry> out;
        for (const Triple& r : rows) out.push_back(entry(r[0], r[1], r[2]));
        return out;
    }
    // Gives a nested braced list a concrete vector type, which keeps whole trees writable as one
    // expression. The elements of an initializer list are const, so the folders are copied into
    // the vector.
    static std::vector<vault::Folder> folders(std::initializer_list<vault::Folder> list) { return list; }

    // A Password Safe style tree: an entry at the top, groups nested two deep, and an empty group.
    vault::Folder sample_tree() const {
        // Holds three entries (Top, Inbox, VPN), which is where the counts of 3 in the merge test
        // come from.
        return folder("import", entries({{"Top", "me", "t0p"}}),
                      folders({folder("Mail", entries({{"Inbox", "me@example.org", "m4il"}}),
                                      folders({folder("Work", entries({{"VPN", "me", "vpn"}}))})),
                               folder("Empty")}));
    }

    static vault::Folder folder(std::string_view name, std::vector<vault::PasswordEntry> entries = {},
                                std::vector<vault::Folder> subfolders = {}) {
        // The id is fresh each time, so an imported folder and a vault folder built here have
        // nothing but their name in common.
        vault::Folder f = vault::Folder::create(name);
        f.entries = std::move(entries);
        f.subfolders = std::move(subfolders);
        return f;
    }

    // Titles of the entries of the folder at `path` (names from the root), or none.
    std::optional<std::vector<std::string>> titles_at(const std::vector<std::string_view>& path) const {
        // An empty path yields the root's own titles. An existing folder without entries gives an
        // empty list, while a missing one gives none, so the tests can tell the two apart.
        const vault::Folder* f = &vault_.root;
        for (std::string_view name : path) {
            const vault::Folder* next = nullptr;
            // There is no early exit, so among siblings of one name the last is followed. Tests
            // that depend on the number of siblings check that separately.
            for (const vault::Folder& sub : f->subfolders)
                if (sub.name == name) next = &sub;
            if (next == nullptr) return std::nullopt;
            f = next;
        }
        std::vector<std::string> out;
        for (const vault::PasswordEntry& e : f->entries) out.emplace_back(e.title.view());
        return out;
    }

    using Titles = std::vector<std::string>;

    hardening::SharedKey master_ = master_key();
    vault::Vault vault_;
    hardening::SharedKey entry_key_;
};

TEST_F(VaultImport, MergingTheSameTreeTwiceAddsNothingTheSecondTime) {
    vault::Folder tree = sample_tree();
    // Copied before the tree is moved into the first merge, so the second merge gets the very same
    // ids and sealed texts.
    const vault::Folder again = tree;

    // The first count is entries added, the second is duplicates skipped.
    EXPECT_EQ(vault_.merge_imported_tree(std::move(tree), *master_), (vault::ImportCounts{3, 0}));
    // The whole merge counts as one change: 10 becomes 11, not 13 for three entries.
    EXPECT_EQ(vault_.serial_number, 11u);
    EXPECT_EQ(vault_.updated_at, 1700000000u);
    EXPECT_EQ(titles_at({}), Titles{"Top"});
    EXPECT_EQ(titles_at({"Mail"}), Titles{"Inbox"});
    EXPECT_EQ(titles_at({"Mail", "Work"}), Titles{"VPN"});
    EXPECT_EQ(titles_at({"Empty"}), std::nullopt);  // a group with nothing in it leaves no trace

    const vault::Vault before = vault_;
    // All three are now found in their folders. The identity check that follows also covers
    // serial_number and updated_at, so a merge that adds nothing must not bump them.
    EXPECT_EQ(vault_.merge_imported_tree(again, *master_), (vault::ImportCounts{0, 3}));
    EXPECT_TRUE(vault::Vault::is_identical(vault_, before));
}

TEST_F(VaultImport, MergeLooksForDuplicatesOnlyInTheFolderAnEntryLandsIn) {
    vault_.root.subfolders.push_back(folder("Mail", entries({{"Inbox", "me", "pw"}})));
    vault_.root.subfolders.push_back(folder("Other", entries({{"Shared", "me", "pw"}})));
    // Copied into a string of its own, so the later comparison does not rely on storage inside the
    // vault that the merge may alter.
    const std::string mail_id(vault_.root.subfolders[0].id.view());

    // The first is already in Mail, the second only in Other, the third has another password.
    vault::Folder imported = folder(
        "import", {},
        folders(
            {folder("Mail", entries({{"Inbox", "me", "pw"}, {"Shared", "me", "pw"}, {"Inbox", "me", "changed"}}))}));
    const vault::ImportCounts counts = vault_.merge_imported_tree(std::move(imported), *master_);

    EXPECT_EQ(counts, (vault::ImportCounts{2, 1}));
    ASSERT_EQ(vault_.root.subfolders.size(), 2u);
    // Merging fills the existing Mail folder and keeps its id rather than putting a new folder in
    // its place.
    EXPECT_EQ(vault_.root.subfolders[0].id, mail_id);
    // New entries go after those already there, in import order. The second Inbox is kept because
    // its password differs.
    EXPECT_EQ(titles_at({"Mail"}), (Titles{"Inbox", "Shared", "Inbox"}));
    EXPECT_EQ(titles_at({"Other"}), Titles{"Shared"});
}

TEST_F(VaultImport, MergeMatchesFolderNamesExactlyAndJoinsSiblingsOfOneName) {
    vault_.root.subfolders.push_back(folder("Banking"));
    std::vector<vault::Folder> groups =
        folders({folder("banking", entries({{"Lower", "me", "1"}})), folder("Banking", entries({{"Exact", "me", "2"}})),
                 folder("banking", entries({{"Lower again", "me", "3"}}))});
    // Read now because the groups are moved away in the next statement.
    const std::string imported_id(groups[0].id.view());

    EXPECT_EQ(vault_.merge_imported_tree(folder("import", {}, std::move(groups)), *master_),
              (vault::ImportCounts{3, 0}));
    // Three imported groups lead to two folders: "Banking" joins the existing one, and the two
    // "banking" groups share one new folder.
    ASSERT_EQ(vault_.root.subfolders.size(), 2u);
    EXPECT_EQ(vault_.root.subfolders[1].name, "banking");
    EXPECT_NE(vault_.root.subfolders[1].id, imported_id);  // made anew, not the imported id
    EXPECT_EQ(titles_at({"Banking"}), Titles{"Exact"});
    EXPECT_EQ(titles_at({"banking"}), (Titles{"Lower", "Lower again"}));
}

TEST_F(VaultImport, MergeOfNothingNewLeavesTheVaultUnbumped) {
    const vault::Vault before = vault_;
    // Outer holds only another empty group, so neither is created and there is no change to
    // record.
    EXPECT_EQ(vault_.merge_imported_tree(
                  folder("import", {}, folders({folder("Outer", {}, folders({folder("Inner")}))})), *master_),
              (vault::ImportCounts{0, 0}));
    EXPECT_TRUE(vault::Vault::is_identical(vault_, before));
}

TEST_F(VaultImport, MergeCutsATreeDeeperThanTheLimitAtDepthSixteen) {
    // Twenty nested groups "L1" .. "L20", one entry in each.
    constexpr int kLevels = 20;
    // Built from the innermost group outwards, since each level takes the finished chain below it
    // as its subfolder.
    vault::Folder chain = folder("L" + std::to_string(kLevels), entries({{"E" + std::to_string(kLevels), "me", "pw"}}));
    for (int level = kLevels - 1; level >= 1; --level) {
        std::vector<vault::PasswordEntry> own;
        own.push_back(entry("E" + std::to_string(level), "me", "pw"));
        // A duplicate at level 18 of the entry at level 17: both land in one folder.
        if (level == 18) own.push_back(entry("E17", "me", "pw"));
        std::vector<vault::Folder> subs;
        subs.push_back(std::move(chain));
        chain = folder("L" + std::to_string(level), std::move(own), std::move(subs));
    }
    std::vector<vault::Folder> top;
    top.push_back(std::move(chain));

    // There are 21 entries in all, one per level plus the extra E17. Levels 16 to 20 end up in one
    // folder, where the second E17 meets the first and is skipped, giving 20 added and 1
    // duplicate.
    EXPECT_EQ(vault_.merge_imported_tree(folder("import", {}, std::move(top)), *master_), (vault::ImportCounts{20, 1}));
    EXPECT_EQ(vault_.root.max_depth(), vault::kMaxFolderDepth);
    std::vector<std::string_view> path;
    // Sized in advance because path keeps views into these strings. Growing the vector could move
    // them and leave the views dangling.
    std::vector<std::string> names(16);
    for (int level = 1; level <= 16; ++level) {
        names[static_cast<std::size_t>(level - 1)] = "L" + std::to_string(level);
        path.push_back(names[static_cast<std::size_t>(level - 1)]);
    }
    EXPECT_EQ(titles_at(path), (Titles{"E16", "E17", "E18", "E19", "E20"}));
    // One level higher nothing was folded in, so only that level's own entry is there.
    path.pop_back();
    EXPECT_EQ(titles_at(path), Titles{"E15"});
}

TEST_F(VaultImport, RemovingDuplicatesLooksThroughTheWholeVaultAndTheImport) {
    vault_.root.entries.push_back(entry("At root", "me", "r"));
    vault_.root.subfolders.push_back(folder("Deep", {}, folders({folder("Deeper", entries({{"Nested", "me", "n"}}))})));
    const vault::Vault before = vault_;

    // Dropped: the first (elsewhere in the vault), the third (earlier in the import) and both in
    // Below, which takes Emptied with it.
    vault::Folder imported = folder(
        "Imported 1700000000",
        entries({{"Nested", "me", "n"}, {"New", "me", "x"}, {"New", "me", "x"}, {"Nested", "me", "other password"}}),
        folders(
            {folder("Emptied", {}, folders({folder("Below", entries({{"At root", "me", "r"}, {"New", "me", "x"}}))})),
             folder("Kept", entries({{"Fresh", "you", "y"}}))}));

    // Unlike a merge, this compares with entries anywhere in the vault and with those already kept
    // from the import, whatever folder they are in.
    EXPECT_EQ(vault_.remove_duplicates_from(imported, *master_), 4u);
    // The vault is only read here; the import is what gets edited, and no revision is spent.
    EXPECT_TRUE(vault::Vault::is_identical(vault_, before));
    ASSERT_EQ(imported.entries.size(), 2u);
    EXPECT_EQ(imported.entries[0].title, "New");
    // Both surviving titles also occur among the dropped entries, so the password shows that the
    // right "Nested" was kept.
    EXPECT_EQ(imported.entries[1].decrypt_password_or_empty(*entry_key_).view(), "other password");
    ASSERT_EQ(imported.subfolders.size(), 1u);
    EXPECT_EQ(imported.subfolders[0].name, "Kept");
}

TEST_F(VaultImport, AllDuplicateCsvImportStillAddsItsEmptyFolder) {
    vault_.root.subfolders.push_back(folder("Imported 1700000000", entries({{"Mail", "me", "pw"}})));
    vault::Folder imported = folder("Imported 1700000000", entries({{"Mail", "me", "pw"}}));
    const std::string imported_id(imported.id.view());

    EXPECT_EQ(vault_.remove_duplicates_from(imported, *master_), 1u);
    // Stripping duplicates does not count as a change. The bump comes from add_root_folder, even
    // when the folder it receives is empty.
    EXPECT_EQ(vault_.serial_number, 10u);
    vault_.add_root_folder(std::move(imported));

    EXPECT_EQ(vault_.serial_number, 11u);
    ASSERT_EQ(vault_.root.subfolders.size(), 2u);  // names are not merged on this way in
    const vault::Folder& added = vault_.root.subfolders[1];
    // The folder goes in as it is, with its own id, whereas a merge makes new folders with new
    // ids.
    EXPECT_EQ(added.id, imported_id);
    EXPECT_TRUE(added.entries.empty());
    EXPECT_TRUE(added.subfolders.empty());
}

TEST_F(VaultImport, UndecryptableEntriesAreComparedByTheirStoredText) {
    // All the entries here share title and user name, so only the password text decides what
    // counts as a duplicate.
    vault::PasswordEntry broken = entry("Broken", "me", "pw");
    broken.encrypted_password_b64 = "bm33PGQui0VdhIHvTPFny1L=";
    vault_.root.entries.push_back(broken);

    vault::PasswordEntry same_text = broken;
    vault::PasswordEntry other_text = broken;
    other_text.encrypted_password_b64 = "YW6mcIrugzCzfl3xFY8aw25z";
    std::vector<vault::PasswordEntry> incoming;
    incoming.push_back(std::move(same_text));
    incoming.push_back(std::move(other_text));
    incoming.push_back(entry("Broken", "me", "pw"));  // opens: a different credential
    vault::Folder imported = folder("import", std::move(incoming));

    // Only the copy with the same stored text is dropped. The entry with another unreadable text
    // and the one that opens both remain.
    EXPECT_EQ(vault_.remove_duplicates_from(imported, *master_), 1u);
    EXPECT_EQ(imported.entries.size(), 2u);
}

}  // namespace
}  // namespace tarnwick
