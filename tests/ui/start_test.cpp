// The start decision over the files of the data directory, and the welcome screen's buttons.
#include "views/start/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/app.h"
#include "app/start_steps.h"
#include "core/config.h"
#include "core/paths.h"
#include "gui/repaint.h"
#include "storage/open.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "sync/sync.h"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;
using test::put_file;

// Gives the decision tests a real data directory. The base SetUp runs before user_data_path() is
// asked, so data_ is the path as it stands in the base fixture's environment.
class Start : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        data_ = user_data_path();
        fs::create_directories(data_);
    }
    fs::path data_;
};

// Table-driven: for each case the directory is emptied, filled by arrange, then gathered and
// resolved, and the resulting AppState alternative is compared by index. A new start rule needs a
// row here, not a new test.
TEST_F(Start, DecisionFollowsTheFilesInTheDataDirectory) {
    const std::string envelope = test::make_envelope();
    test::EnvelopeParts tagged;
    tagged.etag = "\"etag-1\"";
    const std::string tagged_envelope = test::make_envelope(tagged);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        // Index of the expected alternative in the AppState variant, so reordering that variant
        // changes these numbers. In this table 4 goes with UnlockVault and 7 with Error.
        std::size_t screen;
        std::string etag;     // UnlockVault only
        std::string message;  // Error only
        bool fifo = false;    // needs a FIFO, which Windows does not have
        bool link = false;    // needs a symbolic link (test::kSymlinks)
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, 1, "", ""},
        {"token cache and vault",
         [&](const fs::path& d) {
             // The cache holds just "x", yet its presence beside a vault leads to screen 2, where
             // a vault alone leads to 4.
             put_file(d / "tokencache.enc", "x");
             put_file(d / "local_vault.enc", envelope);
         },
         2, "", ""},
        {"unreadable vault", [](const fs::path& d) { fs::create_directories(d / "local_vault.enc"); }, 7, "",
         "Failed to read local offline vault (it is not a regular file)"},
        {"valid envelope with its etag", [&](const fs::path& d) { put_file(d / "local_vault.enc", tagged_envelope); },
         4, "\"etag-1\"", ""},
        {"valid envelope without etag ignores the sidecar",
         [&](const fs::path& d) {
             put_file(d / "local_vault.enc", envelope);
             // The sidecar holds a value the envelope lacks, so an empty etag in the result proves
             // that a valid envelope settles the matter even when it carries no etag.
             put_file(d / "local_vault.etag", "\"side\"");
         },
         4, "", ""},
        {"not an envelope takes the sidecar untrimmed",
         [](const fs::path& d) {
             // Bytes that don't parse as an envelope still lead to the unlock screen and not to an
             // error. The sidecar's leading space and newline must come back unchanged, as an etag
             // is compared byte for byte.
             put_file(d / "local_vault.enc", "garbage");
             put_file(d / "local_vault.etag", " \"side\"\n");
         },
         4, " \"side\"\n", ""},
        {"not an envelope and no sidecar", [](const fs::path& d) { put_file(d / "local_vault.enc", "garbage"); }, 4, "",
         ""},
        // Nothing here may wait: a FIFO without a writer would block the GUI thread for good.
        {"vault is a FIFO", [](const fs::path& d) { ASSERT_EQ(test::make_fifo(d / "local_vault.enc"), 0); }, 7, "",
         "Failed to read local offline vault (it is not a regular file)", true},
        {"vault over the envelope cap",
         [](const fs::path& d) {
             put_file(d / "local_vault.enc", "");
             // Growing an empty file sets its length to one byte past the cap without the test
             // having to build that much data in memory.
             fs::resize_file(d / "local_vault.enc", storage::kMaxEnvelopeBytes + 1);
         },
         7, "", "Failed to read local offline vault (the file is larger than 64 MiB)"},
        // A vault file that is a link is not followed (it could lead the program anywhere).
        {"vault is a link to a vault",
         [&](const fs::path& d) {
             // The link leads to a valid envelope, so the expected error can come from the link
             // alone and not from what lies behind it.
             put_file(d / "elsewhere.enc", envelope);
             fs::create_symlink(d / "elsewhere.enc", d / "local_vault.enc");
         },
         7, "", "Failed to read local offline vault (it is a symbolic link)", false, true},
        {"sidecar is a FIFO",
         [](const fs::path& d) {
             // The vault has to be garbage here: with a valid envelope the sidecar is ignored and
             // the case would show nothing. An unusable sidecar costs just the etag, while an
             // unusable vault is an error.
             put_file(d / "local_vault.enc", "garbage");
             ASSERT_EQ(test::make_fifo(d / "local_vault.etag"), 0);
         },
         4, "", "", true},
        {"sidecar is a directory",
         [](const fs::path& d) {
             put_file(d / "local_vault.enc", "garbage");
             fs::create_directory(d / "local_vault.etag");
         },
         4, "", ""},
        {"sidecar is a dangling link",
         [](const fs::path& d) {
             // The link's target is never created. A sidecar that leads nowhere counts as no etag,
             // and the vault still goes to the unlock screen.
             put_file(d / "local_vault.enc", "garbage");
             fs::create_symlink(d / "nowhere", d / "local_vault.etag");
         },
         4, "", "", false, true},
    };
    for (const Case& c : cases) {
        if (c.fifo && test::kWindows) continue;
        if (c.link && !test::kSymlinks) continue;
        SCOPED_TRACE(c.name);
        // Starts from an empty directory, since a leftover such as tokencache.enc from the second
        // case could change the decision in a later one.
        fs::remove_all(data_);
        fs::create_directories(data_);
        c.arrange(data_);
        const state::AppState s = app::resolve_start_screen(state::facts::gather());
        // A wrong screen ends the whole test, because the checks below look at the alternative's
        // own fields and would be silently skipped for another one.
        ASSERT_EQ(s.index(), c.screen);
        if (const auto* unlock = std::get_if<state::UnlockVault>(&s)) {
            EXPECT_EQ(unlock->etag, c.etag);
            // The screen must receive the file's exact bytes, also for "garbage": whether they can
            // be unlocked is not decided at this point.
            EXPECT_EQ(unlock->envelope_bytes.view(), test::read_file(data_ / "local_vault.enc"));
            EXPECT_FALSE(unlock->error.has_value());
        }
        if (const auto* error = std::get_if<state::Error>(&s)) {
            EXPECT_EQ(error->message, c.message);
        }
    }
}

