/*
 * Imports Password Safe version 3 databases into a folder tree and checks the resulting entries or
 * the exact error text. Most tests fill a Psafe3Spec, have it written as an encrypted file, import
 * that file and compare the tree in the flat form that describe() produces; others cut or alter
 * the finished bytes. The start of an error text tells which stage refused: opening, version,
 * header field, record field or final verification. Tests on real databases skip themselves when
 * the test data is not configured or not found.
 */
#include "import/password_safe.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/local_env.h"
#include "support/psafe3_writer.h"
#include "support/vault_files.h"

namespace tarnwick {
namespace {

using tarnwick::test::as_bytes;

namespace fs = std::filesystem;
using test::Psafe3Spec;
using test::Psafe3TestField;
using test::psafe3::record;
namespace ps = test::psafe3;

// Writes the low byte first whatever the host's byte order: 1000 becomes e8 03 00 00.
std::string le32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// A plaintext block that opens a field: length, type and 11 filler bytes.
std::string field_block(std::uint32_t length, std::uint8_t type) {
    // 4 + 1 + 11 bytes make exactly one 16-byte block. The length is not checked against the
    // filler, so a test can announce far more data than follows.
    return le32(length) + std::string(1, static_cast<char>(type)) + std::string(11, 'x');
}

// Holds the key under which imported passwords are sealed. describe() opens them with the same
// key, so a test that imports under another key cannot use it to read the result.
class PasswordSafe : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        // A fresh random key per test is enough, because no expected value depends on it.
        hardening::KeyBytes raw;
        randombytes_buf(raw.data(), raw.size());
        key_ = hardening::locked_key_from_bytes(raw);
    }

    Result<vault::Folder, std::string> import_file(const fs::path& p, std::string_view password) {
        return import::import_password_safe(p, as_bytes(password), *key_);
    }
    // The default password is the one a default Psafe3Spec is written with, so files that were
    // altered after writing still get past the password check. The file is overwritten on each
    // call.
    Result<vault::Folder, std::string> import_bytes(const std::string& file, std::string_view password = "pw") {
        const fs::path p = root_ / "db.psafe3";
        test::put_file(p, file);
        return import_file(p, password);
    }
    // Uses the password from the spec itself, so a refusal here comes from the contents of the
    // database.
    Result<vault::Folder, std::string> import_spec(const Psafe3Spec& spec) {
        return import_bytes(test::write_psafe3(spec), spec.password);
    }

    // One line per entry, in tree order: "path/to/folder|title|user|password|url|notes", with
    // "-" for an absent url or notes.
    void describe(const vault::Folder& f, const std::string& path, std::vector<std::string>& out) const {
        // Entries of a folder come before those of its subfolders. A folder without entries yields
        // no line of its own and shows up only in the paths of folders below it.
        for (const auto& e : f.entries) {
            out.push_back(path + "|" + std::string(e.title.view()) + "|" + std::string(e.username.view()) + "|" +
                          std::string(e.decrypt_password_or_empty(*key_).view()) + "|" +
                          (e.url ? std::string(e.url->view()) : "-") + "|" +
                          (e.notes ? std::string(e.notes->view()) : "-"));
        }
        // The root's own name is left out: its entries have an empty path and start with "|", and
        // a subfolder Work starts with "/Work".
        for (const auto& sub : f.subfolders) describe(sub, path + "/" + std::string(sub.name.view()), out);
    }
    std::vector<std::string> describe(const vault::Folder& root) const {
        std::vector<std::string> out;
        describe(root, "", out);
        return out;
    }

    hardening::SharedKey key_;
};

// --- real databases written by other programs -----------------------------------------------

