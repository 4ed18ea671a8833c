/*
 * Exercises the vault's records and operations: reading and writing JSON, editing the folder tree,
 * sealing entry passwords, fingerprints and the two notions of equality. Most tests are tables of
 * cases, each run on a freshly built vault so that no case sees another's changes. A fixed clock
 * and a small tree with readable ids make the results exact, including the revision bump of one
 * serial step per successful change. Failed operations are checked both for their message and for
 * leaving the vault identical. Helpers turn results into plain strings, so success, failure and
 * undecryptable passwords can all be compared as text.
 */
#include "vault.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hex.h"
#include "storage/seal.h"
#include "storage/vault_payload.h"
#include "support/bytes.h"

using namespace tarnwick;
using vault::FieldEdit;
using vault::Folder;
using vault::PasswordEntry;
using vault::VaultError;

namespace {

using tarnwick::test::as_bytes;
using tarnwick::test::is_uuid_v4;

// Signed like the clock itself, which may lie before the epoch. The records store unsigned
// seconds, hence the casts in the comparisons.
constexpr std::int64_t kNow = 1'700'000'000;
// The largest value a stored time or serial can have, used to check that a bump saturates instead
// of wrapping to 0.
constexpr std::uint64_t kMaxClock = std::numeric_limits<std::uint64_t>::max();

hardening::SharedKey test_master() {
    hardening::KeyBytes k;
    // Byte i is 0xA0 + i, so ciphertexts and fingerprints in one run all rest on one known key.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA0 + i);
    return hardening::locked_key_from_bytes(k);
}

std::string json_of(const vault::Vault& v) {
    auto j = v.to_json();
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    // A failed write returns an empty string, so the caller's comparison fails too.
    EXPECT_TRUE(j.has_value());
    return j.has_value() ? std::string(j->view()) : std::string();
}

vault::Vault parse(const std::string& text) {
    auto v = storage::parse_vault(as_bytes(text));
    EXPECT_TRUE(v.has_value()) << (v.has_value() ? "" : v.error().message);
    // A refused payload is reported above and then replaced by a default vault, so the caller can
    // go on without dereferencing an empty result.
    return v.has_value() ? std::move(*v) : vault::Vault{};
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, since an empty one matches everywhere and
    // the loop would not end.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool is_lower_hex64(std::string_view s) {
    // The length is checked along with the characters, as an empty string would pass the character
    // test alone.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

template <class R>
std::string error_text(const R& r) {
    // Success becomes the empty string, which lets a table state "no error" as "" next to the
    // exact messages of failing cases.
    return r.has_value() ? std::string() : r.error().fmt();
}

std::string password_of(const PasswordEntry& e, const hardening::LockedKey& entry_key) {
    auto p = e.decrypt_password(entry_key);
    // The marker keeps a password that cannot be opened apart from one that is empty.
    return p ? std::string(p->view()) : std::string("<none>");
}

Folder tree_folder(std::string_view id, std::vector<Folder> subs = {}, std::vector<PasswordEntry> entries = {}) {
    // The id is given by the caller and the name is derived from it but never equal to it, so a
    // lookup that compared names instead of ids would fail. Fixed ids also make two separately
    // built trees identical.
    Folder f;
    f.id = id;
    f.name = std::string("name of ") + std::string(id);
    f.subfolders = std::move(subs);
    f.entries = std::move(entries);
    return f;
}

PasswordEntry entry(std::string_view id) {
    // No password is sealed, so the stored text stays empty. last_modified is 1000, far from the
    // test clock, which makes it visible whether an operation stamped the entry.
    PasswordEntry e;
    e.id = std::string(id);
    e.title = std::string("title of ") + std::string(id);
    e.username = "someone";
    e.last_modified = 1000;
    return e;
}

// root ─ a ─ a1 ─ a1x
//      │   └ a2
//      └ b
// entries: e1 in a, e2 in b, e3 in root, e4 in a1x.
vault::Vault tree_vault() {
    // The version is left at its default, whose entry key is the derived subkey. updated_at 200
    // and serial 5 are the starting values behind the expectations elsewhere: one change gives
    // serial 6 and the time of the test clock.
    vault::Vault v;
    v.vault_id = "11111111-2222-4333-8444-555555555555";
    v.created_at = 100;
    v.updated_at = 200;
    v.serial_number = 5;
    v.salt = "c2FsdHNhbHRzYWx0c2FsdA";
    v.root =
        tree_folder("root",
                    {tree_folder("a", {tree_folder("a1", {tree_folder("a1x", {}, {entry("e4")})}), tree_folder("a2")},
                                 {entry("e1")}),
                     tree_folder("b", {}, {entry("e2")})},
                    {entry("e3")});
    return v;
}

// A chain root ─ c1 ─ c2 ─ … ─ cN; folder ci lies at depth i.
Folder chain(std::size_t n, std::string_view prefix = "c") {
    // n must be at least 1. With n = 1 the loop does not run and the single folder is returned;
    // with 0 the unsigned n - 1 would wrap to a huge count.
    Folder bottom = tree_folder(std::string(prefix) + std::to_string(n));
    // Works upwards from the deepest folder: for n = 3, c3 goes into c2 and c2 into c1, which is
    // returned. The depth equals the number in the id only once c1 hangs directly under a root.
    for (std::size_t i = n - 1; i >= 1; --i) {
        Folder up = tree_folder(std::string(prefix) + std::to_string(i));
        up.subfolders.push_back(std::move(bottom));
        bottom = std::move(up);
    }
    return bottom;
}

// The fixture has the same short name as the class under test, so test bodies have to write
// vault::Vault; a bare Vault there means this fixture. It pins the clock before each test and
// restores it afterwards, because the override lives outside the fixture object.
class Vault : public ::testing::Test {
  protected:
    void SetUp() override { set_now(kNow); }
    void TearDown() override { vault::testing::reset_clock(); }
    static void set_now(std::int64_t t) {
        // The time is captured by value, since the clock is read long after this function has
        // returned.
        vault::testing::set_clock([t] { return t; });
    }

    hardening::SharedKey master = test_master();
};

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(Vault, NewVaultHasFreshIdEmptyRootAndWritesKeysInOrder) {
    const vault::Vault v = vault::Vault::create("c2FsdHNhbHRzYWx0c2FsdA", std::nullopt);
    EXPECT_TRUE(is_uuid_v4(v.vault_id.view())) << v.vault_id.view();
    // Compares the whole text, which pins the order of the keys, a first serial of 1 and an absent
    // account being written as null. Only the id is taken from the vault, as it is random.
    EXPECT_EQ(json_of(v), R"({"vault_id":")" + std::string(v.vault_id.view()) +
                              R"(","version":4,"created_at":1700000000,"updated_at":1700000000,"serial_number":1,)"
                              R"("root":{"id":"root","name":"Root","subfolders":[],"entries":[]},)"
                              R"("salt":"c2FsdHNhbHRzYWx0c2FsdA","google_account_email":null})");

    const vault::Vault other = vault::Vault::create("c2FsdHNhbHRzYWx0c2FsdA", std::string_view("me@example.com"));
    // The salt is the same in both vaults, so the difference shows that the id does not depend on
    // it.
    EXPECT_NE(v.vault_id.view(), other.vault_id.view());
    ASSERT_TRUE(other.google_account_email.has_value());
    EXPECT_EQ(other.google_account_email->view(), "me@example.com");

    set_now(-10);
    // A clock before the epoch is clamped to 0 rather than converted to a huge unsigned number.
    EXPECT_EQ(vault::Vault::create("c2FsdA", std::nullopt).created_at, 0u);
}

TEST_F(Vault, FolderAndEntryConstructorsGiveFreshIds) {
    const Folder f = Folder::create("Work");
    EXPECT_TRUE(is_uuid_v4(f.id.view()));
    EXPECT_EQ(f.name.view(), "Work");
    // The same name gives another id: folders are told apart by id, and names may repeat.
    EXPECT_NE(Folder::create("Work").id.view(), f.id.view());

    const vault::Vault v = vault::Vault::create("c2FsdA", std::nullopt);
    const auto key = v.entry_key(*master);
    const PasswordEntry e = PasswordEntry::create("Mail", "me", secret_string("hunter2"),
                                                  std::string_view("https://m.example"), std::nullopt, *key);
    EXPECT_TRUE(is_uuid_v4(e.id));
    EXPECT_EQ(e.last_modified, static_cast<std::uint64_t>(kNow));
    // A new entry carries no hash. The field is filled from files that contain it and is not
    // written back.
    EXPECT_TRUE(e.hash.empty());
    EXPECT_FALSE(e.notes.has_value());
    EXPECT_EQ(password_of(e, *key), "hunter2");
}

