/*
 * Checks how the program decides where its data lives and whether a run counts as portable. On the
 * non-Windows path, a vault in the directory named by the environment is preferred, then one
 * beside the executable, and otherwise the per-user folders are used; an explicit override makes a
 * run portable without a vault. The tests build small directory trees under the fixture's root,
 * steer the environment and the pretended executable path, and compare the resulting paths. Later
 * tests probe whether the vault's location can be written without leaving traces. The last group
 * covers the choice made at startup, which can also follow from the executable's name. Windows
 * takes its own branches, since it ignores the environment variables.
 */
#include "drive/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/audit_log.h"
#include "core/config.h"
#include "core/portable.h"
#include "support/local_env.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;
using test::put_file;

// Tests in this fixture start with root_ / "bin" as the executable's directory and no vault in it,
// so a run is not portable until a test adds something.
class Paths : public test::LocalEnvTest {
  protected:
    // A directory under the fixture's root, holding a vault file when asked.
    fs::path make_dir(const std::string& name, bool with_vault) {
        fs::path dir = root_ / name;
        // Also succeeds when the directory already exists, and creates missing parents, so a test
        // may ask for "bin" without caring who made it first.
        fs::create_directories(dir);
        if (with_vault) put_file(dir / kLocalVaultFile, "{}");
        return dir;
    }
};

TEST_F(Paths, PerUserDirectoriesFollowAbsoluteXdgHomesOnly) {
    if (test::kWindows)
        GTEST_SKIP() << "Windows reads no XDG variable: the roaming application data holds both folders";
    const fs::path home = root_ / "home";
    struct Case {
        const char* name;
        // Unset and empty are separate inputs: std::nullopt removes the variable, while "" sets it
        // to nothing. Both must give the defaults under the home directory.
        std::optional<std::string> xdg;  // applied to both XDG variables; none: unset
        fs::path data;
        fs::path config;
    };
    // An absolute value gets "tarnwick" appended, so root_/x serves as the base of both folders
    // and the two coincide. "rel/dir" is not resolved against the working directory; it counts as
    // absent, and the folders split again into .local/share and .config.
    const std::vector<Case> cases = {
        {"absolute", (root_ / "x").string(), root_ / "x" / "tarnwick", root_ / "x" / "tarnwick" / "config.json"},
        {"relative", "rel/dir", home / ".local/share/tarnwick", home / ".config/tarnwick/config.json"},
        {"empty", "", home / ".local/share/tarnwick", home / ".config/tarnwick/config.json"},
        {"unset", std::nullopt, home / ".local/share/tarnwick", home / ".config/tarnwick/config.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvScope env;
        for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            // Both variables are either set or removed in every case, so no result depends on what
            // the surrounding environment happened to hold.
            if (c.xdg)
                env.set(var, *c.xdg);
            else
                env.unset(var);
        }
        EXPECT_EQ(data_dir(), c.data);
        EXPECT_EQ(core::config_path(), c.config);
        // An XDG directory moves the per-user folders but does not make the run portable.
        EXPECT_FALSE(is_portable_mode());
    }
}

TEST_F(Paths, EveryFileLiesInTheDataDirectoryUnderItsOwnName) {
    const fs::path d = user_data_path();
    // Fatal on mismatch, because the file paths below are built on this directory and would only
    // repeat the same failure.
    ASSERT_EQ(data_dir(), d);
    EXPECT_EQ(local_vault_path(), d / "local_vault.enc");
    EXPECT_EQ(token_cache_path(), d / "tokencache.enc");
    EXPECT_EQ(local_state_path(), d / "local_state.enc");
    // The suffix is added after the vault's full name, so ".enc" stays in the middle rather than
    // being replaced.
    EXPECT_EQ(pending_remote_path(), d / "local_vault.enc.pending_remote");
    EXPECT_EQ(core::audit_log_path(), d / "tarnwick.log");
    // The config file is the exception: outside portable mode it belongs to the config folder, not
    // the data folder.
    EXPECT_EQ(core::config_path(), user_config_path() / "config.json");
    // Nothing is created by asking.
    EXPECT_FALSE(fs::exists(d));
    EXPECT_FALSE(fs::exists(user_config_path()));
}

