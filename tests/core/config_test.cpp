#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/local_env.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

constexpr AppConfig kDefaults{120, 30, false, true};

constexpr std::string_view kDefaultText =
    "{\n"
    "  \"inactivity_timeout_secs\": 120,\n"
    "  \"clipboard_timeout_secs\": 30,\n"
    "  \"hide_portable_warning\": false,\n"
    "  \"prevent_screen_capture\": true\n"
    "}";

class Config : public test::LocalEnvTest {
  protected:
    fs::path file() const { return user_config_path() / "config.json"; }
    void write_config(std::string_view text) {
        fs::create_directories(user_config_path());
        put_file(file(), text);
    }
};

TEST_F(Config, LoadReadsKnownKeysClampsTimesAndFallsBackToDefaultsOnAnyFault) {
    struct Case {
        const char* name;
        std::string text;
        AppConfig expected;
    };
    const std::vector<Case> cases = {
        {"all four keys",
         R"({"inactivity_timeout_secs": 600, "clipboard_timeout_secs": 45,
                              "hide_portable_warning": true, "prevent_screen_capture": false})",
         {600, 45, true, false}},
        {"only the clipboard, below its bound", R"({"clipboard_timeout_secs": 1})", {120, 5, false, true}},
        {"above the bound, unknown key",
         R"({"inactivity_timeout_secs": 999999, "extra": "x"})",
         {3600, 30, false, true}},
        {"lower bounds kept", R"({"inactivity_timeout_secs": 10, "clipboard_timeout_secs": 5})", {10, 5, false, true}},
        {"upper bounds kept",
         R"({"inactivity_timeout_secs": 3600, "clipboard_timeout_secs": 300})",
         {3600, 300, false, true}},
        {"just outside the bounds",
         R"({"inactivity_timeout_secs": 9, "clipboard_timeout_secs": 301})",
         {10, 300, false, true}},
        {"zero", R"({"inactivity_timeout_secs": 0, "clipboard_timeout_secs": 0})", {10, 5, false, true}},
        {"largest u64", R"({"inactivity_timeout_secs": 18446744073709551615})", {3600, 30, false, true}},
        {"unknown keys of any type", R"({"theme": [1, {"a": null}], "version": -3})", kDefaults},
        {"empty object", "{}", kDefaults},
        {"surrounding white space", " \n{\"hide_portable_warning\": true}\n\n", {120, 30, true, true}},
        // Everything below makes the whole file unreadable, the valid keys in it included.
        {"a string", R"({"inactivity_timeout_secs": "60", "hide_portable_warning": true})", kDefaults},
        {"a negative number", R"({"inactivity_timeout_secs": -5, "hide_portable_warning": true})", kDefaults},
        {"a fraction", R"({"clipboard_timeout_secs": 60.5, "hide_portable_warning": true})", kDefaults},
        {"a float with a zero fraction", R"({"clipboard_timeout_secs": 60.0, "hide_portable_warning": true})",
         kDefaults},
        {"an exponent", R"({"clipboard_timeout_secs": 1e2, "hide_portable_warning": true})", kDefaults},
        {"beyond 64 bits", R"({"inactivity_timeout_secs": 18446744073709551616, "hide_portable_warning": true})",
         kDefaults},
        {"null", R"({"inactivity_timeout_secs": null, "hide_portable_warning": true})", kDefaults},
        {"a number for a flag", R"({"hide_portable_warning": 1})", kDefaults},
        {"a string for a flag", R"({"prevent_screen_capture": "false", "inactivity_timeout_secs": 600})", kDefaults},
        {"a known key twice", R"({"inactivity_timeout_secs": 600, "inactivity_timeout_secs": 600})", kDefaults},
        {"an array", "[600, 45, true, false]", kDefaults},
        {"a bare number", "600", kDefaults},
        {"not JSON", "inactivity_timeout_secs = 600", kDefaults},
        {"empty file", "", kDefaults},
        {"trailing characters", R"({"hide_portable_warning": true} x)", kDefaults},
        {"byte order mark", "\xEF\xBB\xBF{\"hide_portable_warning\": true}", kDefaults},
        {"invalid UTF-8", "{\"hide_portable_warning\": true, \"x\": \"\xff\"}", kDefaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.text);
        EXPECT_EQ(load_config(), c.expected);
        // Reading never writes.
        EXPECT_EQ(read_file(file()), c.text);
    }
}

TEST_F(Config, LoadOfAMissingOrUnreadableFileGivesDefaultsAndCreatesNothing) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    EXPECT_EQ(load_config(), kDefaults);
    EXPECT_FALSE(fs::exists(user_config_path()));

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const fs::path target = root_ / "target.json";
    put_file(target, R"({"hide_portable_warning": true})");
    const std::vector<Case> cases = {
        {"a directory", [&] { fs::create_directories(file()); }},
        {"a dangling link", [&] { fs::create_symlink(root_ / "nowhere", file()); }},
        {"a FIFO", [&] { ASSERT_EQ(test::make_fifo(file()), 0) << std::strerror(errno); }},
    };
    for (const Case& c : cases) {
        // Windows has no FIFOs.
        if (std::string_view(c.name) == "a FIFO" && test::kWindows) continue;
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(user_config_path(), ec);
        fs::create_directories(user_config_path());
        c.make();
        EXPECT_EQ(load_config(), kDefaults);
    }

    // A link to a readable file is read through.
    std::error_code ec;
    fs::remove_all(user_config_path(), ec);
    fs::create_directories(user_config_path());
    fs::create_symlink(target, file());
    EXPECT_EQ(load_config(), (AppConfig{120, 30, true, true}));
}

