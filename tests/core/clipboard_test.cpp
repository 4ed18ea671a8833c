#include "clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/local_env.h"

namespace tarnwick::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program ignores SIGPIPE at start; the test process does the same so that a tool that
// exits without reading yields a write error here too.
const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// What one fake tool invocation does, keyed by "program args".
const char* const kCopyCommands[] = {"wl-copy --sensitive", "wl-copy", "xclip -selection clipboard -in",
                                     "xsel --clipboard --input"};
const char* const kReadCommands[] = {"wl-paste --no-newline", "xclip -selection clipboard -out",
                                     "xsel --clipboard --output"};
const char* const kClearCommands[] = {"wl-copy --clear", "xclip -selection clipboard /dev/null", "xsel -b -c"};

// A folder of fake clipboard tools sharing one file as "the clipboard". Each tool logs its command
// line; a test can override what any one command line does with a shell snippet.
class Clipboard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kSigpipeIgnored);
        dir_ = test::make_temp_dir("clipboard");
        fs::create_directories(dir_ / "bin");
        saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        if (const char* w = ::getenv("WAYLAND_DISPLAY")) saved_wayland_ = w;
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
        testing::reset();
    }
    void TearDown() override {
        testing::reset();
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (saved_wayland_)
            ::setenv("WAYLAND_DISPLAY", saved_wayland_->c_str(), 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");
        fs::remove_all(dir_);
    }

    // Installs the tools; `overrides` maps a command line to the snippet it runs instead.
    void install(std::initializer_list<const char*> programs,
                 const std::map<std::string, std::string>& overrides = {}) {
        for (const char* program : programs) {
            std::ostringstream s;
            s << "#!/bin/sh\n"
              << "command=\"${0##*/}\"; [ $# -gt 0 ] && command=\"$command $*\"\n"
              << "printf '%s\\n' \"$command\" >> '" << log_path().string() << "'\n"
              << "case \"$command\" in\n";
            for (const auto& [command, snippet] : overrides) s << "  '" << command << "') " << snippet << " ;;\n";
            for (const char* c : kCopyCommands) s << "  '" << c << "') /bin/cat > '" << store().string() << "' ;;\n";
            for (const char* c : kReadCommands) s << "  '" << c << "') /bin/cat '" << store().string() << "' ;;\n";
            for (const char* c : kClearCommands) s << "  '" << c << "') : > '" << store().string() << "' ;;\n";
            s << "  *) exit 2 ;;\nesac\n";
            const fs::path p = dir_ / "bin" / program;
            std::ofstream(p) << s.str();
            fs::permissions(p, fs::perms::owner_all);
        }
    }

    fs::path store() const { return dir_ / "clipboard"; }
    fs::path log_path() const { return dir_ / "log"; }
    std::string clipboard_text() const { return test::read_file(store()); }
    std::vector<std::string> take_log() {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(log_path());
        return lines;
    }

    fs::path dir_;
    std::string saved_path_;
    std::optional<std::string> saved_wayland_;
};

using Lines = std::vector<std::string>;