TEST_F(Paths, PortableDirectoryFromTheEnvironment) {
    if (test::kWindows) {
        // Windows consults no portable-directory variable: a vault it names changes nothing.
        const fs::path stick = make_dir("stick", true);
        env_.set(kPortableDirEnv, stick.string());
        EXPECT_EQ(portable_data_dir(), std::nullopt);
        // The directory beside the executable is reported although it holds no vault. It is a
        // candidate place, whereas portable_data_dir() answers only when a vault is found.
        EXPECT_EQ(portable_dir_beside_executable(), root_ / "bin");
        EXPECT_FALSE(is_portable_mode());
        EXPECT_EQ(data_dir(), user_data_path());
        return;
    }
    const fs::path with_vault = make_dir("stick", true);
    const fs::path without_vault = make_dir("empty-stick", false);
    const fs::path vault_is_dir = make_dir("odd-stick", false);
    // A directory bearing the vault's name, to show that the search asks whether the entry exists
    // and not whether it is a regular file.
    fs::create_directory(vault_is_dir / kLocalVaultFile);
    const fs::path link = root_ / "stick-link";
    // The matching case expects the link's own path back, so the result must not be resolved to
    // the directory it points to.
    fs::create_directory_symlink(with_vault, link);
    put_file(root_ / "a-file", "x");
    // The byte 0xff never occurs in valid UTF-8. The directory exists and holds a vault, so its
    // encoding is the one reason left for refusing it.
    const fs::path not_utf8 = make_dir("stick\xff", true);
    // The executable's directory holds a vault too, so a refused variable visibly falls back to it.
    const fs::path beside_exe = make_dir("bin", true);

    // portable_data needs a vault, beside needs just a usable directory. They part in the "no
    // vault" case: the variable's directory is still the place for a new portable vault, while the
    // data found comes from beside the executable.
    struct Case {
        const char* name;
        std::string value;
        std::optional<std::string> flatpak;
        std::optional<fs::path> portable_data;
        std::optional<fs::path> beside;
        bool allowed;
    };
    // The value is trimmed of Unicode white space too, such as U+00A0 and U+3000, before it is
    // judged. It must then be valid UTF-8 and an absolute path to an existing directory, or it is
    // ignored. Under Flatpak the variable is ignored altogether and portable mode is not offered,
    // even though a vault beside the executable is still used.
    const std::vector<Case> cases = {
        {"spaces trimmed", "  " + with_vault.string() + "  ", std::nullopt, with_vault, with_vault, true},
        {"unicode spaces trimmed", "\u00a0\t" + with_vault.string() + "\u3000\n", std::nullopt, with_vault, with_vault,
         true},
        {"link to a directory", link.string(), std::nullopt, link, link, true},
        {"vault entry of any kind", vault_is_dir.string(), std::nullopt, vault_is_dir, vault_is_dir, true},
        {"no vault", without_vault.string(), std::nullopt, beside_exe, without_vault, true},
        {"relative", "stick", std::nullopt, beside_exe, beside_exe, true},
        {"a file", (root_ / "a-file").string(), std::nullopt, beside_exe, beside_exe, true},
        {"missing", (root_ / "nowhere").string(), std::nullopt, beside_exe, beside_exe, true},
        {"blank", "   ", std::nullopt, beside_exe, beside_exe, true},
        {"not UTF-8", not_utf8.string(), std::nullopt, beside_exe, beside_exe, true},
        {"flatpak, empty id", with_vault.string(), "", beside_exe, beside_exe, false},
        {"flatpak", with_vault.string(), "org.example.Tarnwick", beside_exe, beside_exe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvScope env;
        env.set(kPortableDirEnv, c.value);
        // The presence of the variable marks a Flatpak, not its content: the case with an empty id
        // expects the same as the one with a real id.
        if (c.flatpak) env.set(kFlatpakIdEnv, *c.flatpak);
        EXPECT_EQ(portable_data_dir(), c.portable_data);
        EXPECT_EQ(portable_dir_beside_executable(), c.beside);
        EXPECT_EQ(core::portable_mode_allowed(), c.allowed);
        // Every case finds some vault, so the run is portable and both directories follow it.
        EXPECT_TRUE(is_portable_mode());
        // Dereferencing is valid because each case above fills portable_data; a new case with
        // std::nullopt there would need its own branch.
        EXPECT_EQ(data_dir(), *c.portable_data);
        EXPECT_EQ(core::config_path(), *c.portable_data / "config.json");
        EXPECT_EQ(core::audit_log_path(), *c.portable_data / "tarnwick.log");
    }
}

TEST_F(Paths, NoPortableDirectoryWithoutAVaultOrAnExecutable) {
    make_dir("stick", false);
    // The named directory exists but has no vault, and neither does the executable's, so both
    // candidates fail and the per-user folder remains.
    env_.set(kPortableDirEnv, (root_ / "stick").string());
    EXPECT_EQ(portable_data_dir(), std::nullopt);
    EXPECT_FALSE(is_portable_mode());
    EXPECT_EQ(data_dir(), user_data_path());

    // An empty path stands for an executable that cannot be determined; the lookup then reports
    // std::nullopt rather than an empty path.
    testing::set_executable_path(fs::path());
    // Must go as well: a directory named by the variable would be returned as the place beside the
    // executable even without a vault, hiding the effect of the unknown executable.
    env_.unset(kPortableDirEnv);
    EXPECT_EQ(running_executable_path(), std::nullopt);
    EXPECT_EQ(portable_data_dir(), std::nullopt);
    EXPECT_EQ(portable_dir_beside_executable(), std::nullopt);
    // On Windows package identity alone decides, and this run has none.
    EXPECT_EQ(core::portable_mode_allowed(), test::kWindows);
    EXPECT_EQ(data_dir(), user_data_path());
}

// The home is the directory a user sees the program in: the executable's parent or, for a macOS
// bundle, the folder that contains the bundle.
TEST_F(Paths, ExecutableHomeDirectory) {
    struct Case {
        fs::path exe;
        std::optional<fs::path> home;
    };
    // For /opt/x/Example.app/Contents/MacOS/example the walk goes up past MacOS, Contents and
    // Example.app to /opt/x. The .app extension matches in either case, but Contents and MacOS
    // must be spelt exactly, and a folder called just ".app" has no name before the extension and
    // is no bundle. A bare "example" has no parent and "/" no file name, so both yield nothing.
    const std::vector<Case> cases = {
        {"/opt/x/Example.app/Contents/MacOS/example", fs::path("/opt/x")},
        {"/opt/x/Example.APP/Contents/MacOS/example", fs::path("/opt/x")},
        {"/opt/x/bin/example", fs::path("/opt/x/bin")},
        {"/opt/x/Example.app/Contents/Resources/example", fs::path("/opt/x/Example.app/Contents/Resources")},
        {"/opt/x/Example/Contents/MacOS/example", fs::path("/opt/x/Example/Contents/MacOS")},
        {"/opt/x/.app/Contents/MacOS/example", fs::path("/opt/x/.app/Contents/MacOS")},
        {"/opt/x/Example.app/contents/MacOS/example", fs::path("/opt/x/Example.app/contents/MacOS")},
        {"/opt/x/Example.app/Contents/macos/example", fs::path("/opt/x/Example.app/Contents/macos")},
        {"/example", fs::path("/")},
        {"example", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(executable_home_dir(c.exe), c.home);
    }
}

TEST_F(Paths, PortableDirectoryFromTheExecutablePrefersItsHome) {
    const fs::path bundle_home = root_ / "media";
    const fs::path macos = bundle_home / "Tarnwick.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    const fs::path exe = macos / "tarnwick";

    // The vaults are added one at a time, the less preferred place first. With none there is no
    // result, then the directory inside the bundle serves, and once the bundle's home has a vault
    // too, it wins.
    EXPECT_EQ(portable_dir_from_executable(exe), std::nullopt);
    put_file(macos / kLocalVaultFile, "{}");
    EXPECT_EQ(portable_dir_from_executable(exe), macos);
    put_file(bundle_home / kLocalVaultFile, "{}");
    EXPECT_EQ(portable_dir_from_executable(exe), bundle_home);
}

TEST_F(Paths, VaultBesideTheExecutableMakesTheRunPortable) {
    // Asked before and after the vault appears, in the same process, so the answer has to come
    // from the disk at each call and not from an earlier result.
    EXPECT_FALSE(is_portable_mode());
    put_file(root_ / "bin" / kLocalVaultFile, "{}");
    EXPECT_EQ(portable_data_dir(), root_ / "bin");
    EXPECT_TRUE(is_portable_mode());
    // The core and drive versions of the question must agree, since the config path and the vault
    // path are asked for through different namespaces.
    EXPECT_TRUE(core::is_portable_mode());
    EXPECT_EQ(data_dir(), root_ / "bin");
    EXPECT_EQ(local_vault_path(), root_ / "bin" / "local_vault.enc");
    EXPECT_EQ(core::config_path(), root_ / "bin" / "config.json");
}

TEST_F(Paths, PortableModeIsNotOfferedFromSystemBinaryDirectories) {
    struct Case {
        const char* exe;
        bool allowed;
    };
    // The executable's parent directory is compared as a whole, not as a prefix: /usr/local/bin is
    // refused, but /usr/local/bin/extra is accepted. Likewise /app/bin is refused while /app is
    // not.
    const std::vector<Case> cases = {
        {"/usr/bin/tarnwick", false},
        {"/usr/local/bin/tarnwick", false},
        {"/bin/tarnwick", false},
        {"/app/bin/tarnwick", false},
        {"/home/u/.local/bin/tarnwick", false},
        {"/usr/local/bin/extra/tarnwick", true},
        {"/opt/app/tarnwick", true},
        {"/app/tarnwick", true},
        {"/usr/bin/../bin/tarnwick", true},  // compared as given, never normalised
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        testing::set_executable_path(c.exe);
        // On Windows package identity alone decides, wherever the program lies.
        EXPECT_EQ(core::portable_mode_allowed(), c.allowed || test::kWindows);
    }
    if (test::kWindows) return;

    // A portable directory named in the environment is offered wherever the program lies.
    testing::set_executable_path("/usr/bin/tarnwick");
    // The executable still lies in /usr/bin, which was refused above, so the variable alone turns
    // the answer round.
    env_.set(kPortableDirEnv, "/usr/bin");
    EXPECT_TRUE(core::portable_mode_allowed());
}

TEST_F(Paths, OverrideSwitchesPortableModeOnAndClearingSwitchesItOff) {
    // A fresh process: the override and the portable flag are process-wide.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the first step that failed, 1 to 8, and 0 means all passed. The order
    // matters: the vault beside the executable is written last, since an earlier one would keep
    // the run portable after the override is cleared and trigger code 6.
    EXPECT_EXIT(
        {
            const fs::path stick = make_dir("stick", false);
            if (data_dir_override().has_value() || is_portable_mode()) exit_child(1);
            set_data_dir_override(stick);
            if (data_dir_override() != stick) exit_child(2);
            if (data_dir() != stick || core::config_path() != stick / "config.json") exit_child(3);
            if (core::audit_log_path() != stick / "tarnwick.log" || local_vault_path() != stick / kLocalVaultFile)
                exit_child(4);
            // Portable although no vault is there yet: the flag records the choice.
            if (!is_portable_mode() || !core::is_portable_mode()) exit_child(5);

            clear_data_dir_override();
            if (data_dir_override().has_value() || is_portable_mode()) exit_child(6);
            if (data_dir() != user_data_path() || core::config_path() != user_config_path() / "config.json")
                exit_child(7);

            // Without an override, a vault beside the executable still makes the run portable.
            put_file(root_ / "bin" / kLocalVaultFile, "{}");
            if (!is_portable_mode() || data_dir() != root_ / "bin") exit_child(8);
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Write test ----------------------------------------------------------------------------

TEST_F(Paths, WriteTestCreatesAMissingDataDirectoryAndLeavesItEmpty) {
    // Guards the point of the test: if the folder existed already, the checks below would say
    // nothing about how it is created.
    ASSERT_FALSE(fs::exists(user_data_path()));
    EXPECT_TRUE(vault_location_writable());
    // Owner-only access, because the folder created by the probe goes on to be the real data
    // directory.
    EXPECT_TRUE(test::has_mode(user_data_path(), 0700));
    EXPECT_TRUE(fs::is_empty(user_data_path()));
}

TEST_F(Paths, WriteTestOfAnExistingFileLeavesItAlone) {
    const fs::path vault = user_data_path() / kLocalVaultFile;
    fs::create_directories(user_data_path());
    put_file(vault, "vault");
    // Set explicitly so that the later comparison does not depend on the umask.
    test::set_mode(vault, 0600);
    EXPECT_TRUE(vault_location_writable());
    EXPECT_EQ(test::read_file(vault), "vault");
    EXPECT_TRUE(test::has_mode(vault, 0600));
    // Counts directory entries up to the end iterator. Exactly one means the vault is still there
    // and no probe file lies next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(user_data_path()), fs::directory_iterator()), 1);
}

TEST_F(Paths, WriteTestRefusesLinksDirectoriesAndBadParents) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    const fs::path target = make_dir("target", false);
    // The contents act as a marker: a probe that wrote through a link would change this file or
    // add a second entry beside it.
    put_file(target / "file", "x");
    put_file(root_ / "plain", "x");
    fs::create_directory_symlink(target, root_ / "dir-link");
    struct Case {
        const char* name;
        fs::path path;
        // Deferred so that it runs after the clean-up in the loop. Three cases need a different
        // kind of entry at the same vault path and could not be prepared together.
        std::function<void()> setup;
    };
    const fs::path vault = user_data_path() / kLocalVaultFile;
    const std::vector<Case> cases = {
        {"vault is a link to a writable file", vault,
         [&] {
             fs::create_directories(user_data_path());
             fs::create_symlink(target / "file", vault);
         }},
        {"vault is a directory", vault, [&] { fs::create_directories(vault); }},
        {"vault is a dangling link", vault,
         [&] {
             fs::create_directories(user_data_path());
             // An ordinary existence check follows the link and finds nothing, and a plain create
             // could then make root_/nowhere. The link itself has to be noticed.
             fs::create_symlink(root_ / "nowhere", vault);
         }},
        {"directory is a link", root_ / "dir-link" / "new.enc", [] {}},
        {"parent is a file", root_ / "plain" / "new.enc", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // remove_all deletes a symbolic link without following it, so the target survives between
        // cases. The error code overload does not throw on file system errors.
        fs::remove_all(user_data_path(), ec);
        c.setup();
        EXPECT_FALSE(location_writable(c.path));
        // A refusal is not enough; the link's target must also be unchanged in content and in
        // number of entries.
        EXPECT_EQ(test::read_file(target / "file"), "x");
        EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    }
}

TEST_F(Paths, WriteTestOnAReadOnlyLocationIsFalse) {
    const fs::path stick = make_dir("stick", false);
    // Both variants matter: without a vault the probe would have to create a file, with one it has
    // to judge a file that is already there.
    for (bool with_vault : {false, true}) {
        SCOPED_TRACE(with_vault ? "vault present" : "no vault");
        const int rc = test::run_with_read_only_dir(
            root_, stick,
            [&] {
                if (with_vault) put_file(stick / kLocalVaultFile, "{}");
            },
            [&](test::ReadOnlyBy) {
                set_data_dir_override(stick);
                if (vault_location_writable()) return 1;
                // The probe file must not have been left behind by a half-failed attempt.
                std::size_t n = std::distance(fs::directory_iterator(stick), fs::directory_iterator());
                // The vault from the setup step is the one entry allowed, so 1 is expected with a
                // vault and 0 without; anything else becomes code 2.
                return n == (with_vault ? 1u : 0u) ? 0 : 2;
            });
        // Must precede the comparison with 0, so that a machine unable to provide a read-only
        // directory skips the test instead of failing it.
        if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
        EXPECT_EQ(rc, 0) << "1: reported writable, 2: left a file behind";
    }
}

}  // namespace
}  // namespace tarnwick::drive

namespace tarnwick::core {
namespace {

using drive::kLocalVaultFile;
namespace fs = std::filesystem;

class StartupPortable : public test::LocalEnvTest {};

TEST_F(StartupPortable, ExecutableNamesThatAskForPortableMode) {
    struct Case {
        const char* path;
        bool asks;
        // Left at std::nullopt when Windows gives the same answer as elsewhere, so a case states a
        // second value only where the two differ.
        std::optional<bool> asks_on_windows = std::nullopt;
    };
    // Matching is by case-sensitive prefix, hence the lower-case Windows name does not ask. For a
    // macOS bundle the name that counts is the third ancestor's: from tarnwick up through MacOS
    // and Contents to Tarnwick_Mac_1.app, which must also end in .app, so .bundle and .ap fail.
    const Case cases[] = {
        {"/opt/t/Tarnwick_Linux_x86_64", true},
        {"/opt/t/Tarnwick_Linu", false},  // 13 bytes, a prefix of the Linux prefix
        {"/opt/t/Tarnwick_Win_portable", true},
        {"/opt/t/tarnwick_win_portable", false},
        {"/media/Tarnwick_Mac_1.app/Contents/MacOS/tarnwick", true},
        {"/media/Tarnwick_Mac_1.bundle/Contents/MacOS/tarnwick", false},
        {"/media/Tarnwick_Mac_.ap/Contents/MacOS/tarnwick", false},
        {"Contents/MacOS/tarnwick", false},  // no third ancestor
        // Not valid UTF-8; Windows reads the narrow bytes in the ANSI code page, as a valid "ÿ".
        {"/opt/t/Tarnwick_Linux_\xff", false, true},
    };
    for (const Case& c : cases) {
        const bool asks = test::kWindows ? c.asks_on_windows.value_or(c.asks) : c.asks;
        EXPECT_EQ(executable_asks_for_portable(c.path), asks) << c.path;
    }
}

TEST_F(StartupPortable, FirstApplicableRuleChoosesTheDataDirectory) {
    const fs::path bin = root_ / "bin";
    const fs::path named = bin / "Tarnwick_Linux_x86_64";
    const fs::path explicit_dir = root_ / "chosen";
    // Left without a vault on purpose, since the explicit directory has to win at startup on its
    // own.
    fs::create_directories(explicit_dir);

    if (test::kWindows) {
        // A run without package identity (as every test run is) keeps its data beside the
        // executable whatever its name; the environment is not consulted.
        for (const fs::path& exe : {bin / "tarnwick.exe", named}) {
            SCOPED_TRACE(exe.string());
            drive::testing::set_executable_path(exe);
            env_.unset(drive::kPortableDirEnv);
            env_.unset(drive::kFlatpakIdEnv);
            EXPECT_EQ(startup_portable_dir(), bin);
            env_.set(drive::kPortableDirEnv, explicit_dir.string());
            env_.set(drive::kFlatpakIdEnv, "");
            EXPECT_EQ(startup_portable_dir(), bin);
        }
        return;
    }

    drive::testing::set_executable_path(bin / "tarnwick");
    // The baseline: a plain name, no variable and no vault leave the run non-portable, so the
    // results below come from the single thing each step changes.
    EXPECT_EQ(startup_portable_dir(), std::nullopt);

    drive::testing::set_executable_path(named);
    EXPECT_EQ(startup_portable_dir(), bin);

    // An explicit directory wins over the name even without a vault in it, and its white space
    // does not count; a relative one is ignored and the name rule applies again.
    env_.set(drive::kPortableDirEnv, "  " + explicit_dir.string() + " \t");
    EXPECT_EQ(startup_portable_dir(), explicit_dir);
    env_.set(drive::kPortableDirEnv, "relative/dir");
    EXPECT_EQ(startup_portable_dir(), bin);
    // Cleared before the Flatpak step so that the name is the one rule left that could still make
    // the run portable.
    env_.unset(drive::kPortableDirEnv);

    // Inside a Flatpak only an existing vault makes the run portable, whatever the name.
    env_.set(drive::kFlatpakIdEnv, "");
    EXPECT_EQ(startup_portable_dir(), std::nullopt);
    // Back to a plain name, so the directory returned next can come only from the vault and not
    // from the name.
    drive::testing::set_executable_path(bin / "tarnwick");
    test::put_file(bin / kLocalVaultFile, "{}");
    EXPECT_EQ(startup_portable_dir(), bin);
}

// A copy whose earlier sign-in (by an older build, or an installed copy's) left a token cache or a
// vault in the per-user folder finds it there again, unless the folder beside it holds its own.
TEST_F(StartupPortable, WindowsFindsDataLeftInThePerUserFolderAgain) {
    if (!test::kWindows) GTEST_SKIP() << "the per-user fallback belongs to the Windows rule for unpackaged copies";
    const fs::path bin = root_ / "bin";
    drive::testing::set_executable_path(bin / "tarnwick.exe");
    // value() throws when there is no per-user folder, which fails the test at once instead of
    // letting the removals below run on an empty path.
    const fs::path user = drive::user_data_dir().value();
    struct Case {
        const char* name;
        const char* beside;    // a file beside the executable, if any
        const char* per_user;  // a file in the per-user data folder, if any
        bool portable;
    };
    // A token cache or a vault counts equally as existing data. Data beside the executable wins
    // whatever the per-user folder holds, per-user data wins when nothing lies beside, and with no
    // data at all the copy starts out portable.
    const Case cases[] = {
        {"nothing anywhere", nullptr, nullptr, true},
        {"a token cache in the per-user folder", nullptr, "tokencache.enc", false},
        {"a vault in the per-user folder", nullptr, "local_vault.enc", false},
        {"a token cache beside, a vault per-user", "tokencache.enc", "local_vault.enc", true},
        {"a vault beside, a token cache per-user", "local_vault.enc", "tokencache.enc", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders are emptied before each case, because a file left from the previous one
        // would decide the next: the vault of the third case, for example, has to be gone before
        // the fourth.
        fs::remove_all(bin);
        fs::remove_all(user);
        fs::create_directories(bin);
        fs::create_directories(user);
        if (c.beside != nullptr) test::put_file(bin / c.beside, "{}");
        if (c.per_user != nullptr) test::put_file(user / c.per_user, "{}");
        EXPECT_EQ(startup_portable_dir(), c.portable ? std::optional<fs::path>(bin) : std::nullopt);
    }
}

}  // namespace
}  // namespace tarnwick::core