TEST_F(Config, ClampChangesTheValueInPlaceAndReturnsIt) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        AppConfig in;
        AppConfig out;
    };
    const std::vector<Case> cases = {
        {{0, 0, true, false}, {10, 5, true, false}},
        {{9, 4, false, true}, {10, 5, false, true}},
        {{10, 5, false, true}, {10, 5, false, true}},
        {{3600, 300, true, true}, {3600, 300, true, true}},
        {{3601, 301, false, false}, {3600, 300, false, false}},
        {{kMax, kMax, false, true}, {3600, 300, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.in.inactivity_timeout_secs << "/" << c.in.clipboard_timeout_secs);
        AppConfig value = c.in;
        const AppConfig copy = clamp_config(value);
        EXPECT_EQ(value, c.out);
        EXPECT_EQ(copy, c.out);
    }
}

TEST_F(Config, SaveWritesTheExactTextPrivatelyAndLoadsBack) {
    struct Case {
        const char* name;
        AppConfig config;
        std::string text;
        AppConfig loaded;
    };
    const std::vector<Case> cases = {
        {"defaults", kDefaults, std::string(kDefaultText), kDefaults},
        {"clamped",
         {5, 1000, true, false},
         "{\n"
         "  \"inactivity_timeout_secs\": 10,\n"
         "  \"clipboard_timeout_secs\": 300,\n"
         "  \"hide_portable_warning\": true,\n"
         "  \"prevent_screen_capture\": false\n"
         "}",
         {10, 300, true, false}},
        {"in bounds",
         {3600, 5, false, true},
         "{\n"
         "  \"inactivity_timeout_secs\": 3600,\n"
         "  \"clipboard_timeout_secs\": 5,\n"
         "  \"hide_portable_warning\": false,\n"
         "  \"prevent_screen_capture\": true\n"
         "}",
         {3600, 5, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(user_config_path(), ec);
        const AppConfig before = c.config;
        ASSERT_TRUE(save_config(c.config).has_value());
        EXPECT_EQ(c.config, before);  // the caller's value is not clamped
        EXPECT_EQ(read_file(file()), c.text);
        EXPECT_TRUE(test::has_mode(file(), 0600));
        EXPECT_TRUE(test::has_mode(user_config_path(), 0700));
        EXPECT_EQ(load_config(), c.loaded);
    }
}

TEST_F(Config, SaveReplacesAnExistingFile) {
    write_config(R"({"inactivity_timeout_secs": 600, "theme": "dark"})");
    test::set_mode(file(), 0644);
    ASSERT_TRUE(save_config(kDefaults).has_value());
    EXPECT_EQ(read_file(file()), kDefaultText);
    EXPECT_TRUE(test::has_mode(file(), 0600));
    // Only the file itself remains: no temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(user_config_path()), fs::directory_iterator()), 1);
}

TEST_F(Config, SaveReportsTheSystemErrorWhenTheDirectoryCannotBeMade) {
    put_file(root_ / "plain", "x");
    env_.set("XDG_CONFIG_HOME", (root_ / "plain" / "sub").string());
    test::point_user_dirs_at(root_ / "plain" / "sub");  // where Windows has the folder instead
    const auto saved = save_config(kDefaults);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), std::string(std::strerror(ENOTDIR)) + " (os error 20)");
}

TEST_F(Config, SaveOnAReadOnlyLocationReportsTheErrorAndKeepsTheOldFile) {
    const fs::path stick = root_ / "stick";
    fs::create_directories(stick);
    const std::string old_text = R"({"inactivity_timeout_secs": 600})";
    env_.set(core::kPortableDirEnv, stick.string());
    const int rc = test::run_with_read_only_dir(
        root_, stick,
        [&] {
            put_file(stick / "local_vault.enc", "{}");
            put_file(stick / "config.json", old_text);
        },
        [&](test::ReadOnlyBy how) {
            if (config_path() != stick / "config.json") return 1;
            const auto saved = save_config(AppConfig{60, 60, true, true});
            if (saved.has_value()) return 2;
            const int errnum = how == test::ReadOnlyBy::Mount ? EROFS : EACCES;
            if (saved.error() != std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")")
                return 3;
            if (read_file(stick / "config.json") != old_text) return 4;
            return load_config() == AppConfig{600, 30, false, true} ? 0 : 5;
        });
    if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: wrong path, 2: saved, 3: wrong error text, 4: old file changed, 5: old file unreadable";
}

}  // namespace
}  // namespace tarnwick::core
