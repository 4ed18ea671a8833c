/*
 * Checks the audit log as text on disk: the form of a line, the cleaning of what goes into it, the
 * trimming to the newest lines, and the entries it refuses to write to. Tests append or trim
 * through the public functions and read the file back, with the clock held at 1000 seconds so
 * whole lines can be compared. The number of appends is kept for the whole process and decides
 * when a trim happens, so the tests that depend on it run in a child process.
 */
#include "core/audit_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/local_env.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test::put_file;
using test::read_file;

constexpr std::string_view kRollbackWarning = "Could not update local anti-rollback state";

std::string numbered_lines(std::size_t first, std::size_t last, std::string_view end = "\n") {
    std::string out;
    for (std::size_t i = first; i <= last; ++i) {
        out += "line " + std::to_string(i);
        out += end;
    }
    return out;
}

// Splits at line feeds alone, so a carriage return stays on its line. A last line without a line
// end counts, while a final line feed adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class AuditLog : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        test::LocalEnvTest::SetUp();
        // The clock is set for the whole process, so TearDown has to take it away again or later
        // tests would keep getting 1000.
        testing::set_audit_clock([] { return system_clock::time_point(std::chrono::seconds(1000)); });
    }
    void TearDown() override {
        testing::set_audit_clock({});
        test::LocalEnvTest::TearDown();
    }

    // Spelled out instead of asking audit_log_path(), so that the function can be checked against
    // it.
    fs::path log() const { return user_data_path() / "tarnwick.log"; }
    void write_log(std::string_view text) {
        fs::create_directories(user_data_path());
        put_file(log(), text);
    }
};

TEST_F(AuditLog, LinesCarryTimeCategoryAndMessage) {
    ASSERT_EQ(audit_log_path(), log());
    append_audit_log(kAuditWarn, kRollbackWarning, false);
    append_audit_log(kAuditSecurity, "User kept local vault after rollback warning", false);
    append_audit_log(kAuditInfo, "Saved encrypted sync conflict backup", false);
    EXPECT_EQ(read_file(log()),
              "[1000] [WARN] Could not update local anti-rollback state\n"
              "[1000] [SECURITY_AUDIT] User kept local vault after rollback warning\n"
              "[1000] [INFO] Saved encrypted sync conflict backup\n");
}

TEST_F(AuditLog, ClockBeforeTheEpochCountsAsZero) {
    // The time is unsigned, so a moment before 1970 would turn into a huge number if it were
    // merely converted. Fractions are dropped: 1999 ms after the epoch is second 1.
    struct Case {
        system_clock::time_point t;
        std::uint64_t seconds;
    };
    const system_clock::time_point epoch{};
    const std::vector<Case> cases = {
        {epoch - std::chrono::hours(24), 0},
        {epoch - std::chrono::nanoseconds(1), 0},
        {epoch, 0},
        {epoch + std::chrono::milliseconds(1999), 1},
        {epoch + std::chrono::seconds(1700000000), 1700000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(unix_seconds(c.t), c.seconds);
    }

    testing::set_audit_clock([epoch] { return epoch - std::chrono::seconds(5); });
    append_audit_log(kAuditWarn, kRollbackWarning, false);
    EXPECT_EQ(read_file(log()), "[0] [WARN] Could not update local anti-rollback state\n");
}

TEST_F(AuditLog, ControlCharactersBecomeSpaces) {
    // Some literals are split, as in "\x1b" "b", because a hex escape would otherwise take the
    // following letter as another digit. The string holding a NUL is given its length, 5, since it
    // would end at the NUL otherwise; its three control characters become three spaces.
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"line feed and tab", "a\nb\tc", "a b c"},
        {"carriage return, NUL, escape", std::string("a\r\0\x1b" "b", 5), "a   b"},
        {"DEL", "a\x7f" "b", "a b"},
        {"C1 range ends", "A\u0080\u0085\u009f" "B", "A   B"},
        {"just outside: space, no-break space", " \u00a0", " \u00a0"},
        {"other characters kept", "caf\u00e9 \u2028 \U0001F511 \"[x]\"", "caf\u00e9 \u2028 \U0001F511 \"[x]\""},
        {"bytes that are not UTF-8", "a\xff" "b\xc3", "a\uFFFD" "b\uFFFD"},
        {"empty", "", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with text already in place, to show that the cleaned text is added to the output
        // and does not replace it.
        std::string out = "prefix:";
        sanitize_log_text(c.in, out);
        EXPECT_EQ(out, "prefix:" + c.out);
    }

    // The category is cleaned as well as the message. Without that, a line break in either could
    // make one entry look like two.
    append_audit_log("A\u0085B", "Passphrase change rolled back: line one\nline two\ttab", false);
    EXPECT_EQ(read_file(log()), "[1000] [A B] Passphrase change rolled back: line one line two tab\n");
}