TEST_F(Clipboard, EachDesktopUsesItsToolsWithTheirCommandLines) {
    struct Case {
        const char* name;
        bool wayland;
        std::initializer_list<const char*> tools;
        Lines copy_log;
        Lines clear_log;
    };
    const Case cases[] = {
        {"wayland",
         true,
         {"wl-copy", "wl-paste", "xclip", "xsel"},
         {"wl-copy --sensitive"},
         {"wl-paste --no-newline", "wl-copy --clear", "xclip -selection clipboard /dev/null", "xsel -b -c"}},
        {"x11 with xclip",
         false,
         {"wl-copy", "wl-paste", "xclip", "xsel"},
         {"xclip -selection clipboard -in"},
         {"xclip -selection clipboard -out", "xclip -selection clipboard /dev/null", "xsel -b -c"}},
        {"x11 with only xsel",
         false,
         {"xsel"},
         {"xsel --clipboard --input"},
         {"xsel --clipboard --output", "xsel -b -c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "bin");
        fs::create_directories(dir_ / "bin");
        install(c.tools);
        if (c.wayland)
            ::setenv("WAYLAND_DISPLAY", "", 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");

        ASSERT_TRUE(copy_text("hunter2").has_value());
        EXPECT_EQ(take_log(), c.copy_log);
        EXPECT_EQ(clipboard_text(), "hunter2");

        const auto cleared = clear_if_unchanged();
        ASSERT_TRUE(cleared.has_value());
        EXPECT_TRUE(*cleared);
        EXPECT_EQ(take_log(), c.clear_log);
        EXPECT_EQ(clipboard_text(), "");
    }
}

TEST_F(Clipboard, WaylandCopyRetriesWithoutSensitiveFlag) {
    install({"wl-copy", "wl-paste"}, {{"wl-copy --sensitive", "exit 1"}});
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ASSERT_TRUE(copy_text("hunter2").has_value());
    EXPECT_EQ(take_log(), (Lines{"wl-copy --sensitive", "wl-copy"}));
    EXPECT_EQ(clipboard_text(), "hunter2");
}

TEST_F(Clipboard, SecondClearAfterOneCopyStartsNoTool) {
    install({"xclip"});
    ASSERT_TRUE(copy_text("hunter2").has_value());
    ASSERT_TRUE(clear_if_unchanged().value());
    take_log();
    EXPECT_FALSE(clear_if_unchanged().value());
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Clipboard, LeavesTextCopiedMeanwhileAlone) {
    install({"xclip", "xsel"});
    ASSERT_TRUE(copy_text("hunter2").has_value());
    test::put_file(store(), "someone else's text");
    take_log();
    EXPECT_FALSE(clear_if_unchanged().value());
    EXPECT_EQ(take_log(), (Lines{"xclip -selection clipboard -out"}));
    EXPECT_EQ(clipboard_text(), "someone else's text");
    // The markers are gone: restoring our text does not bring the clear back.
    test::put_file(store(), "hunter2");
    EXPECT_FALSE(clear_if_unchanged().value());
}

TEST_F(Clipboard, ReadBackWithOneAddedLineFeedStillMatches) {
    install({"xclip"}, {{"xclip -selection clipboard -out", "/bin/cat '" + store().string() + "'; echo"}});
    ASSERT_TRUE(copy_text("hunter2").has_value());
    EXPECT_TRUE(clear_if_unchanged().value());
    EXPECT_EQ(clipboard_text(), "");
}

TEST_F(Clipboard, ReadBackFailuresAndBlindClear) {
    struct Case {
        const char* name;
        std::initializer_list<const char*> tools;
        std::map<std::string, std::string> overrides;
        bool cleared;
    };
    const Case cases[] = {
        {"xclip fails, xsel fails",
         {"xclip", "xsel"},
         {{"xclip -selection clipboard -out", "exit 1"}, {"xsel --clipboard --output", "exit 1"}},
         false},
        {"xclip fails, no xsel reader", {"xclip"}, {{"xclip -selection clipboard -out", "exit 1"}}, false},
        // No reader answers at all: the clear runs without comparing.
        {"xclip reader hangs, no xsel", {"xclip"}, {{"xclip -selection clipboard -out", "exec /bin/sleep 5"}}, true},
        {"xclip reader hangs, xsel reads",
         {"xclip", "xsel"},
         {{"xclip -selection clipboard -out", "exec /bin/sleep 5"}},
         true},
        // Matching text, but every clear command fails: not reported as cleared.
        {"every clear fails",
         {"xclip", "xsel"},
         {{"xclip -selection clipboard /dev/null", "exit 1"}, {"xsel -b -c", "exit 1"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "bin");
        fs::create_directories(dir_ / "bin");
        install(c.tools, c.overrides);
        ASSERT_TRUE(copy_text("hunter2").has_value());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(clear_if_unchanged().value(), c.cleared);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        take_log();
    }
}

TEST_F(Clipboard, WithoutAnyToolCopyFailsWithTheInstallHint) {
    const auto r = copy_text("hunter2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClipboardError::NoLinuxUtility);
    EXPECT_EQ(user_text(r.error()),
              "No supported Linux clipboard utility found (install wl-clipboard, xclip, or xsel)");
    EXPECT_FALSE(clear_if_unchanged().value());
}

TEST_F(Clipboard, ToolsInEmptyOrRelativePathEntriesAreNeverRun) {
    install({"xclip", "xsel"});
    const fs::path saved_cwd = fs::current_path();
    fs::current_path(dir_ / "bin");
    ::setenv("PATH", ":.:bin", 1);
    const auto r = copy_text("hunter2");
    fs::current_path(saved_cwd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClipboardError::NoLinuxUtility);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Clipboard, HangingAndEarlyExitingToolsAreBounded) {
    const std::string big(1 << 20, 'x');
    const std::string cat_to_store = "/bin/cat > '" + store().string() + "'";
    struct Case {
        const char* name;
        std::map<std::string, std::string> overrides;
        Lines log;
    };
    const Case cases[] = {
        // Stays alive after reading, as a selection owner does: counts as copied.
        {"copy tool keeps running",
         {{"xclip -selection clipboard -in", cat_to_store + "; exec /bin/sleep 5"}},
         {"xclip -selection clipboard -in"}},
        // Exits without reading: the write breaks and the next tool is tried.
        {"copy tool exits early",
         {{"xclip -selection clipboard -in", "exit 0"}},
         {"xclip -selection clipboard -in", "xsel --clipboard --input"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "bin");
        fs::create_directories(dir_ / "bin");
        install({"xclip", "xsel"}, c.overrides);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(copy_text(big).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(take_log(), c.log);
        EXPECT_EQ(clipboard_text().size(), big.size());
    }

    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    install({"xclip"}, {{"xclip -selection clipboard /dev/null", "exec /bin/sleep 5"}});
    ASSERT_TRUE(copy_text("hunter2").has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(clear_if_unchanged().value()) << "a clear tool still running counts as started";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    install({"xsel"}, {{"xsel --clipboard --output", "exec /bin/sleep 5"}});
    const auto read_started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_with_helper("xsel", Lines{"--clipboard", "--output"}).kind, ClipboardRead::Kind::Unavailable);
    EXPECT_LT(std::chrono::steady_clock::now() - read_started, 2s);
}

TEST_F(Clipboard, HelpersReportTheToolsOutcome) {
    install({"xclip"}, {{"xclip -selection clipboard -out", "printf 'partial'; exit 3"},
                        {"xclip -selection clipboard -in", "/bin/cat > /dev/null; exit 1"}});
    EXPECT_FALSE(run_copy_helper("xclip", Lines{"-selection", "clipboard", "-in"}, "hunter2"));
    EXPECT_EQ(read_with_helper("xclip", Lines{"-selection", "clipboard", "-out"}).kind, ClipboardRead::Kind::Failed);
    EXPECT_EQ(read_with_helper("missing", Lines{}).kind, ClipboardRead::Kind::Unavailable);
    EXPECT_FALSE(run_clear_helper("missing", Lines{}));
    EXPECT_TRUE(run_clear_helper("xclip", Lines{"-selection", "clipboard", "/dev/null"}));
    EXPECT_FALSE(run_clear_helper("xclip", Lines{"--unknown"}));
}

TEST_F(Clipboard, ReadBackStopsOneByteAfterTheComparedLength) {
    install({"xclip"});
    test::put_file(store(), std::string(70000, 'z'));
    const auto read = read_with_helper("xclip", Lines{"-selection", "clipboard", "-out"});
    ASSERT_EQ(read.kind, ClipboardRead::Kind::Content);
    EXPECT_EQ(read.bytes.size(), kCompareLimit + 1);
}

TEST_F(Clipboard, LongTextIsRecognisedByItsFirst64KiB) {
    std::string a(kCompareLimit, 'a');
    std::string b = a;
    a += "tail one";
    b += "another tail";
    const auto span = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    EXPECT_EQ(content_digest(span(a)), content_digest(span(b)));
    std::string c = a;
    c[kCompareLimit - 1] = 'b';
    EXPECT_NE(content_digest(span(a)), content_digest(span(c)));

    install({"xclip"});
    ASSERT_TRUE(copy_text(a).has_value());
    EXPECT_TRUE(clear_if_unchanged().value());
}

TEST_F(Clipboard, ToolsGetDefaultSigpipeAndNoInheritedDescriptors) {
    const fs::path report = dir_ / "report";
    install({"xclip"}, {{"xclip -selection clipboard -in",
                         "/bin/cat > /dev/null; /bin/grep SigIgn /proc/$$/status > '" + report.string() +
                             "'; /bin/ls /proc/$$/fd >> '" + report.string() + "'"}});
    // A descriptor opened without close-on-exec, as a careless library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 57), 57);
    ASSERT_TRUE(run_copy_helper("xclip", Lines{"-selection", "clipboard", "-in"}, "hunter2"));
    ::close(57);
    ::close(leaked);

    std::ifstream in(report);
    std::string sigign_line;
    std::getline(in, sigign_line);
    ASSERT_TRUE(sigign_line.starts_with("SigIgn:")) << sigign_line;
    const unsigned long long ignored = std::stoull(sigign_line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    for (std::string fd; std::getline(in, fd);) {
        EXPECT_NE(fd, "57");
        EXPECT_NE(fd, std::to_string(leaked));
    }
}

}  // namespace
}  // namespace tarnwick::clipboard