TEST_F(PasswordSafe, RealDatabasesOpenOrAreRefusedByTheirHeader) {
#ifndef TARNWICK_PSAFE3_TESTDATA
    // Without the configured directory the test is reported as skipped, so a missing data set does
    // not look like a pass.
    GTEST_SKIP() << "no Password Safe test data configured";
#else
    const fs::path dir = TARNWICK_PSAFE3_TESTDATA;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "Password Safe test databases not found in " << dir;
    // The error pointer decides the branch: null means that the import succeeds and the entries
    // are compared, otherwise the exact text is expected.
    struct Case {
        const char* file;
        const char* password;
        std::vector<std::string> entries;  // empty: refused with `error`
        const char* error;
    };
    // The last row reads the first database again with a capital T in the password, which must
    // count as a wrong password.
    const Case cases[] = {
        {"cryptpwsafe3-tom.psafe3",
         "tom",
         {"/g3|t3|u3|p3|-|n3", "/accounts/firewall|fwdcf211|tom|DJESHAGJ24|-|das ist super"},
         nullptr},
        {"pwsafe-sample3.psafe3",
         "Pa$$word",
         {"/Group1|Title1|User1|Password1|http://url1.com|Notes1",
          "/Group2|Title2|user2|password2|http://url2.com|notes2"},
         nullptr},
        {"keyring-polish.psafe3",
         "10101010",
         {"/Gr\u0105pa2|Tytu\u0142\u0142o2|U\u017cerro2|new-password|gdzie\u015b.tam co\u015b.tam|"
          "Notatki\nnotatki\na ja jestem\ng\u0142adki",
          "/Gr\u0105pa|Tytu\u0142|U\u017cytkownik|new-password|http://url|a to s\u0105 notatki i ju\u017c"},
         nullptr},
        // These three carry no version field first in their header.
        {"gopwsafe-simple.psafe3",
         "password",
         {},
         "Failed to read DB version: the file is damaged (unexpected header)"},
        {"gopwsafe-three.psafe3", "three3#;", {}, "Failed to read DB version: the file is damaged (unexpected header)"},
        {"gopwsafe-badhmac.psafe3",
         "password",
         {},
         "Failed to read DB version: the file is damaged (unexpected header)"},
        {"cryptpwsafe3-tom.psafe3", "Tom", {}, "Invalid password or file: the password does not open this database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = import_file(dir / c.file, c.password);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error();
        // Whatever the database, the tree returned has a top folder named "root"; the groups in
        // the file become folders below it.
        EXPECT_EQ(r->name.view(), "root");
        EXPECT_EQ(describe(*r), c.entries);
    }
#endif
}

// The reader's own check, run past the version rule: every database but the bad-HMAC one
// authenticates over all of its field data.
TEST_F(PasswordSafe, RealDatabasesAuthenticateExceptTheBadHmacOne) {
#ifndef TARNWICK_PSAFE3_TESTDATA
    GTEST_SKIP() << "no Password Safe test data configured";
#else
    const fs::path dir = TARNWICK_PSAFE3_TESTDATA;
    if (!fs::is_directory(dir)) GTEST_SKIP() << "Password Safe test databases not found in " << dir;
    // The bad-HMAC database also opens and yields its fields like the others; the difference
    // appears in the final verification alone.
    struct Case {
        const char* file;
        const char* password;
        bool authentic;
    };
    const Case cases[] = {
        {"cryptpwsafe3-tom.psafe3", "tom", true},    {"pwsafe-sample3.psafe3", "Pa$$word", true},
        {"keyring-polish.psafe3", "10101010", true}, {"gopwsafe-simple.psafe3", "password", true},
        {"gopwsafe-three.psafe3", "three3#;", true}, {"gopwsafe-badhmac.psafe3", "password", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = test::read_file(dir / c.file);
        import::Psafe3MemorySource source(as_bytes(file));
        auto reader = import::open_psafe3(source, as_bytes(c.password));
        ASSERT_TRUE(reader.has_value()) << import::debug_string(reader.error());
        EXPECT_EQ(reader->iterations(), 2048u);
        std::size_t fields = 0;
        // Reads to the end because the HMAC covers the data of the fields, and verification makes
        // sense only once they have gone through the reader. A result has two levels: an error, or
        // an optional that is empty when no field is left.
        for (;;) {
            auto f = import::read_psafe3_field(*reader);
            ASSERT_TRUE(f.has_value()) << import::debug_string(f.error());
            if (!*f) break;
            ++fields;
        }
        // Guards against a loop that ended at once, which would leave the verification with next
        // to nothing to cover.
        EXPECT_GT(fields, 2u);
        auto verified = import::verify_psafe3_hmac(*reader);
        EXPECT_EQ(verified.has_value(), c.authentic);
        if (!c.authentic) {
            // The EXPECT above does not stop the test, so this ASSERT keeps error() from being
            // called on a success.
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(import::verification_error(verified.error()),
                      "Database verification failed: the file has been changed or damaged (integrity check failed)");
        }
    }
#endif
}

// --- opening --------------------------------------------------------------------------------

TEST_F(PasswordSafe, ImportingARealDatabaseTwiceAddsNothingTheSecondTime) {
#ifndef TARNWICK_PSAFE3_TESTDATA
    GTEST_SKIP() << "no Password Safe test data configured";
#else
    const fs::path file = fs::path(TARNWICK_PSAFE3_TESTDATA) / "cryptpwsafe3-tom.psafe3";
    if (!fs::exists(file)) GTEST_SKIP() << "Password Safe test databases not found";
    const hardening::SharedKey master = test::random_key();
    vault::Vault v = vault::Vault::create(test::kSaltText, std::nullopt);
    // The entries are going into this vault, so they are sealed under its own entry key and not
    // under the fixture's key.
    const hardening::SharedKey entry_key = v.entry_key(*master);
    auto first = import::import_password_safe(file, as_bytes("tom"), *entry_key);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The first number counts entries added, the second those already there. This database holds
    // two entries, hence 2 and 0 now, and 0 and 2 on the second import.
    EXPECT_EQ(v.merge_imported_tree(std::move(*first), *master), (vault::ImportCounts{2, 0}));
    const vault::Vault after_first = v;

    auto second = import::import_password_safe(file, as_bytes("tom"), *entry_key);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(v.merge_imported_tree(std::move(*second), *master), (vault::ImportCounts{0, 2}));
    // Stronger than the counts: the repeated merge must leave the vault identical to the copy
    // taken after the first.
    EXPECT_TRUE(vault::Vault::is_identical(v, after_first));
#endif
}

TEST_F(PasswordSafe, OpeningFailuresNameTheirCause) {
    Psafe3Spec spec;
    spec.records = {record({{ps::kTitle, "t"}, {ps::kPassword, "secret"}})};
    const std::string good = test::write_psafe3(spec);
    // Tag 4, salt 32, iteration count 4, password check 32, wrapped keys 64 and IV 16 add up to
    // 152. The count therefore sits at offset 36, a cut at 20 falls in the salt and one at 150 in
    // the IV.
    const std::size_t preamble = 152;
    std::string big_count = good;
    // A different count would also make the password check fail. Getting the header error instead
    // shows that the count is judged before the password.
    big_count.replace(36, 4, le32(10'000'001));
    std::string misaligned = good;
    // Takes half a block out of the encrypted stream and leaves the end of the file alone, so the
    // trailer is still found and the odd stream length is what gets refused.
    misaligned.erase(preamble + 16, 8);
    struct Case {
        const char* name;
        std::string file;
        const char* password;
        const char* error;
    };
    // The trailer is a 16-byte marker and a 32-byte HMAC, so 47 bytes after the preamble are one
    // too few. It is located from the end of the file: losing a block or gaining "extra" shifts
    // that position, the marker is not where it should be, and the header error follows.
    const Case cases[] = {
        {"wrong password", good, "Pw", "Invalid password or file: the password does not open this database"},
        {"empty password", good, "", "Invalid password or file: the password does not open this database"},
        {"three bytes", "PWS", "pw", "Invalid password or file: not a Password Safe database"},
        {"other tag", "PWS2" + good.substr(4), "pw", "Invalid password or file: not a Password Safe database"},
        {"cut in the salt", good.substr(0, 20), "pw", "Invalid password or file: the file ends too soon"},
        {"cut in the IV", good.substr(0, 150), "pw", "Invalid password or file: the file ends too soon"},
        {"iteration count over the limit", big_count, "pw",
         "Invalid password or file: the file is damaged (unexpected header)"},
        {"nothing after the preamble", good.substr(0, preamble), "pw",
         "Invalid password or file: the file is damaged (wrong field length)"},
        {"47 bytes after the preamble", good.substr(0, preamble + 47), "pw",
         "Invalid password or file: the file is damaged (wrong field length)"},
        {"truncated by one block", good.substr(0, good.size() - 16), "pw",
         "Invalid password or file: the file is damaged (unexpected header)"},
        {"bytes after the HMAC", good + "extra", "pw",
         "Invalid password or file: the file is damaged (unexpected header)"},
        {"stream not whole blocks", misaligned, "pw",
         "Invalid password or file: the file is damaged (does not decrypt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = import_bytes(c.file, c.password);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

// The limit is inclusive: a count equal to kPsafe3MaxIterations still imports.
TEST_F(PasswordSafe, IterationCountAtTheLimitIsAccepted) {
    Psafe3Spec spec;
    spec.iterations = import::kPsafe3MaxIterations;
    spec.records = {record({{ps::kTitle, "t"}})};
    auto r = import_spec(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
    // Reads as empty path, title t, no user name, empty password, then "-" for the absent url and
    // for the absent notes.
    EXPECT_EQ(describe(*r), std::vector<std::string>{"|t|||-|-"});
}

TEST_F(PasswordSafe, BodyOverTheLimitIsRefusedUnread) {
    Psafe3Spec spec;
    const std::string good = test::write_psafe3(spec);
    const fs::path p = root_ / "huge.psafe3";
    // Keeps a valid preamble, so the tag, the count and the password give no reason to refuse.
    test::put_file(p, good.substr(0, 152));
    // A sparse file: 64 MiB + 1 bytes after the preamble costs no disk.
    fs::resize_file(p, 152 + import::kPsafe3MaxBody + 1);
    // The added bytes are zeros and hold no end marker, which after reading would give "unexpected
    // header". The length error shows that the size alone settled it.
    auto r = import_file(p, "pw");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid password or file: the file is damaged (wrong field length)");
}

TEST_F(PasswordSafe, PathMustBeAnExistingRegularFile) {
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here, so an import that opened it that way would hang the test.
    const fs::path fifo = root_ / "fifo";
    // Windows has no FIFOs: there the other cases run alone.
    if (!test::kWindows) {
        ASSERT_EQ(test::make_fifo(fifo), 0);
    }
    struct Case {
        fs::path path;
        const char* error;
    };
    const Case cases[] = {
        {root_ / "missing.psafe3", "Failed to open file: No such file or directory"},
        {root_, "Password Safe import path must be a regular file."},
        // Opening must not wait for a writer.
        {fifo, "Password Safe import path must be a regular file."},
    };
    for (const Case& c : cases) {
        // On Windows the FIFO was not created, and its path would merely give the error for a
        // missing file.
        if (c.path == fifo && test::kWindows) continue;
        SCOPED_TRACE(c.path.string());
        auto r = import_file(c.path, "pw");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

// --- header and fields ----------------------------------------------------------------------

TEST_F(PasswordSafe, HeaderFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::vector<Psafe3TestField> header;
        std::string extra;
        const char* error;
    };
    // The version is a two-byte field, and other header rows use this valid value so that the
    // fault under test is the one reported.
    const std::string version("\x0d\x03", 2);
    // The first field has to be the version, so a header that starts with another type or has no
    // fields gives the same error. Data that ends on a field boundary without an end field gives
    // "Unexpected EOF", while a block announcing 1000 bytes with 11 present is refused for its
    // length.
    const Case cases[] = {
        {"no version field first",
         {{0x04, le32(7)}, {ps::kVersion, version}, {ps::kEnd, ""}},
         "",
         "Failed to read DB version: the file is damaged (unexpected header)"},
        {"version of three bytes",
         {{ps::kVersion, "abc"}, {ps::kEnd, ""}},
         "",
         "Failed to read DB version: the file is damaged (wrong field length)"},
        {"no fields at all", {}, "", "Failed to read DB version: the file is damaged (unexpected header)"},
        {"no end of header", {{ps::kVersion, version}, {0x09, "name"}}, "", "Unexpected EOF"},
        {"field longer than the data",
         {{ps::kVersion, version}},
         field_block(1000, 0x09),
         "Failed to read header field: the file is damaged (wrong field length)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Psafe3Spec spec;
        spec.header = c.header;
        // Placed after the header and the records, of which this test has none, so the block is
        // read as one more header field.
        spec.extra_plaintext = c.extra;
        auto r = import_spec(spec);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

// Two prefixes separate the causes: "Failed to read" means that the field could not be taken from
// the stream, "Invalid" that it was read whole but its content was rejected.
TEST_F(PasswordSafe, RecordFieldFailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::vector<Psafe3TestField> fields;
        std::string extra;
        const char* error;
    };
    // ff cannot occur in UTF-8, and c0 af is an overlong form of a slash, which is not valid
    // either. In the last row the length is the 11 bytes of its own block plus the 48 of the
    // trailer: it fits the data, so the length check passes, but the next read finds nothing.
    const Case cases[] = {
        {"title not UTF-8",
         {{ps::kTitle, "bad\xff"}},
         "",
         "Invalid record field: the file is damaged (does not decrypt)"},
        {"password not UTF-8",
         {{ps::kPassword, "\xc0\xaf"}},
         "",
         "Invalid record field: the file is damaged (does not decrypt)"},
        {"UUID of 15 bytes",
         {{ps::kUuid, std::string(15, 'u')}},
         "",
         "Invalid record field: the file is damaged (wrong field length)"},
        {"time of 3 bytes", {{0x07, "abc"}}, "", "Invalid record field: the file is damaged (wrong field length)"},
        {"one-byte field of 2 bytes",
         {{0x15, "ab"}},
         "",
         "Invalid record field: the file is damaged (wrong field length)"},
        {"longer than the data",
         {{ps::kTitle, "t"}},
         field_block(200, ps::kNotes),
         "Failed to read record field: the file is damaged (wrong field length)"},
        {"over 16 MiB",
         {{ps::kTitle, "t"}},
         field_block(16 * 1024 * 1024 + 1, ps::kNotes),
         "Failed to read record field: the file is damaged (wrong field length)"},
        // The data runs through the end marker and the HMAC, leaving nothing to read.
        {"swallows the trailer",
         {{ps::kTitle, "t"}},
         field_block(11 + 48, 0x1b),
         "Failed to read record field: the file ends too soon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Psafe3Spec spec;
        // The fields are given without record() around them, which would add the end field. The
        // record stays open, and the extra block is read as its next field.
        spec.records = {c.fields};
        spec.extra_plaintext = c.extra;
        auto r = import_spec(spec);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(PasswordSafe, FixedSizeRecordFieldsCheckTheirSize) {
    struct Case {
        std::uint8_t type;
        std::size_t size;
        bool ok;
    };
    // The sizes required here are 16, 4, 2 or 1 bytes, depending on the type. The last four rows
    // show types without a fixed size, where 3, 0, 7 and 9 bytes are accepted alike.
    const Case cases[] = {
        {0x01, 16, true}, {0x01, 17, false}, {0x07, 4, true},  {0x0c, 5, false}, {0x11, 4, true},
        {0x19, 2, false}, {0x13, 2, true},   {0x17, 4, false}, {0x15, 1, true},  {0x15, 0, false},
        {0x0b, 3, true},  {0x1a, 0, true},   {0x42, 7, true},  {0xff, 9, true},
    };
    for (const Case& c : cases) {
        // The type is converted to int because a std::uint8_t would be printed as a character.
        SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " size " << c.size);
        SecretBytes data;
        // The byte 01 is also valid UTF-8, so a text field cannot be refused for its content and
        // the size alone decides.
        data.append(std::string(c.size, '\x01'));
        auto r = import::parse_psafe3_record_field(c.type, std::move(data));
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), import::Psafe3Error::of(import::Psafe3Error::Kind::InvalidLength));
        }
    }
}

// --- integrity ------------------------------------------------------------------------------

TEST_F(PasswordSafe, NothingIsImportedWhenTheHmacFails) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> tamper;
        std::string extra;
        const char* error;
    };
    const Case cases[] = {
        // "hunter2" becomes "hunter3": the stream still parses, only the HMAC notices.
        {"changed password byte",
         [](std::string& plain) {
             const auto at = plain.find("hunter2");
             // If the text were missing, at would be npos and at + 6 would wrap round to index 5,
             // changing an unrelated byte.
             ASSERT_NE(at, std::string::npos);
             plain[at + 6] = '3';
         },
         "", "Database verification failed: the file has been changed or damaged (integrity check failed)"},
        // An end marker inside the stream leaves 32 bytes too many behind it.
        {"bytes between marker and HMAC", nullptr, std::string("PWS3-EOFPWS3-EOF") + std::string(16, 'z'),
         "Database verification failed: the file is damaged (wrong field length)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Psafe3Spec spec;
        spec.records = {record({{ps::kTitle, "mail"}, {ps::kPassword, "hunter2"}})};
        // The change is made to the plaintext after its HMAC has been computed, so the stored HMAC
        // still belongs to "hunter2". A null function leaves the plaintext alone.
        spec.tamper_plaintext = c.tamper;
        spec.extra_plaintext = c.extra;
        auto r = import_spec(spec);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }

    Psafe3Spec spec;
    spec.records = {record({{ps::kTitle, "mail"}})};
    std::string file = test::write_psafe3(spec);
    // The opposite case: the data is intact and one bit of the stored HMAC, which ends the file,
    // is flipped. Both must give the same error.
    file.back() = static_cast<char>(file.back() ^ 1);
    auto r = import_bytes(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Database verification failed: the file has been changed or damaged (integrity check failed)");
}

// --- records and groups ---------------------------------------------------------------------

TEST_F(PasswordSafe, RecordsBecomeEntriesInFileOrder) {
    Psafe3Spec spec;
    spec.records = {
        record({{ps::kUuid, std::string(16, 'u')},
                {ps::kTitle, "Bank"},
                {ps::kUser, "ann"},
                {ps::kPassword, "p\xc3\xa4ss"},
                {ps::kUrl, "https://bank.example"},
                {ps::kNotes, "pin 1234"},
                {0x07, le32(1700000000)},
                {0x10, "other text"},
                {0x1b, "raw"}}),
        // Only a URL and notes: no entry.
        record({{ps::kUrl, "https://nothing.example"}, {ps::kNotes, "n"}}),
        // Only a user name: titled by its URL, or left untitled.
        record({{ps::kUser, "bob"}, {ps::kUrl, "https://bob.example"}}),
        record({{ps::kUser, "carol"}}),
        // A repeated field: the later value counts.
        record({{ps::kTitle, "first"}, {ps::kTitle, "second"}, {ps::kPassword, "a"}, {ps::kPassword, "b"}}),
        // Empty texts are absent.
        record({{ps::kTitle, "bare"}, {ps::kUrl, ""}, {ps::kNotes, ""}}),
        // A record without its end is dropped.
        {{ps::kTitle, "unfinished"}, {ps::kPassword, "x"}},
    };
    auto r = import_spec(spec);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->name.view(), "root");
    EXPECT_TRUE(r->subfolders.empty());
    // Seven records give five entries. The record with only a URL and notes and the unfinished one
    // leave nothing, and bob's entry uses its URL as title while keeping it as URL.
    const std::vector<std::string> want = {
        "|Bank|ann|p\xc3\xa4ss|https://bank.example|pin 1234",
        "|https://bob.example|bob||https://bob.example|-",
        "||carol||-|-",
        "|second||b|-|-",
        "|bare|||-|-",
    };
    EXPECT_EQ(describe(*r), want);
    for (const auto& e : r->entries) {
        // 36 characters are the text form of a UUID: 32 hex digits and 4 hyphens. Records without
        // a UUID field get an id of this form too.
        EXPECT_EQ(e.id.size(), 36u);
        // Holds for carol as well: an empty password is still encrypted, so its stored text is not
        // empty.
        EXPECT_FALSE(e.encrypted_password_b64.empty());
    }
}

TEST_F(PasswordSafe, GroupsSplitIntoAtMostFifteenNestedFolders) {
    // dotted(1, 3) gives "p1.p2.p3", the group as the file stores it.
    auto dotted = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) s += (i == from ? "" : ".") + ("p" + std::to_string(i));
        return s;
    };
    // slashed(1, 3) gives "/p1/p2/p3", the path that describe() prints for the same group.
    auto slashed = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i) s += "/p" + std::to_string(i);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::vector<std::string> folders;  // the entry lines' paths, in tree order
    };
    // Dots separate, and what lies between them counts even when empty: "Work..Mail" has an
    // unnamed folder in the middle, and "." is two unnamed folders. Beyond fifteen pieces the
    // first fourteen become folders and the rest stays together as the fifteenth, so sixteen
    // pieces end in a folder named "p15.p16". Upper and lower case make different folders.
    const Case cases[] = {
        {"siblings share their parent", {"Work.Mail", "Work.Bank", "Home"}, {"/Work/Mail", "/Work/Bank", "/Home"}},
        {"empty pieces count", {"Work..Mail"}, {"/Work//Mail"}},
        {"a lone dot", {"."}, {"//"}},
        {"no group", {""}, {""}},
        {"fifteen pieces", {dotted(1, 15)}, {slashed(1, 15)}},
        {"sixteen pieces", {dotted(1, 16)}, {slashed(1, 14) + "/p15.p16"}},
        {"twenty pieces", {dotted(1, 20)}, {slashed(1, 14) + "/" + dotted(15, 20)}},
        {"exact names only", {"a.B", "A.b"}, {"/a/B", "/A/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Psafe3Spec spec;
        for (const auto& g : c.groups) spec.records.push_back(record({{ps::kGroup, g}, {ps::kTitle, "t"}}));
        auto r = import_spec(spec);
        ASSERT_TRUE(r.has_value()) << r.error();
        std::vector<std::string> paths;
        // Cuts each line at its first "|", which leaves the path, as no group here contains that
        // character.
        for (const auto& line : describe(*r)) paths.push_back(line.substr(0, line.find('|')));
        EXPECT_EQ(paths, c.folders);
        EXPECT_LE(r->max_depth(), import::kPsafe3MaxGroupLevels);
    }
}

TEST_F(PasswordSafe, FieldDataSpanningBlocksIsReadWhole) {
    // A field's first block has room for 11 bytes of data and later ones for 16, so blocks fill up
    // at 11, 27 and 43. Each of these is tried together with one byte more, which needs another
    // block; 10 and 26 stop one byte short.
    for (std::size_t n : {0u, 1u, 10u, 11u, 12u, 26u, 27u, 28u, 43u, 44u, 1000u, 70000u}) {
        SCOPED_TRACE(n);
        std::string notes;
        // The letters repeat every 26 bytes, which is no multiple of the block size, so a block
        // lost, doubled or swapped changes the text.
        for (std::size_t i = 0; i < n; ++i) notes.push_back(static_cast<char>('a' + i % 26));
        Psafe3Spec spec;
        spec.records = {record({{ps::kTitle, "t"}, {ps::kNotes, notes}})};
        auto r = import_spec(spec);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_EQ(r->entries.size(), 1u);
        // With n = 0 the notes are empty and therefore absent from the entry, so absence is
        // compared as an empty string.
        EXPECT_EQ(r->entries[0].notes ? std::string(r->entries[0].notes->view()) : std::string(), notes);
    }
}

// Any byte damaged or cut anywhere must end in an answer, never a read outside the data (the
// sanitizer build turns such a read into a failure).
TEST_F(PasswordSafe, DamagedFilesNeverReadOutOfBounds) {
    Psafe3Spec spec;
    // A group, a title and notes of 40 bytes give the file several field types and one field that
    // spans three blocks (11 + 16 + 13).
    spec.records = {record({{ps::kGroup, "g.h"}, {ps::kTitle, "t"}, {ps::kNotes, std::string(40, 'n')}})};
    const std::string good = test::write_psafe3(spec);
    // Covers each shorter length from 0 up, and none may import, since even the last byte belongs
    // to the HMAC.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        auto r = import_bytes(good.substr(0, cut));
        EXPECT_FALSE(r.has_value()) << "cut at " << cut;
    }
    std::size_t accepted = 0;
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Starts from the good file again, so one byte is damaged at a time. XOR with a nonzero
        // value makes sure that the byte really changes.
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        if (import_bytes(bad).has_value()) ++accepted;
    }
    // Only the random fill of a block that no field data occupies can change unnoticed.
    EXPECT_LT(accepted, good.size() / 4);
}

}  // namespace
}  // namespace tarnwick