TEST_F(AuditLog, CallStackFollowsTheMessageOnLinesOfItsOwn) {
    append_audit_log(kAuditSecurity, "SELF-DESTRUCT TRIGGERED - 5/5\nfailed", true);
    const std::string text = read_file(log());
    // The line feed inside the message has become a space, so the first line break in the entry is
    // the one that ends the message line.
    const std::string head = "[1000] [SECURITY_AUDIT] SELF-DESTRUCT TRIGGERED - 5/5 failed\r\nCall Stack:\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    ASSERT_GT(text.size(), head.size() + 1);
    EXPECT_NE(text[head.size()], '\n');  // at least one frame
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST_F(AuditLog, TrimKeepsTheLastLinesWithPlainLineEnds) {
    // "empty lines count" keeps 3 of the four lines a, empty, empty and b, which leaves two empty
    // lines and b. Rewriting also turns CRLF into plain line feeds and ends the last line, but a
    // log within the limit is left as it is, CRLF included.
    struct Case {
        const char* name;
        std::string before;
        std::size_t keep;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"over the limit", numbered_lines(1, 5), 3, numbered_lines(3, 5)},
        {"carriage returns dropped", numbered_lines(1, 5, "\r\n"), 3, numbered_lines(3, 5)},
        {"unterminated last line", "a\nb\nc\nd", 2, "c\nd\n"},
        {"empty lines count", "a\n\n\nb\n", 3, "\n\nb\n"},
        {"lone carriage return stays", "a\nb\rc\nd\n", 2, "b\rc\nd\n"},
        {"at the limit: untouched", numbered_lines(1, 3, "\r\n"), 3, numbered_lines(1, 3, "\r\n")},
        {"under the limit: untouched", "a\nb", 3, "a\nb"},
        {"not UTF-8: untouched", "a\n\xff\nb\nc\n", 1, "a\n\xff\nb\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_log(c.before);
        trim_audit_log(log(), c.keep);
        EXPECT_EQ(read_file(log()), c.after);
    }
}

TEST_F(AuditLog, TrimOfALogAtTheLimitDoesNotRewriteIt) {
    write_log(numbered_lines(1, 2000));
    const std::uint64_t before = test::file_identity(log());
    // Rules out 0 first, since two lookups that both gave 0 would compare equal and prove nothing.
    ASSERT_NE(before, 0u);
    trim_audit_log(log(), kAuditLogKeepLines);
    EXPECT_EQ(test::file_identity(log()), before);
    EXPECT_EQ(read_file(log()), numbered_lines(1, 2000));
}

TEST_F(AuditLog, FirstAppendAndEveryTwentiethTrimToTwoThousandLines) {
    // A fresh process: the count of appends is process-wide.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            write_log(numbered_lines(1, 2500));
            append_audit_log(kAuditInfo, "call 1", false);
            std::vector<std::string> lines = lines_of(read_file(log()));
            if (lines.size() != 2000 || lines.front() != "line 502" || lines.back() != "[1000] [INFO] call 1")
                exit_child(1);
            for (int call = 2; call <= 20; ++call) append_audit_log(kAuditInfo, "call " + std::to_string(call), false);
            if (lines_of(read_file(log())).size() != 2019) exit_child(2);
            append_audit_log(kAuditInfo, "call 21", false);
            lines = lines_of(read_file(log()));
            if (lines.size() != 2000 || lines.front() != "line 522" || lines.back() != "[1000] [INFO] call 21")
                exit_child(3);
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AuditLog, AppendsThatCannotWriteStillCountTowardTheTrim) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 2100 lines and 19 appends give 2119 as long as none of those calls trims. If the failed call
    // had not counted, call 2 would be the first and would cut the log at once.
    EXPECT_EXIT(
        {
            // The first call finds a directory where the log should be and writes nothing; the
            // trim that comes with it is the one of call 1 all the same, so call 21 trims next.
            fs::create_directories(log());
            append_audit_log(kAuditInfo, "call 1", false);
            fs::remove(log());
            write_log(numbered_lines(1, 2100));
            for (int call = 2; call <= 20; ++call) append_audit_log(kAuditInfo, "call", false);
            if (lines_of(read_file(log())).size() != 2119) exit_child(1);
            append_audit_log(kAuditInfo, "call", false);
            if (lines_of(read_file(log())).size() != 2000) exit_child(2);
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AuditLog, NeverWritesThroughALinkOrIntoANonRegularEntry) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    const fs::path target = root_ / "elsewhere.txt";
    // Longer than the 2000 lines a trim keeps, so a trim that followed the link would visibly
    // shorten this file.
    put_file(target, "untouched\n" + numbered_lines(1, 2500));
    fs::create_directories(user_data_path());
    fs::create_symlink(target, log());

    for (int i = 0; i < 3; ++i) append_audit_log(kAuditSecurity, "LOCKOUT TRIGGERED", true);
    trim_audit_log(log(), 10);
    EXPECT_TRUE(fs::is_symlink(log()));
    EXPECT_EQ(read_file(target), "untouched\n" + numbered_lines(1, 2500));

    // Removes the link itself and not its target, which frees the name for a directory.
    fs::remove(log());
    fs::create_directories(log());
    append_audit_log(kAuditWarn, kRollbackWarning, false);
    EXPECT_TRUE(fs::is_empty(log()));
}

TEST_F(AuditLog, LogAndItsDirectoryArePrivate) {
    append_audit_log(kAuditWarn, kRollbackWarning, false);
    EXPECT_TRUE(test::has_mode(user_data_path(), 0700));
    EXPECT_TRUE(test::has_mode(log(), 0600));

    // Permissions loosened from outside are tightened by the next append, not just set when the
    // file is created. The line count afterwards shows that the existing entry was kept.
    ASSERT_EQ(test::set_mode(log(), 0644), 0);
    append_audit_log(kAuditWarn, kRollbackWarning, false);
    EXPECT_TRUE(test::has_mode(log(), 0600));
    EXPECT_EQ(lines_of(read_file(log())).size(), 2u);
}

TEST_F(AuditLog, ConcurrentAppendsAndTrimsLoseNoLine) {
    // Enough lines that the trims of every twentieth append really rewrite the file while other
    // threads keep appending: a line written between a trim's read and its replace would be lost.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 150;
    // Starts just under the 2000 lines a trim keeps, so the log soon grows past them and the trims
    // have lines to drop.
    write_log(numbered_lines(1, 1990));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kPerThread; ++n)
                append_audit_log(kAuditInfo, "t" + std::to_string(t) + " n" + std::to_string(n), false);
        });
    for (std::thread& th : threads) th.join();

    // Fewer lines were appended than a trim keeps, so every trim keeps all of them: each thread's
    // lines must all be there, in the order it wrote them, and only the oldest lines are gone.
    std::map<int, std::vector<int>> kept;
    std::size_t total = 0;
    for (const std::string& line : lines_of(read_file(log()))) {
        ++total;
        int t = 0, n = 0;
        // A result of 2 picks out the lines written by the threads; the numbered lines from the
        // start match neither field and are just counted in total.
        if (std::sscanf(line.c_str(), "[1000] [INFO] t%d n%d", &t, &n) == 2) kept[t].push_back(n);
    }
    EXPECT_GE(total, kAuditLogKeepLines);
    // Without any trim there would be 1990 + 8 * 150 = 3190 lines, so a smaller total proves that
    // lines were dropped while threads were appending.
    EXPECT_LT(total, 1990u + kThreads * kPerThread);  // trims did rewrite the file
    std::vector<int> all(kPerThread);
    for (int n = 0; n < kPerThread; ++n) all[static_cast<std::size_t>(n)] = n;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // Indexing creates an empty list for a thread with no lines left, so such a loss shows as
        // a plain mismatch. Comparing whole lists catches missing, doubled and reordered lines
        // alike.
        EXPECT_EQ(kept[t], all);
    }
}

}  // namespace
}  // namespace tarnwick::core