// The record texts must be wipeable: never inside the object (where std::string keeps short texts,
// out of reach of any wipe), and every copy its own buffer.
TEST_F(Vault, RecordTextsLiveInTheirOwnWipedBuffersEvenWhenShort) {
    const vault::WipedText t("a");
    const auto* object = reinterpret_cast<const char*>(&t);
    // True when the text starts outside the bytes of the object itself. One character is used
    // because that is the length std::string would keep inline.
    EXPECT_TRUE(t.view().data() < object || t.view().data() >= object + sizeof t);
    const vault::WipedText copy = t;
    EXPECT_NE(copy.view().data(), t.view().data());
    EXPECT_EQ(copy.view(), "a");

    // The same holds for whole records: copying an entry gives each text a new buffer, optional
    // fields included, so wiping one copy cannot touch the other.
    PasswordEntry e = entry("e");
    e.notes = "n";
    const PasswordEntry e2 = e;
    EXPECT_NE(e2.title.view().data(), e.title.view().data());
    EXPECT_NE(e2.notes->view().data(), e.notes->view().data());
}

// Reading, writing back, strict identity and same content, case by case: each case reads `input`,
// checks what it writes, then compares it (after `prepare`) with a copy changed by `change`.
TEST_F(Vault, RoundTripsIdentityAndSameContent) {
    // Derived directly rather than through a vault, as the sealed texts are needed before the
    // input can be parsed. It is the key that a version 4 vault uses for its entries.
    const hardening::SharedKey v4_key = storage::derive_subkey(master->bytes(), storage::label::kEntryPassword);
    PasswordEntry sealer;
    sealer.set_password(as_bytes("pw-one"), *v4_key);
    const std::string pw1 = sealer.encrypted_password_b64;
    sealer.set_password(as_bytes("pw-three"), *v4_key);
    const std::string pw3 = sealer.encrypted_password_b64;
    sealer.set_password(as_bytes("pw-two"), *v4_key);
    const std::string pw2 = sealer.encrypted_password_b64;
    // As long as a sealed password of up to two bytes, so it is turned away for failing to open
    // and not for its length or form.
    const std::string garbage(56, 'A');  // canonical base64 that opens under no key

    // The markers {PW1} to {PW3} are filled in by the loop, because sealed texts differ from run
    // to run. The rest is already in the form the writer produces, so the input serves as the
    // expected output too.
    const std::string canonical =
        R"({"vault_id":"0f6c2d1e-8a4b-4c3d-9e2f-112233445566","version":4,"created_at":1600000000,)"
        R"("updated_at":1600000100,"serial_number":7,"root":{"id":"root","name":"Root","subfolders":[)"
        R"({"id":"f1","name":"Work","subfolders":[],"entries":[{"id":"e2","title":"Bank","username":"me2",)"
        R"("encrypted_password_b64":"{PW2}","url":null,"notes":"pin at home","last_modified":1600000060}]}],)"
        R"("entries":[{"id":"e1","title":"Mail","username":"me","encrypted_password_b64":"{PW1}",)"
        R"("url":"https://mail.example.com","notes":null,"last_modified":1600000050},{"id":"e3","title":"Shop",)"
        R"("username":"me3","encrypted_password_b64":"{PW3}","url":null,"notes":null,"last_modified":1600000070}]},)"
        R"("salt":"c2FsdHNhbHRzYWx0c2FsdA","google_account_email":"me@example.com"})";
    // An older vault without vault_id, serial_number or account. Reading fills in 0 and none, and
    // the writer then adds those two fields but leaves the absent id out.
    const std::string legacy_in =
        R"({"version":3,"created_at":5,"updated_at":6,"root":{"id":"root","name":"Root","subfolders":[],"entries":[]},)"
        R"("salt":"c2FsdA=="})";
    const std::string legacy_out =
        R"({"version":3,"created_at":5,"updated_at":6,"serial_number":0,"root":{"id":"root","name":"Root",)"
        R"("subfolders":[],"entries":[]},"salt":"c2FsdA==","google_account_email":null})";
    // Here url is absent while notes is null. Both are read as none, so both come out as null, and
    // the hash that was read is dropped on writing.
    const std::string optional_in =
        R"({"vault_id":"v","version":4,"created_at":1,"updated_at":2,"serial_number":3,"root":{"id":"root",)"
        R"("name":"Root","subfolders":[],"entries":[{"id":"e","title":"t","username":"u","encrypted_password_b64":"",)"
        R"("notes":null,"last_modified":9,"hash":"abc"}]},"salt":"c2FsdA","google_account_email":null})";
    const std::string optional_out =
        R"({"vault_id":"v","version":4,"created_at":1,"updated_at":2,"serial_number":3,"root":{"id":"root",)"
        R"("name":"Root","subfolders":[],"entries":[{"id":"e","title":"t","username":"u","encrypted_password_b64":"",)"
        R"("url":null,"notes":null,"last_modified":9}]},"salt":"c2FsdA","google_account_email":null})";
    // Keys in reverse order with unknown ones at two levels, one of them holding nested values
    // that the reader has to skip as a whole.
    const std::string shuffled_in =
        R"({"salt":"c2FsdA","extra":{"nested":[1,2]},"root":{"entries":[],"subfolders":[],"name":"Root","id":"root",)"
        R"("colour":"red"},"serial_number":3,"updated_at":2,"created_at":1,"version":4,"vault_id":"v"})";
    const std::string shuffled_out =
        R"({"vault_id":"v","version":4,"created_at":1,"updated_at":2,"serial_number":3,"root":{"id":"root",)"
        R"("name":"Root","subfolders":[],"entries":[]},"salt":"c2FsdA","google_account_email":null})";

    using Change = std::function<void(vault::Vault&)>;
    const Change nothing = [](vault::Vault&) {};
    auto reseal_all = [&](vault::Vault& v, std::uint32_t version) {
        // The old key has to be taken before the version changes, because entry_key picks the key
        // by version. Fetched afterwards, it could not open the passwords sealed under the
        // previous one.
        const auto old_key = v.entry_key(*master);
        v.version = version;
        const auto key = v.entry_key(*master);
        for (const PasswordEntry* e : v.root.all_entries()) {
            // all_entries hands out pointers to const, so the entry is looked up again by id to be
            // changed. No entry is added or removed meanwhile, so the pointers being walked stay
            // valid.
            PasswordEntry* m = v.root.find_entry_mut(e->id);
            const std::string plain = password_of(*m, *old_key);
            // Stops on a password that did not open. Without this the marker text itself would be
            // sealed as the new password.
            ASSERT_NE(plain, "<none>");
            m->set_password(as_bytes(plain), *key);
        }
    };
    struct Case {
        const char* name;
        std::string input;
        std::string output;  // what the vault writes back; empty: the input itself
        Change prepare;      // applied to the read vault before it is copied
        Change change;       // applied to the copy only
        // Strict identity looks at stored text, so sealing the same password again breaks it, and
        // so does another hash or revision.
        bool identical;
        // Same content looks at what the user sees: passwords are opened before comparing, and
        // hash, serial_number and updated_at of the vault do not count. last_modified of an entry
        // does count.
        bool same_content;
    };
    // Two groups deserve care. With a vault_id, a salt that differs only in trailing "=" is equal
    // under both comparisons; without one, the id is a hash over salt and created_at, so the same
    // edit makes it another vault. An unreadable password equals only the same unreadable text,
    // and does not match when the other side opens.
    const std::vector<Case> cases = {
        {"unchanged copy", canonical, "", nothing, nothing, true, true},
        {"legacy vault: no vault_id written back, serial 0", legacy_in, legacy_out, nothing, nothing, true, true},
        {"null and absent optionals read as none and write as null", optional_in, optional_out, nothing, nothing, true,
         true},
        {"unknown keys ignored, keys written in declaration order", shuffled_in, shuffled_out, nothing, nothing, true,
         true},
        {"hash differs only", optional_in, optional_out, nothing,
         [](vault::Vault& v) { v.root.entries[0].hash = "xyz"; }, false, true},
        {"salts differ only in trailing =", canonical, "", nothing,
         [](vault::Vault& v) { v.salt = "c2FsdHNhbHRzYWx0c2FsdA=="; }, true, true},
        {"legacy vault: = appended to the salt changes its identity", legacy_in, legacy_out, nothing,
         [](vault::Vault& v) { v.salt = "c2FsdA==="; }, false, false},
        {"legacy vault: created_at changes its identity", legacy_in, legacy_out, nothing,
         [](vault::Vault& v) { v.created_at += 1; }, false, false},
        {"same password sealed again", canonical, "", nothing,
         [&](vault::Vault& v) { v.root.entries[0].set_password(as_bytes("pw-one"), *v4_key); }, false, true},
        {"another password", canonical, "", nothing,
         [&](vault::Vault& v) { v.root.entries[0].set_password(as_bytes("pw-ONE"), *v4_key); }, false, false},
        {"root renamed", canonical, "", nothing, [](vault::Vault& v) { v.root.name = "Top"; }, false, false},
        {"two entries of one folder swapped", canonical, "", nothing,
         [](vault::Vault& v) { std::swap(v.root.entries[0], v.root.entries[1]); }, false, false},
        {"password does not open on one side", canonical, "", nothing,
         [&](vault::Vault& v) { v.root.entries[0].encrypted_password_b64 = garbage; }, false, false},
        {"same unopenable text on both sides under equal keys; revision differs", canonical, "",
         [&](vault::Vault& v) { v.root.entries[0].encrypted_password_b64 = garbage; },
         [](vault::Vault& v) {
             // Both revision fields change, which breaks strict identity but leaves the content
             // the same.
             v.updated_at += 1;
             v.serial_number += 1;
         },
         false, true},
        {"version 3 against version 4 with the same passwords", canonical, "",
         [&](vault::Vault& v) { reseal_all(v, 3); }, [&](vault::Vault& v) { reseal_all(v, 4); }, false, true},
        {"account differs", canonical, "", nothing, [](vault::Vault& v) { v.google_account_email = "you@example.com"; },
         false, false},
        {"account cleared on one side", canonical, "", nothing, [](vault::Vault& v) { v.google_account_email.reset(); },
         false, false},
        {"vault ids differ", canonical, "", nothing, [](vault::Vault& v) { v.vault_id = "other"; }, false, false},
        {"entry last_modified differs", canonical, "", nothing,
         [](vault::Vault& v) { v.root.subfolders[0].entries[0].last_modified += 1; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Applied to every case; inputs without markers pass through unchanged.
        const std::string input =
            replace_all(replace_all(replace_all(c.input, "{PW1}", pw1), "{PW2}", pw2), "{PW3}", pw3);
        vault::Vault a = parse(input);
        // Checked before prepare runs, so this is purely reading followed by writing.
        EXPECT_EQ(json_of(a), c.output.empty() ? input : c.output);
        c.prepare(a);
        // The copy comes after prepare and before change: prepare shapes both sides, change only
        // one. This is how a case gets the same unreadable text on both sides.
        vault::Vault b = a;
        c.change(b);
        // Each comparison is made in both directions, as neither may depend on which vault comes
        // first.
        EXPECT_EQ(vault::Vault::is_identical(a, b), c.identical);
        EXPECT_EQ(vault::Vault::is_identical(b, a), c.identical);
        EXPECT_EQ(vault::Vault::same_content(a, b, *master), c.same_content);
        EXPECT_EQ(vault::Vault::same_content(b, a, *master), c.same_content);
    }
}

TEST_F(Vault, ReadingKeepsHashAndMissingSerialIsZero) {
    const vault::Vault v = parse(
        R"({"version":4,"created_at":1,"updated_at":2,"root":{"id":"root","name":"Root","subfolders":[],"entries":[)"
        R"({"id":"e","title":"t","username":"u","encrypted_password_b64":"","last_modified":9,"hash":"abc"}]},)"
        R"("salt":"c2FsdA"})");
    // An absent id stays empty instead of being generated while reading, so a legacy vault can
    // still be recognised as one.
    EXPECT_TRUE(v.vault_id.empty());
    EXPECT_EQ(v.serial_number, 0u);
    // The hash survives in memory although the writer leaves it out.
    EXPECT_EQ(v.root.entries[0].hash, "abc");
    EXPECT_FALSE(v.root.entries[0].url.has_value());
    EXPECT_FALSE(v.google_account_email.has_value());
    vault::Vault changed = v;
    changed.touch();
    // A missing serial counts as 0, so the first change makes it 1.
    EXPECT_EQ(changed.serial_number, 1u);
}

TEST_F(Vault, ReadingRefusesMalformedPayloadsNamingTheFault) {
    // A valid root shared by the cases whose fault lies elsewhere, so that only the intended fault
    // can be reported.
    const std::string root = R"("root":{"id":"root","name":"Root","subfolders":[],"entries":[]})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Columns count from 1. In the duplicate key case the second "version" ends at column 22, its
    // closing quote; in the trailing characters case the object closes at column 118 and the stray
    // x is at 120. An array is treated as having no fields, so the first required one is named. A
    // missing vault_id is no fault, as legacy files lack it.
    const std::vector<Case> cases = {
        {"missing salt", R"({"version":4,"created_at":1,"updated_at":2,)" + root + "}", "missing field `salt`"},
        {"missing version", R"({"created_at":1,"updated_at":2,"salt":"s",)" + root + "}", "missing field `version`"},
        {"missing root", R"({"version":4,"created_at":1,"updated_at":2,"salt":"s"})", "missing field `root`"},
        {"duplicate key", R"({"version":4,"version":4,"created_at":1,"updated_at":2,"salt":"s",)" + root + "}",
         "duplicate field `version` at line 1 column 22"},
        {"wrong type", R"({"version":"4","created_at":1,"updated_at":2,"salt":"s",)" + root + "}",
         "invalid type: string, expected u32 for field `version`"},
        {"negative time", R"({"version":4,"created_at":-1,"updated_at":2,"salt":"s",)" + root + "}",
         "invalid value: integer `-1`, expected u64 for field `created_at`"},
        {"entry without last_modified",
         R"({"version":4,"created_at":1,"updated_at":2,"salt":"s","root":{"id":"root","name":"Root","subfolders":[],)"
         R"("entries":[{"id":"e","title":"t","username":"u","encrypted_password_b64":""}]}})",
         "missing field `last_modified`"},
        {"folder without entries",
         R"({"version":4,"created_at":1,"updated_at":2,"salt":"s","root":{"id":"root","name":"Root","subfolders":[]}})",
         "missing field `entries`"},
        {"trailing characters", R"({"version":4,"created_at":1,"updated_at":2,"salt":"s",)" + root + "} x",
         "trailing characters at line 1 column 120"},
        {"not an object", "[]", "missing field `version`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = storage::parse_vault(as_bytes(c.text));
        // Fatal, because asking for the error is only valid when there is no value.
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message, c.error);
    }
    // White space after the value is allowed.
    EXPECT_TRUE(
        storage::parse_vault(as_bytes(R"({"version":4,"created_at":1,"updated_at":2,"salt":"s",)" + root + "} \t\r\n"))
            .has_value());
}

TEST_F(Vault, RecordsReadAndWriteOnTheirOwn) {
    const std::string entry_json =
        R"({"id":"e","title":"t","username":"u","encrypted_password_b64":"","url":"x","notes":null,"last_modified":9})";
    auto e = PasswordEntry::deserialize(entry_json);
    ASSERT_TRUE(e.has_value());
    json::Writer w;
    e->serialize(w);
    // Finishing takes the writer as an rvalue and uses it up, which is why the folder below gets a
    // writer of its own.
    EXPECT_EQ((*std::move(w).finish()).view(), entry_json);

    // The entry text is embedded unchanged, so this also checks that a nested entry is written
    // just as it is on its own.
    const std::string folder_json = R"({"id":"f","name":"n","subfolders":[],"entries":[)" + entry_json + "]}";
    auto f = Folder::deserialize(folder_json);
    ASSERT_TRUE(f.has_value());
    json::Writer fw;
    f->serialize(fw);
    EXPECT_EQ((*std::move(fw).finish()).view(), folder_json);
    EXPECT_TRUE(Folder::eq(*f, *f));
    Folder other = *f;
    other.entries[0].hash = "h";
    // The hash takes part in this equality even though it never reaches the written text.
    EXPECT_FALSE(Folder::eq(*f, other));

    auto v = vault::Vault::deserialize(json_of(tree_vault()));
    ASSERT_TRUE(v.has_value());
    // The whole tree survives a write and a read. Its entries have an empty hash, so nothing is
    // lost with the field that is not written.
    EXPECT_TRUE(vault::Vault::is_identical(*v, tree_vault()));
}

// ---------------------------------------------------------------------------------------------
// Tree operations

TEST_F(Vault, FailedOperationsGiveExactErrorsAndChangeNothing) {
    struct Case {
        const char* name;
        // Runs one operation and returns its message; an operation that wrongly succeeds returns
        // "" and so fails the comparison.
        std::function<std::string(vault::Vault&, const hardening::LockedKey&)> op;
        std::string text;
    };
    const auto pw = as_bytes("pw");
    // Some cases fix the order of the checks. Moving "root" to a missing parent reports the root,
    // and moving "nope" into "nope" reports the move into itself, so both rules are tested before
    // any lookup. The message for a folder moved into itself differs from the one for a move below
    // a descendant, which names the folder being moved.
    const std::vector<Case> cases = {
        {"add folder under a missing parent",
         [](vault::Vault& v, auto&) { return error_text(v.add_folder("nope", "x")); }, "Folder not found: nope"},
        {"rename a missing folder", [](vault::Vault& v, auto&) { return error_text(v.rename_folder("nope", "x")); },
         "Folder not found: nope"},
        {"delete root by its literal id", [](vault::Vault& v, auto&) { return error_text(v.delete_folder("root")); },
         "Cannot delete root folder"},
        {"delete a missing folder", [](vault::Vault& v, auto&) { return error_text(v.delete_folder("nope")); },
         "Folder not found: nope"},
        {"move root", [](vault::Vault& v, auto&) { return error_text(v.move_folder("root", "a")); },
         "Cannot move root folder"},
        {"move root to a missing parent: root checked first",
         [](vault::Vault& v, auto&) { return error_text(v.move_folder("root", "nope")); }, "Cannot move root folder"},
        {"move a folder into itself", [](vault::Vault& v, auto&) { return error_text(v.move_folder("a", "a")); },
         "Cannot move folder into its own subtree: Cannot move folder into itself"},
        {"move a missing folder into itself: checked before existence",
         [](vault::Vault& v, auto&) { return error_text(v.move_folder("nope", "nope")); },
         "Cannot move folder into its own subtree: Cannot move folder into itself"},
        {"move a folder under its grandchild",
         [](vault::Vault& v, auto&) { return error_text(v.move_folder("a", "a1x")); },
         "Cannot move folder into its own subtree: a"},
        {"move to a missing parent", [](vault::Vault& v, auto&) { return error_text(v.move_folder("b", "nope")); },
         "Folder not found: nope"},
        {"move a missing folder", [](vault::Vault& v, auto&) { return error_text(v.move_folder("nope", "b")); },
         "Folder not found: nope"},
        {"add entry to a missing folder",
         [pw](vault::Vault& v, auto& k) {
             // The id is looked up among folders, so the message names the folder and not the new
             // entry.
             return error_text(v.add_entry("nope", "t", "u", pw, std::nullopt, std::nullopt, k));
         },
         "Folder not found: nope"},
        {"update a missing entry",
         [pw](vault::Vault& v, auto& k) {
             // Sets, clears and leaves fields in one call, so a partial update ahead of the failed
             // lookup would have had something to change.
             return error_text(v.update_entry("nope", std::string_view("t"), std::nullopt, pw, FieldEdit::set("x"),
                                              FieldEdit::clear(), k));
         },
         "Entry not found: nope"},
        {"move an entry to a missing folder",
         [](vault::Vault& v, auto&) { return error_text(v.move_entry("e1", "nope")); }, "Folder not found: nope"},
        {"move a missing entry", [](vault::Vault& v, auto&) { return error_text(v.move_entry("nope", "b")); },
         "Entry not found: nope"},
        {"delete a missing entry", [](vault::Vault& v, auto&) { return error_text(v.delete_entry("nope")); },
         "Entry not found: nope"},
        {"entry ids are not folder ids", [](vault::Vault& v, auto&) { return error_text(v.delete_folder("e1")); },
         "Folder not found: e1"},
        {"ids compare byte for byte", [](vault::Vault& v, auto&) { return error_text(v.rename_folder("A", "x")); },
         "Folder not found: A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault v = tree_vault();
        EXPECT_EQ(c.op(v, *master), c.text);
        // Compared with a newly built tree. The clock stands far from updated_at 200, so even a
        // bump without any other change would be noticed.
        EXPECT_TRUE(vault::Vault::is_identical(v, tree_vault()));
    }
}

TEST_F(Vault, ErrorsCarryTheirKindAndPayload) {
    vault::Vault v = tree_vault();
    auto r = v.move_folder("a", "a1");
    ASSERT_FALSE(r.has_value());
    // The payload is the id of the folder being moved, not of the target inside it.
    EXPECT_EQ(r.error(), VaultError::invalid_move("a"));
    // The text shown to the user is the same as the formatted error.
    EXPECT_EQ(user_text(r.error()), r.error().fmt());
    EXPECT_EQ(VaultError::max_depth_exceeded().limit, 16u);
    EXPECT_EQ(VaultError::folder_not_found("x").kind, VaultError::Kind::FolderNotFound);
}

TEST_F(Vault, SuccessfulOperationsChangeTheTreeAndBumpOnce) {
    // Depends only on the master key and the version, so one key opens the entries of every tree
    // built in the loop.
    const hardening::SharedKey key = tree_vault().entry_key(*master);
    struct Case {
        const char* name;
        // Fatal checks need a function that returns void. One that fails leaves only this lambda,
        // and the loop carries on with check.
        std::function<void(vault::Vault&)> op;
        std::function<void(const vault::Vault&)> check;
    };
    // Every case must be exactly one change as far as the vault is concerned, because the loop
    // expects a single bump after each. Fields set directly to prepare a case do not bump.
    const std::vector<Case> cases = {
        {"add folder appends a new folder",
         [](vault::Vault& v) {
             auto id = v.add_folder("a", "");
             ASSERT_TRUE(id.has_value());
             // Found as the last subfolder, so new folders are appended, and the returned id is
             // that of the stored folder.
             EXPECT_EQ(v.root.find_folder("a")->subfolders.back().id.view(), id->view());
         },
         [](const vault::Vault& v) {
             const Folder& added = v.root.find_folder("a")->subfolders.back();
             // An empty name is accepted.
             EXPECT_EQ(added.name.view(), "");
             EXPECT_TRUE(added.subfolders.empty() && added.entries.empty());
         }},
        {"rename a folder", [](vault::Vault& v) { ASSERT_TRUE(v.rename_folder("a1", "New").has_value()); },
         [](const vault::Vault& v) { EXPECT_EQ(v.root.find_folder("a1")->name.view(), "New"); }},
        {"rename the root by its id", [](vault::Vault& v) { ASSERT_TRUE(v.rename_folder("root", "Top").has_value()); },
         [](const vault::Vault& v) { EXPECT_EQ(v.root.name.view(), "Top"); }},
        {"delete a folder with its subfolders and entries",
         [](vault::Vault& v) {
             auto removed = v.delete_folder("a");
             ASSERT_TRUE(removed.has_value());
             // The removed subtree is handed back whole: a1 and a2 directly below it, and e4 still
             // three levels down in a1x.
             EXPECT_EQ(removed->subfolders.size(), 2u);
             EXPECT_NE(removed->find_entry("e4"), nullptr);
             EXPECT_NE(removed->find_entry("e1"), nullptr);
         },
         [](const vault::Vault& v) {
             EXPECT_EQ(v.root.find_folder("a1x"), nullptr);
             EXPECT_EQ(v.root.find_entry("e4"), nullptr);
             EXPECT_EQ(v.root.subfolders.size(), 1u);
         }},
        {"move a folder under another", [](vault::Vault& v) { ASSERT_TRUE(v.move_folder("a1", "b").has_value()); },
         [](const vault::Vault& v) {
             EXPECT_EQ(v.root.find_folder("b")->subfolders.back().id.view(), "a1");
             EXPECT_EQ(v.root.find_folder("a")->subfolders.size(), 1u);
             // Looked up through the new parent, which shows that the nested a1x and its entry
             // came along.
             EXPECT_NE(v.root.find_folder("b")->find_entry("e4"), nullptr);
         }},
        {"move a folder to its present parent puts it last",
         [](vault::Vault& v) { ASSERT_TRUE(v.move_folder("a1", "a").has_value()); },
         [](const vault::Vault& v) {
             const Folder& a = *v.root.find_folder("a");
             // The folder is taken out and appended again, so a1, a2 becomes a2, a1 with nothing
             // lost or doubled.
             ASSERT_EQ(a.subfolders.size(), 2u);
             EXPECT_EQ(a.subfolders[0].id.view(), "a2");
             EXPECT_EQ(a.subfolders[1].id.view(), "a1");
         }},
        {"add an entry",
         [&](vault::Vault& v) {
             // Takes the master key and picks the entry key itself. The check opens the password
             // with the derived key, which would fail had the master key been used for sealing.
             auto id = v.add_entry("b", "Bank", "me", as_bytes("s3cret"), std::string_view("https://bank.example"),
                                   std::string_view("notes"), *master);
             ASSERT_TRUE(id.has_value());
             EXPECT_EQ(v.root.find_folder("b")->entries.back().id, *id);
         },
         [&](const vault::Vault& v) {
             const PasswordEntry& e = v.root.find_folder("b")->entries.back();
             EXPECT_EQ(e.title.view(), "Bank");
             EXPECT_EQ(e.username.view(), "me");
             EXPECT_EQ(e.url->view(), "https://bank.example");
             EXPECT_EQ(e.notes->view(), "notes");
             EXPECT_EQ(e.last_modified, static_cast<std::uint64_t>(kNow));
             EXPECT_EQ(password_of(e, *key), "s3cret");
         }},
        {"update an entry's fields as asked",
         [&](vault::Vault& v) {
             // Gives the entry a url first, so that clearing it has a visible effect.
             v.root.find_entry_mut("e1")->url = "https://old.example";
             // An absent user name means "keep it", while for url and notes keeping, clearing and
             // setting are three separate requests, as those fields can be none.
             ASSERT_TRUE(v.update_entry("e1", std::string_view("New title"), std::nullopt, as_bytes("n3w"),
                                        FieldEdit::clear(), FieldEdit::set("remember"), *master)
                             .has_value());
         },
         [&](const vault::Vault& v) {
             const PasswordEntry& e = *v.root.find_entry("e1");
             EXPECT_EQ(e.title.view(), "New title");
             EXPECT_EQ(e.username.view(), "someone");
             EXPECT_FALSE(e.url.has_value());
             EXPECT_EQ(e.notes->view(), "remember");
             EXPECT_EQ(password_of(e, *key), "n3w");
             EXPECT_EQ(e.last_modified, static_cast<std::uint64_t>(kNow));
         }},
        {"update with nothing given still stamps the entry",
         [&](vault::Vault& v) {
             ASSERT_TRUE(v.update_entry("e4", std::nullopt, std::nullopt, std::nullopt, FieldEdit::leave(),
                                        FieldEdit::leave(), *master)
                             .has_value());
         },
         [&](const vault::Vault& v) {
             const PasswordEntry& e = *v.root.find_entry("e4");
             // An update stamps the entry even if no field was given, so 1000 becomes the current
             // time.
             EXPECT_EQ(e.last_modified, static_cast<std::uint64_t>(kNow));
             EXPECT_EQ(e.title.view(), "title of e4");
         }},
        {"move an entry keeps its last_modified",
         [](vault::Vault& v) { ASSERT_TRUE(v.move_entry("e4", "root").has_value()); },
         [](const vault::Vault& v) {
             EXPECT_EQ(v.root.entries.back().id, "e4");
             // Moving does not count as editing the entry, so its own time stays while the vault
             // is still bumped.
             EXPECT_EQ(v.root.entries.back().last_modified, 1000u);
             EXPECT_TRUE(v.root.find_folder("a1x")->entries.empty());
         }},
        {"move an entry to its own folder puts it last",
         [](vault::Vault& v) {
             // The tree has a single entry in b, so a second is needed for the change of order to
             // show.
             v.root.find_folder_mut("b")->entries.push_back(entry("e5"));
             ASSERT_TRUE(v.move_entry("e2", "b").has_value());
         },
         [](const vault::Vault& v) {
             const Folder& b = *v.root.find_folder("b");
             ASSERT_EQ(b.entries.size(), 2u);
             // e2 is taken out and appended: e2, e5 becomes e5, e2.
             EXPECT_EQ(b.entries[0].id, "e5");
             EXPECT_EQ(b.entries[1].id, "e2");
         }},
        {"delete an entry returns it",
         [](vault::Vault& v) {
             auto removed = v.delete_entry("e3");
             ASSERT_TRUE(removed.has_value());
             EXPECT_EQ(removed->id, "e3");
         },
         [](const vault::Vault& v) { EXPECT_TRUE(v.root.entries.empty()); }},
        {"add a root folder without a depth check", [](vault::Vault& v) { v.add_root_folder(chain(20, "deep")); },
         [](const vault::Vault& v) {
             EXPECT_EQ(v.root.subfolders.back().id.view(), "deep1");
             // The top of the chain lands at depth 1, so twenty folders reach depth 20, which is
             // past the limit that add_folder and move_folder enforce.
             EXPECT_EQ(v.root.max_depth(), 20u);
         }},
        {"touch", [](vault::Vault& v) { v.touch(); }, [](const vault::Vault&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault v = tree_vault();
        c.op(v);
        c.check(v);
        // From 5 to 6 exactly once, whatever the operation did inside. An operation built from a
        // removal and an insertion must not count twice.
        EXPECT_EQ(v.serial_number, 6u);
        EXPECT_EQ(v.updated_at, static_cast<std::uint64_t>(kNow));
    }
}

TEST_F(Vault, DepthLimitIsSixteen) {
    vault::Vault v = tree_vault();
    // Pushed directly into the vector, which neither checks the depth nor bumps the serial.
    v.root.subfolders.push_back(chain(16));
    EXPECT_TRUE(check_nesting_depth(v.root).has_value());
    EXPECT_EQ(v.root.depth_of("c15"), 15u);
    // The root has depth 0. A child of c15 lands at 16 and is allowed; a child of c16 would be at
    // 17 and is refused.
    EXPECT_TRUE(v.add_folder("c15", "at sixteen").has_value());
    EXPECT_EQ(error_text(v.add_folder("c16", "at seventeen")), "Maximum folder nesting depth (16) exceeded");
    // Of the two attempts only the successful one is counted.
    EXPECT_EQ(v.serial_number, 6u);

    // Height 2 under depth 13 lands its deepest folder at 16; under depth 14 at 17.
    vault::Vault m = tree_vault();
    m.root.subfolders.push_back(chain(14));
    m.root.subfolders.push_back(chain(3, "h"));  // h1 has height 2
    // A move has to look at the whole subtree: h1 would fit at 15, but h3 would end up at 17.
    // Under c13 the three lie at 14, 15 and 16.
    EXPECT_EQ(error_text(m.move_folder("h1", "c14")), "Maximum folder nesting depth (16) exceeded");
    EXPECT_EQ(m.serial_number, 5u);
    EXPECT_TRUE(m.move_folder("h1", "c13").has_value());
    EXPECT_EQ(m.root.depth_of("h3"), 16u);
    EXPECT_TRUE(check_nesting_depth(m.root).has_value());

    vault::Vault deep = tree_vault();
    // One folder too deep, to show that the check on a finished tree refuses what the editing
    // operations would not have allowed to arise.
    deep.root.subfolders.push_back(chain(17));
    EXPECT_EQ(error_text(check_nesting_depth(deep.root)), "Maximum folder nesting depth (16) exceeded");
}

// A folder id that occurs twice: the depth limit holds for whichever folder the operation
// actually fills or moves.
TEST_F(Vault, DepthLimitHoldsWhenFolderIdsRepeat) {
    // chain(15) with a folder "dup" under c15, at depth 16.
    const auto deep_dup = [] {
        // Fifteen nested folders once this hangs under the root; the walk then finds the deepest,
        // and the folder added below it is at 16, where nothing more fits.
        Folder c = chain(15);
        Folder* bottom = &c;
        while (!bottom->subfolders.empty()) bottom = &bottom->subfolders.front();
        bottom->subfolders.push_back(tree_folder("dup"));
        return c;
    };
    const std::string too_deep = "Maximum folder nesting depth (16) exceeded";
    struct Case {
        const char* name;
        // A plain function pointer, which only lambdas without captures convert to. That is why
        // the builder of the deep chain is passed in as an argument.
        std::vector<Folder> (*top)(const std::function<Folder()>&);
        std::function<std::string(vault::Vault&)> op;
        std::string expected;
        // Empty for the cases that are meant to be refused, so the loop tests it before calling.
        std::function<void(const vault::Vault&)> check;
    };
    const Case cases[] = {
        {"add under the first of two, the deep one",
         [](const std::function<Folder()>& deep) {
             // The deep "dup" comes first in pre-order and is the one that would be filled, so the
             // add is refused although the other lies at depth 1 with room to spare.
             return std::vector<Folder>{deep(), tree_folder("dup")};
         },
         [](vault::Vault& v) { return error_text(v.add_folder("dup", "x")); }, too_deep, nullptr},
        {"add under the first of two, the shallow one",
         [](const std::function<Folder()>& deep) {
             // The same two folders the other way round: the shallow one is now first, and a child
             // at depth 2 is fine.
             return std::vector<Folder>{tree_folder("dup"), deep()};
         },
         [](vault::Vault& v) { return error_text(v.add_folder("dup", "x")); }, "",
         [](const vault::Vault& v) { EXPECT_EQ(v.root.subfolders[0].subfolders.size(), 1u); }},
        {"move into the first of two, the deep one",
         [](const std::function<Folder()>& deep) {
             // A move picks its target by the same first match as an add, so the leaf m would land
             // at 17.
             return std::vector<Folder>{deep(), tree_folder("dup"), tree_folder("m")};
         },
         [](vault::Vault& v) { return error_text(v.move_folder("m", "dup")); }, too_deep, nullptr},
        {"move into the first of two, the shallow one",
         [](const std::function<Folder()>& deep) {
             return std::vector<Folder>{tree_folder("dup"), deep(), tree_folder("m")};
         },
         [](vault::Vault& v) { return error_text(v.move_folder("m", "dup")); }, "",
         [](const vault::Vault& v) { EXPECT_EQ(v.root.subfolders[0].subfolders.at(0).id, "m"); }},
        // Two folders "m": a leaf at depth 2 comes first in pre-order, but the move takes the
        // direct child of the root, five levels high; under c12 its bottom would sit at 18.
        {"move the taller of two",
         [](const std::function<Folder()>&) {
             // Renaming the top of the chain leaves t2 to t6 below it. Measuring the other m, a
             // leaf of height 0, would wrongly allow the move, as that one would land at 13.
             Folder tall = chain(6, "t");
             tall.id = "m";
             return std::vector<Folder>{tree_folder("a", {tree_folder("m")}), chain(12), std::move(tall)};
         },
         [](vault::Vault& v) { return error_text(v.move_folder("m", "c12")); }, too_deep, nullptr},
        {"move the taller of two where it fits",
         [](const std::function<Folder()>&) {
             Folder tall = chain(6, "t");
             tall.id = "m";
             return std::vector<Folder>{tree_folder("a", {tree_folder("m")}), chain(12), std::move(tall)};
         },
         [](vault::Vault& v) { return error_text(v.move_folder("m", "c10")); }, "",
         [](const vault::Vault& v) {
             // Under c10 the moved folder lies at 11 and t6, five levels below it, at 16.
             EXPECT_EQ(v.root.depth_of("t6"), 16u);
             // Three folders stood at the top, and the moved one has left. The leaf m inside a
             // stays where it was.
             EXPECT_EQ(v.root.subfolders.size(), 2u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault v = tree_vault();
        // Replaces only the subfolders, so the root keeps its id and its own entry.
        v.root.subfolders = c.top(deep_dup);
        // The starting tree must obey the limit, otherwise the same check after the operation
        // would prove nothing.
        ASSERT_TRUE(check_nesting_depth(v.root).has_value());
        EXPECT_EQ(c.op(v), c.expected);
        EXPECT_TRUE(check_nesting_depth(v.root).has_value());
        if (c.check) c.check(v);
    }
}

TEST_F(Vault, RootIsProtectedByLiteralIdAndByItsOwnId) {
    vault::Vault v = tree_vault();
    // Gives the root an id other than the usual one, which separates the protection of the literal
    // "root" from that of the actual root folder.
    v.root.id = "top";
    EXPECT_EQ(error_text(v.delete_folder("root")), "Cannot delete root folder");
    EXPECT_EQ(error_text(v.delete_folder("top")), "Cannot delete root folder");
    EXPECT_EQ(error_text(v.move_folder("root", "a")), "Cannot move root folder");
    EXPECT_EQ(error_text(v.move_folder("top", "a")), "Cannot move root folder");
    // Renaming has no special rule for the word "root". It looks the id up, and no folder here
    // carries it.
    EXPECT_EQ(error_text(v.rename_folder("root", "x")), "Folder not found: root");
    EXPECT_EQ(v.serial_number, 5u);
    EXPECT_TRUE(v.rename_folder("top", "Renamed").has_value());
    EXPECT_EQ(v.root.name.view(), "Renamed");
    EXPECT_TRUE(v.add_folder("top", "child").has_value());
}

TEST_F(Vault, BumpRaisesUpdatedAtAndSerialSaturating) {
    struct Case {
        const char* name;
        std::int64_t now;
        std::uint64_t updated_at, serial;
        std::uint64_t want_updated_at, want_serial;
    };
    // The new updated_at is the larger of the clock and the old value plus one, so it grows even
    // when the clock stands still or runs behind: with the clock at -3, 10 becomes 11. At the
    // largest value both fields stay put, as wrapping to 0 would make the newest vault look like
    // the oldest.
    const std::vector<Case> cases = {
        {"clock ahead", kNow, 10, 4, static_cast<std::uint64_t>(kNow), 5},
        {"updated_at in the future gains one", kNow, kNow + 1000, 4, kNow + 1001, 5},
        {"updated_at equal to now gains one", kNow, kNow, 4, kNow + 1, 5},
        {"clock before the epoch", -3, 10, 4, 11, 5},
        {"both at the maximum stay there", kNow, kMaxClock, kMaxClock, kMaxClock, kMaxClock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_now(c.now);
        vault::Vault v = tree_vault();
        v.updated_at = c.updated_at;
        v.serial_number = c.serial;
        // Any successful change would serve; a rename leaves the shape of the tree alone.
        ASSERT_TRUE(v.rename_folder("a", "x").has_value());
        EXPECT_EQ(v.updated_at, c.want_updated_at);
        EXPECT_EQ(v.serial_number, c.want_serial);
    }

    // A future updated_at gains exactly one per change, whatever the change.
    vault::Vault v = tree_vault();
    v.updated_at = kNow + 50;
    ASSERT_TRUE(v.add_folder("b", "x").has_value());
    ASSERT_TRUE(v.move_entry("e1", "b").has_value());
    ASSERT_TRUE(v.delete_entry("e1").has_value());
    // Three changes move kNow + 50 to kNow + 53, and the serial from 5 to 8.
    EXPECT_EQ(v.updated_at, static_cast<std::uint64_t>(kNow + 53));
    EXPECT_EQ(v.serial_number, 8u);
}

TEST_F(Vault, ClockBeforeEpochStampsEntriesWithZero) {
    set_now(-100);
    vault::Vault v = tree_vault();
    auto id = v.add_entry("a", "t", "u", as_bytes("p"), std::nullopt, std::nullopt, *master);
    ASSERT_TRUE(id.has_value());
    // The entry's own time is clamped to 0, as it follows the clock alone.
    EXPECT_EQ(v.root.find_entry(*id)->last_modified, 0u);
    ASSERT_TRUE(
        v.update_entry("e2", std::nullopt, std::nullopt, std::nullopt, FieldEdit::leave(), FieldEdit::leave(), *master)
            .has_value());
    EXPECT_EQ(v.root.find_entry("e2")->last_modified, 0u);
    // The vault's time must still grow, so the add and the update take it from 200 to 202 although
    // the clock is negative.
    EXPECT_EQ(v.updated_at, 202u);
}

TEST_F(Vault, PasswordBytesThatAreNotUtf8AreStoredWithReplacementCharacters) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // U+FFFD, the replacement character, in its UTF-8 form.
    const std::string r = "\xEF\xBF\xBD";
    // One replacement stands for the longest start of a sequence that could still have become
    // valid, and otherwise for a single byte. F0 9F 94 lacks just its last byte and gives one. In
    // ED A0 80 the A0 may not follow ED, so each of the three bytes gives its own. After a lone E2
    // the ASCII text is kept.
    const std::vector<Case> cases = {
        {"valid text is kept", "pässwörd \xF0\x9F\x94\x91", "pässwörd \xF0\x9F\x94\x91"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + r + "b"},
        {"truncated four-byte sequence is one subpart", "x\xF0\x9F\x94", "x" + r},
        {"overlong two-byte form", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"lone continuation bytes", "\x80\x80", r + r},
        {"lead byte followed by ASCII", "\xE2(x", r + "(x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vault::Vault v = tree_vault();
        auto id = v.add_entry("root", "t", "u", as_bytes(c.in), std::nullopt, std::nullopt, *master);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(password_of(*v.root.find_entry(*id), *v.entry_key(*master)), c.want);
        // Repeats the check through update_entry, as adding and updating each take raw bytes from
        // the caller.
        ASSERT_TRUE(v.update_entry(*id, std::nullopt, std::nullopt, as_bytes(c.in), FieldEdit::leave(),
                                   FieldEdit::leave(), *master)
                        .has_value());
        EXPECT_EQ(password_of(*v.root.find_entry(*id), *v.entry_key(*master)), c.want);
    }
}

TEST_F(Vault, SearchesWalkInPreOrder) {
    const vault::Vault v = tree_vault();
    std::vector<std::string> ids;
    for (const PasswordEntry* e : v.root.all_entries()) ids.push_back(e->id);
    // A folder's own entries come before those of its subfolders, and one subfolder is finished
    // before the next begins: root e3, then a with e1, its descendant a1x with e4, and last b with
    // e2.
    EXPECT_EQ(ids, (std::vector<std::string>{"e3", "e1", "e4", "e2"}));

    // The search starts with the folder it is called on, so a folder can find itself.
    EXPECT_EQ(v.root.find_folder("root"), &v.root);
    EXPECT_EQ(v.root.find_folder("a1x")->entries[0].id, "e4");
    // Searching from a covers only what lies below a; its sibling b is out of reach.
    EXPECT_EQ(v.root.find_folder("a")->find_folder("b"), nullptr);
    EXPECT_EQ(v.root.depth_of("root"), 0u);
    EXPECT_EQ(v.root.depth_of("a1x"), 3u);
    // An unknown id gives no depth at all, which keeps it apart from the 0 of the folder itself.
    EXPECT_EQ(v.root.depth_of("nope"), std::nullopt);
    EXPECT_EQ(v.root.max_depth(), 3u);
    // Measured from the folder it is called on, so a folder without subfolders has 0 wherever it
    // sits in the tree.
    EXPECT_EQ(v.root.find_folder("b")->max_depth(), 0u);
    EXPECT_TRUE(v.root.is_in_subtree("a1x", "a"));
    // A folder counts as part of its own subtree.
    EXPECT_TRUE(v.root.is_in_subtree("a", "a"));
    EXPECT_FALSE(v.root.is_in_subtree("b", "a"));
    EXPECT_FALSE(v.root.is_in_subtree("a", "nope"));

    // A direct child is taken before a deeper folder that carries the same id.
    vault::Vault dup = tree_vault();
    // The second b lies inside a, which comes before the real b, so a plain pre-order removal
    // would take this one.
    dup.root.find_folder_mut("a")->subfolders.push_back(tree_folder("b"));
    auto taken = dup.root.remove_subfolder("b");
    ASSERT_TRUE(taken.has_value());
    // The original b holds e2 and the added one is empty, so the count tells which of them was
    // taken.
    EXPECT_EQ(taken->entries.size(), 1u);
    EXPECT_EQ(dup.root.subfolders.size(), 1u);
    // Removal looks only below the folder it is called on, so the root cannot be taken out of
    // itself.
    EXPECT_FALSE(dup.root.remove_subfolder("root").has_value());
}

// ---------------------------------------------------------------------------------------------
// Entry passwords, fingerprints, identity

TEST_F(Vault, EntryKeyIsTheMasterKeyBelowVersionFourAndTheSubkeyFromFour) {
    vault::Vault v3 = tree_vault();
    // Set before the keys are fetched, since the version decides between the master key and the
    // derived one.
    v3.version = 3;
    vault::Vault v4 = tree_vault();
    const auto k3 = v3.entry_key(*master);
    const auto k4 = v4.entry_key(*master);
    EXPECT_TRUE(hardening::keys_equal(*k3, *master));
    EXPECT_TRUE(hardening::keys_equal(*k4, *storage::derive_subkey(master->bytes(), storage::label::kEntryPassword)));

    ASSERT_TRUE(v3.add_entry("root", "t", "u", as_bytes("three"), std::nullopt, std::nullopt, *master).has_value());
    ASSERT_TRUE(v4.add_entry("root", "t", "u", as_bytes("four"), std::nullopt, std::nullopt, *master).has_value());
    const PasswordEntry& e3 = v3.root.entries.back();
    const PasswordEntry& e4 = v4.root.entries.back();
    EXPECT_EQ(password_of(e3, *master), "three");
    // The two keys are not interchangeable, and nothing falls back to the other one when opening
    // fails. A version change therefore has to seal every password again.
    EXPECT_EQ(password_of(e3, *k4), "<none>");
    EXPECT_EQ(password_of(e4, *k4), "four");
    EXPECT_EQ(password_of(e4, *master), "<none>");
    // The forgiving variant turns a failed opening into an empty text, so a caller who must know
    // the difference needs decrypt_password.
    EXPECT_EQ(e4.decrypt_password_or_empty(*master).size(), 0u);
}

TEST_F(Vault, StoredPasswordTextHasCanonicalPaddedBase64Length) {
    const auto key = tree_vault().entry_key(*master);
    struct Case {
        std::string password;
        std::size_t length;
        std::size_t padding;
    };
    // Sealing adds 40 bytes, and base64 turns every 3 bytes into 4 characters. An empty password
    // gives 40 bytes, so 56 characters with two "="; one byte gives 41 and one "="; two give 42
    // and none; three give 43, which starts a new group and makes 60.
    for (const Case& c : std::vector<Case>{{"", 56, 2}, {"a", 56, 1}, {"ab", 56, 0}, {"abc", 60, 2}}) {
        SCOPED_TRACE(c.password.size());
        PasswordEntry e = entry("e");
        e.set_password(as_bytes(c.password), *key);
        const std::string& t = e.encrypted_password_b64;
        EXPECT_EQ(t.size(), c.length);
        // Counts the "=" at the end: the size less the position of the last other character, less
        // one.
        EXPECT_EQ(t.size() - t.find_last_not_of('=') - 1, c.padding);
        EXPECT_EQ(password_of(e, *key), c.password);

        PasswordEntry again = e;
        again.set_password(as_bytes(c.password), *key);
        // Equal passwords must not show as equal stored texts, so comparing passwords means
        // opening them or using fingerprints.
        EXPECT_NE(again.encrypted_password_b64, t);  // a fresh nonce every time
    }
}

TEST_F(Vault, OnlyTheCanonicalTextOpens) {
    const auto key = tree_vault().entry_key(*master);
    PasswordEntry e = entry("e");
    // A password of one byte is chosen on purpose: 41 sealed bytes leave a last group with one "="
    // and spare bits to alter.
    e.set_password(as_bytes("a"), *key);  // 56 characters ending in one "="
    const std::string good = e.encrypted_password_b64;
    ASSERT_EQ(good.back(), '=');
    // The last data character carries 2 unused bits, zero in the canonical form; set one of them.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flipped_bits = good;
    // The very last character is the "=", so the last data character is the one before it.
    char& last = flipped_bits[flipped_bits.size() - 2];
    // Finds the character's 6-bit value and sets its lowest bit. That bit is zero in a canonical
    // text, so the character always changes, while a lenient decoder would still produce the same
    // bytes.
    last = kAlphabet[kAlphabet.find(last) | 1];
    struct Case {
        const char* name;
        std::string text;
    };
    // Every variant is refused even where a lenient decoder would get the right bytes, so one
    // sealed value has exactly one accepted text.
    for (const Case& c : std::vector<Case>{{"padding removed", good.substr(0, good.size() - 1)},
                                           {"one = too many", good + "="},
                                           {"trailing bits changed", flipped_bits},
                                           {"URL-safe alphabet", replace_all(replace_all(good, "+", "-"), "/", "_")},
                                           {"empty", ""}}) {
        SCOPED_TRACE(c.name);
        if (c.text == good) continue;  // the alphabet swap is a no-op when neither character occurs
        PasswordEntry bad = e;
        bad.encrypted_password_b64 = c.text;
        EXPECT_FALSE(bad.decrypt_password(*key).has_value());
    }
    // The unaltered entry still opens, so the refusals above come from the changes to the text and
    // not from the key.
    EXPECT_EQ(password_of(e, *key), "a");
}

TEST_F(Vault, PlaintextThatIsNotUtf8ReadsAsNone) {
    const auto key = tree_vault().entry_key(*master);
    PasswordEntry e = entry("e");
    const unsigned char not_utf8[] = {'o', 'k', 0xFF};
    // set_password seals the bytes as given. The replacement of invalid bytes happens in add_entry
    // and update_entry, which this call goes around.
    e.set_password(not_utf8, *key);
    // The seal opens correctly here, yet the result is none, because a password is returned only
    // as valid UTF-8.
    EXPECT_FALSE(e.decrypt_password(*key).has_value());
    EXPECT_TRUE(e.decrypt_password_or_empty(*key).empty());
}

TEST_F(Vault, FingerprintsRecogniseDuplicatesByTitleUserAndPassword) {
    const vault::Vault v = tree_vault();
    const auto key = v.entry_key(*master);
    // Every entry gets its own id and its own seal, so equal fingerprints can come only from
    // title, user name and password.
    auto make = [&](std::string_view id, std::string_view title, std::string_view user, std::string_view pw) {
        PasswordEntry e = entry(id);
        e.title = title;
        e.username = user;
        e.set_password(as_bytes(pw), *key);
        return e;
    };
    const PasswordEntry a = make("1", "ab", "c", "pw");
    PasswordEntry same = make("2", "ab", "c", "pw");
    // Two entries that differ only in url and notes still count as duplicates.
    same.url = "https://elsewhere.example";
    same.notes = "other notes";
    const std::string fp = a.fingerprint(*master, *key);
    EXPECT_TRUE(is_lower_hex64(fp));
    EXPECT_EQ(same.fingerprint(*master, *key), fp);
    // The free function works on the plain password and must agree with the method, so a
    // credential can be compared without building an entry.
    EXPECT_EQ(vault::entry_fingerprint(*master, "ab", "c", as_bytes("pw")), fp);
    // "ab" with "c" and "a" with "bc" join to the same "abc", so the boundaries between the fields
    // have to be part of what is hashed.
    EXPECT_NE(make("3", "a", "bc", "pw").fingerprint(*master, *key), fp);
    EXPECT_NE(make("4", "ab", "c", "pW").fingerprint(*master, *key), fp);
    // The same with an empty field on either side.
    EXPECT_NE(make("5", "abc", "", "pw").fingerprint(*master, *key),
              make("6", "", "abc", "pw").fingerprint(*master, *key));

    // Undecryptable entries: compared by title, user name and the stored text itself.
    PasswordEntry u1 = a;
    u1.encrypted_password_b64 = std::string(56, 'A');
    PasswordEntry u2 = u1;
    // The id is left out of the comparison for unreadable entries as well.
    u2.id = "other";
    const std::string ufp = u1.fingerprint(*master, *key);
    EXPECT_TRUE(is_lower_hex64(ufp));
    EXPECT_NE(ufp, fp);
    // Not even against a decryptable entry whose password is that very stored text.
    EXPECT_NE(make("8", "ab", "c", u1.encrypted_password_b64).fingerprint(*master, *key), ufp);
    EXPECT_EQ(u2.fingerprint(*master, *key), ufp);
    // Still 56 characters, but ending in "=", so the stored text differs while title and user name
    // stay the same.
    u2.encrypted_password_b64 = std::string(52, 'A') + "AAA=";
    EXPECT_NE(u2.fingerprint(*master, *key), ufp);
    PasswordEntry u3 = u1;
    u3.username = "d";
    EXPECT_NE(u3.fingerprint(*master, *key), ufp);
    // Under the wrong entry key a good entry is undecryptable, and fingerprinted as such.
    EXPECT_NE(a.fingerprint(*master, *master), fp);

    // The fingerprint key comes from the master key, not from the entry key.
    const auto other_master = storage::derive_subkey(master->bytes(), "another master");
    // Fingerprints made under different master keys cannot be compared with each other.
    EXPECT_NE(vault::entry_fingerprint(*other_master, "ab", "c", as_bytes("pw")), fp);
}

TEST_F(Vault, EffectiveVaultIdIsTheIdOrTheLegacyHash) {
    vault::Vault v = tree_vault();
    EXPECT_EQ(v.effective_vault_id().view(), "11111111-2222-4333-8444-555555555555");

    // An empty id is what a legacy file gives after reading. Only then is the hash over salt and
    // created_at used.
    v.vault_id = "";
    v.salt = "c2FsdHNhbHRzYWx0c2FsdA";
    v.created_at = 1600000000;
    const std::string legacy(v.effective_vault_id().view());
    // Pinned: the prefix and layout are part of the file format.
    EXPECT_EQ(legacy, "742a93986a5b4d8881a2cec99f1675c2e0c831dc7a281890ee5ed6d4214eb089");
    // Nothing random goes into it: a copy gives the same id, so a legacy vault keeps its identity
    // from one load to the next.
    EXPECT_EQ(vault::Vault(v).effective_vault_id().view(), legacy);

    vault::Vault later = v;
    later.created_at += 1;
    EXPECT_NE(later.effective_vault_id().view(), legacy);
    vault::Vault padded = v;
    // The salt enters as text, padding included, so one added "=" gives another id.
    padded.salt = "c2FsdHNhbHRzYWx0c2FsdA=";
    EXPECT_NE(padded.effective_vault_id().view(), legacy);
    vault::Vault renamed = v;
    renamed.root.name = "Other";
    // Name and revision stay out of the hash, so editing a legacy vault does not turn it into a
    // different one.
    renamed.serial_number = 99;
    EXPECT_EQ(renamed.effective_vault_id().view(), legacy);
}

TEST_F(Vault, HexAppendsTwoLowerCaseDigitsPerByte) {
    const unsigned char b[] = {0x00, 0x0f, 0xa0, 0xff};
    std::string s = "x";
    // Adds to what the string already holds, so the leading "x" must survive. Small bytes keep
    // their leading zero: 0x0f becomes "0f".
    hex::append_lower(b, s);
    EXPECT_EQ(s, "x000fa0ff");
    EXPECT_EQ(hex::lower(b), "000fa0ff");
}

}  // namespace
