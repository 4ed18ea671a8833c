/*
 * Checks which addresses may reach the system's browser and in what form. A table drives the
 * normalizer, and its results are then fed to open_url with a recording launcher in place of the
 * real one. The last test runs the real launcher against a script standing in for xdg-open, to see
 * how the program is found and what arguments it gets.
 */
#include "browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/local_env.h"

namespace tarnwick::browser {
namespace {

struct NormalizeCase {
    const char* text;
    const char* expected;  // nullptr: refused
};

// White space around the text is trimmed, including the ideographic space \xe3\x80\x80, but
// control characters inside are refused. A backslash counts as a slash: in "a.example\@b.example"
// it ends the host, so the "@" falls into the path and is not taken for user information.
const NormalizeCase kNormalizeCases[] = {
    {"example.com", "https://example.com/"},
    {"  example.com/login\xe3\x80\x80", "https://example.com/login"},
    {"HTTPS://EXAMPLE.COM/Path", "https://example.com/Path"},
    {"HTTPS://EXAMPLE.COM/a b", nullptr},
    {"http://example.com:8080/x?q=1#top", "http://example.com:8080/x?q=1#top"},
    {"https://example.com:443/", "https://example.com/"},
    {"https://example.com/\xc3\xa4", "https://example.com/%C3%A4"},
    {"ftp://example.com/file", nullptr},
    {"file:///etc/passwd", nullptr},
    {"javascript:alert(1)", nullptr},
    {"mailto:someone@example.com", nullptr},
    {"//example.com", nullptr},
    {"https://user@example.com/", nullptr},
    {"https://user:pw@example.com/", nullptr},
    {"https://:pw@example.com/", nullptr},
    {"https://a.example\\@b.example/", "https://a.example/@b.example/"},
    {"https://", nullptr},
    {"", nullptr},
    {"   ", nullptr},
    {"https://exam\tple.com/", nullptr},
    {"https://example.com/a\nb", nullptr},
    {"https://example.com/\xc2\x85x", nullptr},
    {"https://example.com/\x7f", nullptr},
    {"https://example.com/\xff", nullptr},
    // Overlong forms and surrogates are not UTF-8, whatever they would decode to.
    {"https://example.com/\xc0\xaf", nullptr},
    {"https://example.com/\xe0\x80\xaf", nullptr},
    {"https://example.com/\xed\xa0\x80", nullptr},
};

TEST(Browser, NormalizesEntryUrls) {
    for (const auto& c : kNormalizeCases) {
        SCOPED_TRACE(c.text);
        const auto got = normalize_entry_url(c.text);
        if (c.expected == nullptr) {
            // The value is read just when the expectation fails, and then there is one.
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.expected);
        }
    }
}

class BrowserOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::set_launcher([this](const std::vector<std::string>& argv) { launched.push_back(argv); });
    }
    // The launcher captures this fixture, so it must be taken out before the fixture is destroyed.
    void TearDown() override { testing::set_launcher({}); }
    std::vector<std::vector<std::string>> launched;
};

TEST_F(BrowserOpen, HandsTheAddressToXdgOpenAsOneArgument) {
    open_url("https://accounts.example/auth?a=1&b=2");
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", "https://accounts.example/auth?a=1&b=2"}));
}

TEST_F(BrowserOpen, OnlyHttpAndHttpsReachTheLauncher) {
    // These go to open_url without being normalized, which shows that it checks the scheme itself.
    // "--help" would otherwise be read as an option by the launched program.
    const char* direct[] = {"file:///etc/passwd", "javascript:alert(1)", "--help", "",
                            "ftp://example.com/", "example.com"};
    for (const char* address : direct) open_url(address);
    for (const auto& c : kNormalizeCases) {
        if (const auto normalized = normalize_entry_url(c.text)) open_url(*normalized);
    }
    // Without this the loop would pass with nothing launched.
    ASSERT_FALSE(launched.empty());
    for (const auto& argv : launched) {
        SCOPED_TRACE(argv[1]);
        ASSERT_EQ(argv.size(), 2u);
        EXPECT_TRUE(argv[1].starts_with("https://") || argv[1].starts_with("http://"));
    }
}

// The real launcher, with a fake xdg-open that records its arguments.
TEST(Browser, StartsXdgOpenFromAbsolutePathEntriesOnly) {
    if (test::kWindows) GTEST_SKIP() << "Windows hands the address to the shell, not to xdg-open";
    namespace fs = std::filesystem;
    const fs::path dir = test::make_temp_dir("browser");
    fs::create_directories(dir / "bin");
    const fs::path log = dir / "args";
    {
        // The inner block closes the file before it is run, so the script is written out in full.
        // It logs one argument per line, and a split address would show as several lines.
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    const fs::path saved_cwd = fs::current_path();

    // A relative entry would find the fake through the working folder: it must not be used.
    fs::current_path(dir);
    // The empty entries in "bin::" also mean the working folder by convention, so they are covered
    // along with the relative one.
    test::set_env("PATH", "bin::");
    open_url("https://example.com/relative");
    test::set_env("PATH", (dir / "bin").string());
    // A shell would expand $(id) and break the command at "&"; the log must show both unchanged.
    open_url("https://example.com/x?a=1&b=$(id)");

    // The script runs on its own, so the test waits up to 200 * 10 ms for its log, then a little
    // longer for the write to finish and for an unwanted second launch to show.
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Leaves the temporary folder before it is deleted below.
    fs::current_path(saved_cwd);
    test::set_env("PATH", saved_path);
    EXPECT_EQ(test::read_file(log), "https://example.com/x?a=1&b=$(id)\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::browser