// Feeds made-up errors straight to the text function, so a refused permission or a failing disk
// can be covered without having to provoke one.
TEST(LocalVaultReadErrorText, SaysWhyInWords) {
    struct Case {
        fsutil::IoError error;
        std::string text;
    };
    // The first four rows have fixed wording. EIO stands for errors without words of their own:
    // its expected text is built with to_string, so the test doesn't pin down that wording.
    const Case cases[] = {
        {{fsutil::IoErrorKind::FileTooLarge, 0, std::string(fsutil::kFileTooLarge)},
         "Failed to read local offline vault (the file is larger than 64 MiB)"},
        {{fsutil::IoErrorKind::InvalidInput, 0, std::string(fsutil::kPathNotRegular)},
         "Failed to read local offline vault (it is not a regular file)"},
        {fsutil::io_error_from_errno(ELOOP), "Failed to read local offline vault (it is a symbolic link)"},
        {fsutil::io_error_from_errno(EACCES), "Failed to read local offline vault (no permission to read it)"},
        {fsutil::io_error_from_errno(EIO),
         "Failed to read local offline vault (" + fsutil::to_string(fsutil::io_error_from_errno(EIO)) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::local_vault_read_error_text(c.error), c.text);
    }
}

// Puts the app on the welcome screen directly, without the start decision. data_ keeps the
// per-user data path, taken before a button can point the program elsewhere.
class Welcome : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        data_ = user_data_path();
        set_state(state::Welcome{});
    }
    fs::path data_;
};

TEST_F(Welcome, PortableButtonPointsBesideTheProgramAndStartsFromDefaultSettings) {
    // Both settings are moved off their defaults and loaded into the app; otherwise the later
    // comparison with a fresh AppConfig would hold even if the button reset nothing.
    core::AppConfig custom;
    custom.inactivity_timeout_secs = 600;
    custom.prevent_screen_capture = false;
    ASSERT_TRUE(core::save_config(custom).has_value());
    const std::string config_before = test::read_file(core::config_path());
    app_->config = core::load_config();
    // Set to true so that the click has something to undo; the check below expects false.
    app_->pre_unlock.caution.choice_loaded = true;
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows("Use Portable Mode"));
    EXPECT_FALSE(gui_.shows("Use Local Vault"));
    gui_.click("Use Portable Mode", body());
    EXPECT_EQ(screen(), 5U);  // CreateVault
    EXPECT_EQ(core::data_dir(), root_ / "bin");
    EXPECT_EQ(app_->config, core::AppConfig{});
    EXPECT_FALSE(app_->pre_unlock.caution.choice_loaded);
    // The data directory has moved by now, so the per-user file is named by its full path. Its
    // bytes must be as before: portable mode starts from defaults without overwriting the settings
    // saved there.
    EXPECT_EQ(test::read_file(user_config_path() / "config.json"), config_before);
    // The override lives in core and not in the app object, so it is dropped here to keep it from
    // reaching a later test.
    core::clear_data_dir_override();
}

