/*
 * Checks the CSV import from file to folder. Most tests write a text into a temporary directory,
 * import it with a fixed key, open the stored passwords with that same key and compare the entries
 * as plain values. Column detection and the reduction of a URL to its site are also called
 * directly, the latter against libpsl as a second opinion. A fixed clock makes folder names and
 * timestamps predictable. The rest covers refusals: unusable headers, paths that are no regular
 * file, and the limits on size and rows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "import/csv.h"
#include "support/local_env.h"
#include "vault.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Builds the same key on each call, with bytes counting up from 0x40, so a run can be repeated
// exactly.
hardening::SharedKey test_key() {
    hardening::KeyBytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(0x40 + i);
    return hardening::locked_key_from_bytes(raw);
}

// What one imported entry holds, with its password opened, for comparisons.
struct Seen {
    // The optional members keep a missing URL or note apart from an empty one, so a test notices
    // when an empty cell is stored as an empty text.
    std::string title, username, password;
    std::optional<std::string> url, notes;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest prints mismatches through this operator. The password is left out, so two values that
// differ in the password alone look the same in the failure text.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.title << " | " << s.username << " | " << s.url.value_or("<none>") << " | "
              << s.notes.value_or("<none>") << "}";
}

// Gives each test its own directory and key. The clock and the size-check hook are process-wide,
// so TearDown has to put them back for the tests that follow.
class ImportCsv : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("import_csv");
        // Both the folder name and the modification time of each entry come from this clock.
        vault::testing::set_clock([] { return std::int64_t{1700000000}; });
    }
    void TearDown() override {
        import::testing::set_after_size_check({});
        vault::testing::reset_clock();
        // The overload with an error code does not throw, so a failed clean-up does not hide the
        // result of the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path write(std::string_view content, std::string_view name = "export.csv") {
        const fs::path p = dir_ / name;
        test::put_file(p, content);
        return p;
    }

    // Returns the bare result, for tests that look at the folder itself, the skip counts or the
    // error.
    Result<import::CsvImported, std::string> import_text(std::string_view content) {
        return import::import_csv(write(content), *key_);
    }

    // Entries hold their password encrypted, so reading them needs the key used for the import.
    // The order of the entries is kept, which makes the comparisons check order as well.
    std::vector<Seen> seen(const vault::Folder& f) const {
        std::vector<Seen> out;
        for (const vault::PasswordEntry& e : f.entries) {
            Seen s{std::string(e.title.view()), std::string(e.username.view()),
                   std::string(e.decrypt_password_or_empty(*key_).view()), std::nullopt, std::nullopt};
            if (e.url) s.url = std::string(e.url->view());
            if (e.notes) s.notes = std::string(e.notes->view());
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<Seen> import_ok(std::string_view content) {
        auto r = import_text(content);
        // The text after << is evaluated on failure alone, so error() is not called on a result
        // that holds a value. ASSERT cannot be used here, since it needs a function returning
        // void; the next line leaves by hand.
        EXPECT_TRUE(r.has_value()) << r.error();
        if (!r.has_value()) return {};
        EXPECT_TRUE(r->folder.subfolders.empty());
        return seen(r->folder);
    }

    std::string import_error(std::string_view content) {
        auto r = import_text(content);
        EXPECT_FALSE(r.has_value());
        // The marker stands in for an error when the import succeeded, so the caller's comparison
        // fails with a readable text.
        return r.has_value() ? std::string("<imported>") : r.error();
    }

    fs::path dir_;
    hardening::SharedKey key_ = test_key();
};

// The five expected positions are title, username, password, url and notes, in that order. Header
// cells are not trimmed, so " Title" finds nothing. When several names fit one column the leftmost
// cell wins: in "name,title" the title is column 0, and in "title,name" it is column 0 again.
TEST(ImportCsvColumns, HeaderNamesMatchAfterLowerCasingOnly) {
    using Cols = import::CsvColumns;
    struct Case {
        std::vector<std::string_view> header;
        Cols want;
    };
    const Case cases[] = {
        {{"Title", "Username", "Password", "URL"}, {0, 1, 2, 3, std::nullopt}},
        {{" Title", "Password"}, {std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt}},
        {{"Title ", "PASSWORD"}, {std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt}},
        {{"name", "title", "password"}, {0, std::nullopt, 2, std::nullopt, std::nullopt}},
        {{"title", "name", "password"}, {0, std::nullopt, 2, std::nullopt, std::nullopt}},
        {{"Group/Title", "login_username", "login_password", "login_uri", "extra"}, {0, 1, 2, 3, 4}},
        {{"uri", "url", "notes", "extra", "password", "username"}, {std::nullopt, 5, 4, 0, 2}},
        {{"name", "url", "username", "password", "note"}, {0, 2, 3, 1, 4}},  // Chrome, Edge
        {{"Note", "Notes", "password"}, {std::nullopt, std::nullopt, 2, std::nullopt, 0}},
        // U+0130 lower-cases to "i" and a combining dot, so it is not "title".
        {{"T\xC4\xB0TLE", "password"}, {std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt}},
        {{"folder", "favorite", "type"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::string label;
        // The brackets make stray spaces visible: the second case is shown as "[
        // Title][Password]".
        for (auto h : c.header) label += "[" + std::string(h) + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(import::detect_columns(c.header), c.want);
    }
}

TEST(ImportCsvDomain, RegistrableDomainOrLastTwoPieces) {
    struct Case {
        std::string_view url, want;
    };
    const Case cases[] = {
        {"", ""},
        {"https://accounts.example.co.uk/login", "example.co.uk"},
        {"https://WWW.Example.COM/a?b", "example.com"},
        {"http://user:pw@mail.example.org:8080/", "example.org"},
        {"Login.Example.COM", "example.com"},        // no scheme: the text itself, lower-cased
        {"example.com/login", "example.com/login"},  // no domain name: the pieces include the path
        {"https://127.0.0.1:8443/", "0.1"},          // addresses are no domains: last two pieces
        {"192.168.1.10", "1.10"},
        {"https://[::1]/x", "[::1]"},
        {"localhost", "localhost"},
        {"My Bank", "my bank"},
        {"a..b", ".b"},  // empty pieces count
        {"https://xn--mnchen-3ya.example.de/", "example.de"},
        {"https://my_host.example.co.uk/", "example.co.uk"},
        {"android://Key Hash@com.example.app/", "example.app"},
        {"android://abc def", "abc def"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(import::site_domain(c.url), c.want);
    }
}

// Names made from every rule of the suffix list (wildcards and exceptions included, one to three
// labels in front), looked up in list order through one SiteDomains, so that most lookups build
// on what earlier names left behind: each answer is the one libpsl's own walk gives the name.
TEST(ImportCsvDomain, KeptAnswersAgreeWithTheSuffixListOnEveryRule) {
    std::ifstream list("/usr/share/publicsuffix/public_suffix_list.dat");
    if (!list) GTEST_SKIP() << "no public suffix list file to take the rules from";
    // This handle is the reference and is separate from the shared lookup object under test; it
    // must be released with psl_free.
    psl_ctx_t* psl = psl_latest(nullptr);
    ASSERT_NE(psl, nullptr);
    // Works out the answer without any memory of earlier names, which is what makes it a fair
    // check on the shared object.
    const auto expected = [psl](const std::string& host) {
        char* lower = nullptr;
        EXPECT_EQ(psl_str_to_utf8lower(host.c_str(), "utf-8", nullptr, &lower), PSL_SUCCESS) << host;
        const char* domain = lower != nullptr ? psl_registrable_domain(psl, lower) : nullptr;
        std::string out;
        if (domain != nullptr) {
            // The returned domain points into the lower-cased buffer, so it has to be copied
            // before that buffer is freed below.
            out = domain;
        } else {
            // Not registrable: the last two pieces, lower-cased.
            out = host.substr(host.rfind('.', host.rfind('.') - 1) + 1);
            for (char& c : out)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        }
        psl_free_string(lower);
        return out;
    };
    import::SiteDomains shared;
    std::size_t checked = 0;
    for (std::string rule; std::getline(list, rule);) {
        if (rule.empty() || rule.starts_with("//")) continue;
        if (rule.starts_with('!')) rule.erase(0, 1);
        // Puts a real label in place of each wildcard, so "*.ck" becomes "w.ck". The loop ends
        // because the replacement holds no star.
        for (std::size_t star; (star = rule.find('*')) != std::string::npos;) rule.replace(star, 1, "w");
        // The shorter name comes first, so the longer ones meet what its lookup left in the shared
        // object. The capital Y checks that lower-casing happens before the lookup.
        for (const std::string& host : {"x." + rule, "Y.x." + rule, "z.Y.x." + rule}) {
            ASSERT_EQ(shared.of(host), expected(host)) << host;
            ++checked;
        }
        // A rule is itself a public suffix or an exception to one, so the bare rule mostly takes
        // the path without a registrable domain. Rules of a single label are left out here.
        if (rule.find('.') != std::string::npos) {
            EXPECT_EQ(shared.of(rule), expected(rule)) << rule;
        }
    }
    psl_free(psl);
    // Keeps an empty or cut-off list from passing unnoticed. With three names for each rule, at
    // least 334 rules must have been read.
    EXPECT_GT(checked, 1000u);
}

// The second row ends in two empty cells, and these must come back as absent values, not as empty
// texts.
TEST_F(ImportCsv, ImportsEveryColumnIntoANewFolder) {
    auto r = import_text(
        "Title,Username,Password,URL,Notes\n"
        "Mail,me@example.org,s3cret,https://mail.example.org/,first note\n"
        "Bank,12345,p@ss,,\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->folder.name, "Imported 1700000000");
    EXPECT_EQ(r->folder.id.size(), 36u);
    EXPECT_TRUE(r->folder.subfolders.empty());
    const std::vector<Seen> want = {
        {"Mail", "me@example.org", "s3cret", "https://mail.example.org/", "first note"},
        {"Bank", "12345", "p@ss", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(seen(r->folder), want);
    for (const vault::PasswordEntry& e : r->folder.entries) {
        EXPECT_EQ(e.last_modified, 1700000000u);
        // The import leaves the hash unset.
        EXPECT_TRUE(e.hash.empty());
    }
}

// A negative time is raised to zero, so the name reads neither "Imported -5" nor a huge wrapped
// number.
TEST_F(ImportCsv, ClockBeforeTheEpochNamesTheFolderZero) {
    vault::testing::set_clock([] { return std::int64_t{-5}; });
    auto r = import_text("title,password\nA,x\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->folder.name, "Imported 0");
}

TEST_F(ImportCsv, ReadsQuotingLineEndingsAndByteOrderMark) {
    const std::vector<Seen> want = {
        {"Quoted, \"name\"", "u", "line1\nline2", std::nullopt, std::nullopt},
        {"Second", "v", "pw", std::nullopt, std::nullopt},
        {"Last", "w", "end", std::nullopt, std::nullopt},
    };
    // One text mixes a byte order mark, CRLF, a blank line, a lone CR and a last record without a
    // line break. If the mark stayed in the first cell, that cell would no longer match "title".
    // The doubled quotes become single ones, and the line feed inside the quotes stays in the
    // password.
    EXPECT_EQ(import_ok("\xEF\xBB\xBFTitle,Username,Password\r\n"
                        "\"Quoted, \"\"name\"\"\",u,\"line1\nline2\"\r\n"
                        "\r\n"
                        "Second,v,pw\r"
                        "Last,w,end"),
              want);
}

TEST_F(ImportCsv, TrimsUnicodeSpaceAndReadsShortRowsAsEmpty) {
    // A no-break space and an ideographic space around the texts; the short row has no password.
    const std::vector<Seen> want = {
        {"Padded", "user", "pw", "https://padded.example/", std::nullopt},
        {"https://nouser.example/", "", "p2", "https://nouser.example/", std::nullopt},
    };
    // The password is the third column here. The row for nouser.example has just three fields and
    // is still kept, because a missing username is read as empty. The last row's password is two
    // spaces, which trim to nothing, so that row is dropped like the short one.
    EXPECT_EQ(import_ok("url,title,password,username\n"
                        "https://padded.example/,\xC2\xA0Padded\t, pw ,\xE3\x80\x80user\n"
                        "https://short.example/,Short\n"
                        "https://nouser.example/,,p2\n"
                        "https://blank.example/,Blank,  \n"),
              want);
}

// A header with a password column but no title column is accepted. The title then falls back to
// the URL, and to the fixed placeholder when the URL is empty too.
TEST_F(ImportCsv, PasswordColumnAloneGivesUrlOrPlaceholderTitles) {
    const std::vector<Seen> want = {
        {"https://a.example/", "", "one", "https://a.example/", std::nullopt},
        {"Imported Entry", "", "two", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(import_ok("password,url\none,https://a.example/\ntwo,\n"), want);
}

// Rows fold when username, password and title agree, with the site's domain in place of a missing
// title. The www, bare and shop addresses all reduce to example.com, so they fold even with
// another site's row between them. Later URLs go into the notes, one line each, while the later
// row's own note is dropped. The last Mail row has no URL and so adds nothing.
TEST_F(ImportCsv, FoldsTheSameCredentialOnOneSiteIntoOneEntry) {
    const std::vector<Seen> want = {
        {"https://www.example.com/login", "me", "pw", "https://www.example.com/login",
         "Also used on: https://example.com/\nAlso used on: https://shop.example.com/"},
        {"https://other.example.net/", "me", "pw", "https://other.example.net/", std::nullopt},
        {"Mail", "me", "pw", "https://mail.example.org/", "kept\nAlso used on: https://webmail.example.org/"},
    };
    EXPECT_EQ(import_ok("title,username,password,url,notes\n"
                        ",me,pw,https://www.example.com/login,\n"
                        ",me,pw,https://example.com/,ignored note\n"
                        ",me,pw,https://other.example.net/,\n"
                        ",me,pw,https://shop.example.com/,\n"
                        "Mail,me,pw,https://mail.example.org/,kept\n"
                        "Mail,me,pw,https://webmail.example.org/,\n"
                        "Mail,me,pw,,no url adds nothing\n"),
              want);
}

TEST_F(ImportCsv, FoldedRowTakesTheFirstTitleThatComesAlong) {
    // Without a title the fingerprint uses the domain; a later row titled with that domain matches.
    const std::vector<Seen> want = {
        {"example.com", "me", "pw", "https://example.com/a", "Also used on: https://example.com/b"},
    };
    EXPECT_EQ(import_ok("title,username,password,url\n"
                        ",me,pw,https://example.com/a\n"
                        "example.com,me,pw,https://example.com/b\n"),
              want);
}

// The result must stay strictly below the cap. Notes of cap - 37 bytes plus the 36-byte line make
// cap - 1, which fits; one byte more would reach the cap exactly, so the line is left out and the
// notes stay as they were.
TEST_F(ImportCsv, FoldedNotesStayBelowTheCap) {
    struct Case {
        std::size_t notes_bytes;
        bool appended;
    };
    const std::string url = "https://example.com/x";                                      // 21 bytes
    const std::size_t line = 1 + std::string_view("Also used on: ").size() + url.size();  // 36 with the line feed
    const Case cases[] = {
        {import::kMaxFoldedNotesBytes - line - 1, true},
        {import::kMaxFoldedNotesBytes - line, false},
        {import::kMaxFoldedNotesBytes - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notes_bytes);
        const std::string notes(c.notes_bytes, 'n');
        // The first row carries the padded notes; the second is the same credential with another
        // URL, so folding it tries to add one line.
        const std::vector<Seen> got =
            import_ok("title,password,url,notes\nT,pw,https://example.com/," + notes + "\nT,pw," + url + ",\n");
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].notes.has_value());
        EXPECT_LT(got[0].notes->size(), import::kMaxFoldedNotesBytes);
        EXPECT_EQ(*got[0].notes, c.appended ? notes + "\nAlso used on: " + url : notes);
    }
}

TEST_F(ImportCsv, ReadsDamagedQuotingAsCommonReadersDoAndLosesNoRecord) {
    // What spreadsheet programs and the exporters' own importers make of a quoting slip: the slip
    // stays in its field, and a record ends only at a line break outside quotes.
    struct Case {
        std::string_view name;
        std::string body;  // after the header "title,password,notes"
        std::vector<Seen> want;
    };
    // The header of these cases has neither a username nor a URL column, so the username is empty
    // and the URL absent in each expected entry.
    const auto entry = [](std::string title, std::string password, std::optional<std::string> notes = {}) {
        return Seen{std::move(title), "", std::move(password), std::nullopt, std::move(notes)};
    };
    // In the case of the next record's quote, the quote before "a" opens the field and the one
    // before "p" closes it, since text follows. The remaining p"w is read as unquoted text, so the
    // note holds a line break and the start of the next record. Where no closing quote is found at
    // all, the doubled quotes after the open one also stay as written. The field in " \"x\" " is
    // trimmed, but its quotes remain.
    const Case cases[] = {
        {"a quote inside an unquoted field is a character",
         "pa\"ss,pw1,\nNext,pw2,\n",
         {entry("pa\"ss", "pw1"), entry("Next", "pw2")}},
        {"text after a closing quote stays in the field",
         "\"ab\"cd,pw1,\nNext,pw2,\n",
         {entry("abcd", "pw1"), entry("Next", "pw2")}},
        {"text after a closing quote, then a comma inside quotes",
         "\"ab\" cd,\"p,w\",\nNext,pw2,\n",
         {entry("ab cd", "p,w"), entry("Next", "pw2")}},
        // The fault of a reader that skips to the next line break after a bad quote: the note's
        // lines became entries and the record was lost.
        {"a slip before a multi-line note",
         "Bad\"title,pw1,\"line one\nFake,entry,here\nlast\"\nNext,pw2,\n",
         {entry("Bad\"title", "pw1", "line one\nFake,entry,here\nlast"), entry("Next", "pw2")}},
        {"text after a closing quote before a multi-line note",
         "\"Closed\"early,pw1,\"line one\r\nFake,entry\"\r\nNext,pw2,\r\n",
         {entry("Closedearly", "pw1", "line one\r\nFake,entry"), entry("Next", "pw2")}},
        {"a doubled quote inside a multi-line note",
         "T,pw1,\"say \"\"hi\"\"\nagain\"\nNext,pw2,\n",
         {entry("T", "pw1", "say \"hi\"\nagain"), entry("Next", "pw2")}},
        // A quote opened and never closed would swallow the rest of the file: it is a character,
        // and the lines after it are records again.
        {"a quote left open to the end",
         "Open,pw1,\"never closed\nSecond,pw2,\nThird,pw3,",
         {entry("Open", "pw1", "\"never closed"), entry("Second", "pw2"), entry("Third", "pw3")}},
        {"a quote left open, with doubled quotes after it",
         "Open,pw1,\"a \"\"quoted\"\" word\nSecond,pw2,\nThird,pw3,\n",
         {entry("Open", "pw1", "\"a \"\"quoted\"\" word"), entry("Second", "pw2"), entry("Third", "pw3")}},
        // As the exporters' readers have it: a quote followed by text closes the field there, so a
        // quote opened by mistake ends at the next one, and what lies between stays in the field.
        {"a quote closed by the next record's quote",
         "Open,pw1,\"a\nSecond,\"p\"w,\nThird,pw3,\n",
         {entry("Open", "pw1", "a\nSecond,p\"w"), entry("Third", "pw3")}},
        {"a quote left open in the last record",
         "First,pw1,\nOpen,\"pw2",
         {entry("First", "pw1"), entry("Open", "\"pw2")}},
        {"quotes after leading spaces are characters", " \"x\" ,pw1,\n", {entry("\"x\"", "pw1")}},
        {"an empty quoted field and an empty last field",
         "\"\",pw1,\nT,pw2,\"\"\n",
         {entry("Imported Entry", "pw1"), entry("T", "pw2")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole list, not just the damaged record, shows that the records after a
        // slip are still read in their proper places.
        EXPECT_EQ(import_ok("title,password,notes\n" + c.body), c.want);
    }
}

TEST_F(ImportCsv, ReadsAMisquotedHeaderLeniently) {
    // Never the reader's own words: a header that quotes badly is read as any record is.
    struct Case {
        std::string_view name;
        std::string content;
        std::vector<Seen> want;
    };
    // In the first case "pass" and the text behind it join to "password", so the column is found.
    // In the second, no"te is no known name, so the third cell is ignored. In the third, the open
    // quote becomes part of the first cell, so no title column is found and the entry gets the
    // placeholder.
    const Case cases[] = {
        {"text after a closing quote", "title,\"pass\"word\nA,b\n", {{"A", "", "b", std::nullopt, std::nullopt}}},
        {"a stray quote in a cell", "title,password,no\"te\nA,b,c\n", {{"A", "", "b", std::nullopt, std::nullopt}}},
        {"a quote left open", "\"title,password\nA,b\n", {{"Imported Entry", "", "b", std::nullopt, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_ok(c.content), c.want);
    }
}

// These exports name the column "note", in the singular, and its quoted text may run over several
// lines.
TEST_F(ImportCsv, ReadsTheNotesOfChromeAndEdgeExports) {
    const std::vector<Seen> want = {
        {"Mail", "ann", "s3cret", "https://mail.example.org/", "first\nsecond line"},
    };
    EXPECT_EQ(import_ok("name,url,username,password,note\n"
                        "Mail,https://mail.example.org/,ann,s3cret,\"first\nsecond line\"\n"),
              want);
}

// The first count is for records without a usable password, the second for records with a field
// that is not UTF-8. A record adds to one of them, not both.
TEST_F(ImportCsv, CountsTheRecordsItSkips) {
    struct Case {
        std::string_view name;
        std::string body;  // after the header "title,password"
        std::size_t entries;
        import::CsvSkipped skipped;
    };
    // In the second case three records lack a password: one with an empty cell, one with a single
    // field and one with just spaces. In the case named "both", the byte C3 needs a continuation
    // byte but "(" follows, so that record is unreadable, while the lone comma is a record with an
    // empty password. A bad field that spans two lines still counts once.
    const Case cases[] = {
        {"none", "A,a\nB,b\n", 2, {0, 0}},
        {"empty and missing passwords", "A,a\nNo password,\nShort\nB,  \n", 1, {3, 0}},
        {"not UTF-8", "A,a\nBad\xFF\xFE,x\nB,b\n", 2, {0, 1}},
        {"both", "Bad\xC3(,x\n,\nA,a\n", 1, {1, 1}},
        {"blank lines are no records", "\n\r\nA,a\n\n\n", 1, {0, 0}},
        {"folded duplicates are no skipped records", "A,a\nA,a\n", 1, {0, 0}},
        {"a field not UTF-8 inside a multi-line quote", "\"Bad\xFF\nstill bad\",x\nA,a\n", 1, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = import_text("title,password\n" + c.body);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->folder.entries.size(), c.entries);
        EXPECT_EQ(r->skipped, c.skipped);
    }
}

// A header with neither a title nor a password column is refused, and so is a file that has no
// record at all. Bytes that are not UTF-8 cost a data row just that row, but in the header they
// end the import.
TEST_F(ImportCsv, RefusesWhatItCannotRead) {
    struct Case {
        std::string_view name;
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"empty", "", "Could not detect standard 'Title' or 'Password' columns in CSV."},
        {"only line breaks", "\n\r\n\n", "Could not detect standard 'Title' or 'Password' columns in CSV."},
        {"no known column", "username,url\nme,https://x.example/\n",
         "Could not detect standard 'Title' or 'Password' columns in CSV."},
        {"header not UTF-8", "title,pass\xC3(word\nA,b\n", "Failed to read headers: invalid UTF-8 in a field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_error(c.content), c.want);
    }
}

// A title column alone is enough to pass the header check; the rows then drop out for want of a
// password, which leaves an empty folder and no error.
TEST_F(ImportCsv, TitleColumnWithoutPasswordsImportsNothing) {
    auto r = import_text("title,username\nA,b\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->folder.entries.empty());
}

TEST_F(ImportCsv, RefusesPathsThatAreNoReadableRegularFile) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    const fs::path fifo = dir_ / "pipe.csv";
    // Windows has no FIFOs: there the other cases run alone.
    if (!test::kWindows) {
        // Nobody writes to this pipe, so a plain blocking open for reading would wait forever. The
        // importer has to find out what the path is without getting stuck.
        ASSERT_EQ(test::make_fifo(fifo), 0);
    }
    const fs::path link = dir_ / "link.csv";
    // The link points to a regular file and is expected to work, unlike the three cases below.
    fs::create_symlink(write("title,password\nA,b\n"), link);
    struct Case {
        std::string_view name;
        fs::path path;
        std::string want;
    };
    const Case cases[] = {
        {"missing", dir_ / "absent.csv", "Failed to open file: No such file or directory (os error 2)"},
        {"directory", dir_, "CSV import path must be a regular file."},
        {"named pipe", fifo, "CSV import path must be a regular file."},
    };
    for (const Case& c : cases) {
        // The pipe was not created on Windows, so this path would name nothing there and give a
        // different error.
        if (c.path == fifo && test::kWindows) continue;
        SCOPED_TRACE(c.name);
        auto r = import::import_csv(c.path, *key_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
    }
    // The importer judges the target of the link, not the link itself.
    auto linked = import::import_csv(link, *key_);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    EXPECT_EQ(linked->folder.entries.size(), 1u);
}

// A header, one row, then padding in a quoted field up to exactly `size` bytes.
fs::path sized_file(const fs::path& p, std::uint64_t size) {
    // These are 29 bytes: 21 for the header line with its line feed, 7 for "Big,pw," and 1 for the
    // opening quote.
    const std::string head = "title,password,notes\nBig,pw,\"";
    test::put_file(p, head);
    // Growing the file fills it with zeros without building the text in memory. The size must be
    // at least 30, or this call would cut into the header and row instead.
    fs::resize_file(p, size - 1);  // zero bytes: a valid, if odd, UTF-8 note
    // Append mode puts the closing quote right after the padding, as the last byte of the file.
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << '"';
    // An explicit flush reports a full disk here, where the cause is plain, and not later as an
    // odd import result.
    EXPECT_TRUE(out.flush());
    return p;
}

TEST_F(ImportCsv, AcceptsExactlyTheSizeLimitAndRefusesOneByteMore) {
    const fs::path p = sized_file(dir_ / "big.csv", import::kMaxCsvBytes);
    auto r = import::import_csv(p, *key_);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->folder.entries.size(), 1u);
    // The note is the whole file less 30 bytes: the 29 in front of the padding and the closing
    // quote. A reader that stopped short of the limit would show up here.
    EXPECT_EQ(r->folder.entries[0].notes->size(), import::kMaxCsvBytes - 30);

    fs::resize_file(p, import::kMaxCsvBytes + 1);
    auto over = import::import_csv(p, *key_);
    ASSERT_FALSE(over.has_value());
    // The file is one byte over, but the message gives its size in whole MiB, so both figures read
    // 64.
    EXPECT_EQ(over.error(), "CSV file is too large (64 MiB; maximum 64 MiB).");
}

TEST_F(ImportCsv, RefusesAFileThatGrowsPastTheLimitWhileRead) {
    // A small file at first, so it passes the size check; the hook then enlarges it to 4096 bytes
    // above the limit.
    const fs::path p = write("title,password\nA,b\n");
    import::testing::set_after_size_check([p] { fs::resize_file(p, import::kMaxCsvBytes + 4096);
});
auto r = import::import_csv(p, *key_);
ASSERT_FALSE(r.has_value());
// The wording differs from that for a file found too large at the start, which shows that the
// refusal came from the second limit, applied while reading.
EXPECT_EQ(r.error(), "CSV file exceeded maximum size (64 MiB).");
}  // namespace

TEST_F(ImportCsv, CountsEveryRecordTowardTheRowLimit) {
    // Rows without a password and unreadable rows count as much as imported ones.
    std::string body = "title,password\n";
    // Adds two rows fewer than the limit, leaving room for the unreadable row and the kept one:
    // 99998 + 1 + 1 makes exactly 100000. The header is not counted.
    for (std::size_t i = 0; i + 2 < import::kMaxCsvRecords; ++i) body += "skipped,\n";
    body += "bad\xFF,x\n";
    body += "Kept,pw\n";
    auto r = import_text(body);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->folder.entries.size(), 1u);

    // The body is at the limit, so a single further row tips it over, and the next check shows
    // that an unreadable row does so as well. The import fails as a whole; it does not return the
    // rows read so far.
    EXPECT_EQ(import_error(body + "one,too many\n"), "CSV file has too many rows (maximum 100000).");
    EXPECT_EQ(import_error(body + "bad\xFF,too many\n"), "CSV file has too many rows (maximum 100000).");
}

TEST_F(ImportCsv, SurvivesArbitraryBytes) {
    // Random mixtures of the bytes that steer the parser; only the absence of crashes and
    // sanitizer findings is checked, and that every answer is a folder or a text.
    std::mt19937 rng(20240611);
    // The space after C3 ends the hex escape; without it the letter "a" would be read as another
    // hex digit.
    constexpr char kSteering[] = "\",\r\n\xEF\xBB\xBF\xFF\xC3 atp";
    // Giving the length keeps the zero byte, at which a string built from the pointer alone would
    // stop. That makes 14 bytes to draw from.
    const std::string alphabet(kSteering, sizeof kSteering);  // the terminating zero byte too
    for (int round = 0; round < 300; ++round) {
        // Even rounds start with a good header, so the noise reaches the record parser; odd rounds
        // put the noise into the header as well.
        std::string content = round % 2 == 0 ? "title,password,url\n" : "";
        const std::size_t len = rng() % 400;
        for (std::size_t i = 0; i < len; ++i) content.push_back(alphabet[rng() % alphabet.size()]);
        auto r = import_text(content);
        // Both outcomes are allowed, but a refusal must come with a message.
        if (!r.has_value()) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

}  // namespace tarnwick
}  // namespace tarnwick