TEST_F(Welcome, LocalButtonFromASystemFolderAndTheDriveButton) {
    // On Windows only a run from an installed package takes the local button, and a test cannot
    // give itself package identity: there the Drive button's half runs alone.
    if (!test::kWindows) {
        // The program's location decides which of the two buttons is drawn: from this system
        // folder it is the local one, and the portable one is absent.
        core::testing::set_executable_path("/usr/bin/tarnwick");
        // An override must exist before the click, or finding none afterwards would prove nothing.
        core::set_data_dir_override(root_ / "elsewhere");
        gui_.frames(2, body());
        EXPECT_TRUE(gui_.shows("Use Local Vault"));
        EXPECT_FALSE(gui_.shows("Use Portable Mode"));
        gui_.click("Use Local Vault", body());
        EXPECT_EQ(screen(), 5U);
        EXPECT_FALSE(core::data_dir_override().has_value());

        // The lock ends with this block, before more frames are drawn. The state goes back to
        // Welcome because the click left it on CreateVault, which has no Drive button to press.
        std::lock_guard lock(app_->state->mutex);
        app_->state->state = state::Welcome{};
    }
    // Set again because the local button has just cleared it; the Drive button must clear it by
    // itself.
    core::set_data_dir_override(root_ / "elsewhere");
    gui_.frames(2, body());
    // The connect worker cannot start here, which shows that the button asked for it after the
    // frame had moved to the authorization screen.
    sync::testing::set_spawn_fails(true);
    gui_.click("Sync with Google Drive", body());
    // Switched back right after the click, so that the forced failure covers this one attempt.
    sync::testing::set_spawn_fails(false);
    EXPECT_FALSE(core::data_dir_override().has_value());
    // Held to the end of the test, since error points into the shared state.
    std::lock_guard lock(app_->state->mutex);
    const auto* error = std::get_if<state::Error>(&app_->state->state);
    ASSERT_NE(error, nullptr);
    // rfind with position 0 can match at the start alone, so this is a prefix check: further
    // detail may follow the fixed text.
    EXPECT_EQ(error->message.rfind("Failed to connect to Google Drive: " + std::string(sync::kThreadFailedText), 0), 0U)
        << error->message;
}

// A copy that start-up made portable signs in where its next start will look, also after the
// portable button pointed elsewhere; a copy that start-up left on the per-user folders signs in there.
TEST_F(Welcome, TheDriveButtonKeepsTheDataWhereStartUpPutIt) {
    struct Case {
        const char* name;
        // The directory chosen at start-up; nullopt stands for the per-user folders.
        std::optional<fs::path> startup;
    };
    const Case cases[] = {{"portable from the start", root_ / "stick"}, {"per-user from the start", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the clicks, as this is the value the Drive button has to return to.
        core::set_startup_data_dir(c.startup);
        gui_.frames(2, body());
        gui_.click("Use Portable Mode", body());
        ASSERT_EQ(screen(), 5U);  // CreateVault
        EXPECT_EQ(core::data_dir(), root_ / "bin");
        {
            // Returns to Welcome by hand in a scope of its own, so the mutex is free again before
            // the next frames.
            std::lock_guard lock(app_->state->mutex);
            app_->state->state = state::Welcome{};
        }
        gui_.frames(2, body());
        sync::testing::set_spawn_fails(true);
        gui_.click("Sync with Google Drive", body());
        sync::testing::set_spawn_fails(false);
        // In the first case the directory goes from stick to bin with the portable button and back
        // to stick with the Drive button. In the second it goes to bin, then the override is empty
        // and data_dir() falls back to data_.
        EXPECT_EQ(core::data_dir_override(), c.startup);
        EXPECT_EQ(core::data_dir(), c.startup.value_or(data_));
        std::lock_guard lock(app_->state->mutex);
        // The Drive click has left the welcome screen, and the next case needs its buttons again.
        app_->state->state = state::Welcome{};
    }
    // The start-up directory is program-wide too, so it is reset once the cases are done.
    core::set_startup_data_dir(std::nullopt);
}

}  // namespace
}  // namespace tarnwick::app
