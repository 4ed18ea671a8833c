// The settings dialog in headless frames of the whole application: which cards it shows, the
// time-outs edited live and then kept (clamped, written by a job behind the closed dialog) or
// undone on each way out, the screen-capture setting applied on every close, and the passphrase and danger-zone buttons
// with their disabled states.
#include "views/vault/settings.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/lock.h"
#include "core/config.h"
#include "core/paths.h"
#include "hardening.h"
#include "jobs/settings_save.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "views/vault/change_passphrase.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace modal = state::modal;

class Settings : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock();
        frame();
    }
    void TearDown() override {
        core::clear_data_dir_override();
        hardening::set_screen_capture_protection(true);
        AppTest::TearDown();
    }
    // Through the File menu, as the user opens it. The dialog is drawn from the frame after the
    // click on and settles over the two after that.
    void open_settings() {
        gui_.click("File", body());
        gui_.click("Settings", body());
        gui_.frames(3, body());
        ASSERT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
    }
    // The dialog sizes itself to its content one frame late and stays centred, so it settles
    // over the frames after a card opens.
    void expand_danger_zone() {
        gui_.click(kDangerTitle, body());
        gui_.frames(3, body());
    }
    void press(ImGuiKey key) { gui_.press(ImGui::GetIO().KeyMap[key], body()); }
    // Presses on the field, moves right by dx points with the button held, releases.
    void drag(std::string_view label, float dx) {
        ASSERT_TRUE(gui_.find(label).has_value());
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = gui_.find(label)->centre();
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = true;
        io.MousePos.x += dx;
        frame();
        io.MouseDown[0] = true;
        frame();
        frame();
    }
    std::optional<std::string> toast() const {
        return session_->toast ? std::optional(session_->toast->text) : std::nullopt;
    }
    // "Save & Close": the dialog gone in the frame of the click, then frames until the write's
    // toast has come.
    void save_and_close() {
        gui_.click(kSaveAndClose, body());
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_TRUE(frames_until([this] { return session_->settings_save_job == nullptr; }));
        EXPECT_TRUE(toast().has_value());
    }
    bool enabled(std::string_view label) const { return gui_.find(label).has_value() && gui_.find(label)->enabled; }

    state::VaultSession* session_ = nullptr;
};

TEST_F(Settings, ShowsTheTimersSecurityAndDangerCardsAndTheDriveCardUnlessAPortableCopyDoesNotSync) {
    struct Case {
        const char* name;
        bool portable;
        bool syncs;  // a token cache in the data directory
    };
    for (const Case c :
         {Case{"installed", false, false}, Case{"portable", true, false}, Case{"portable, synced", true, true}}) {
        SCOPED_TRACE(c.name);
        const bool portable = c.portable && !c.syncs;
        if (c.portable) {
            fs::create_directories(root_ / c.name);
            core::set_data_dir_override(root_ / c.name);
        }
        if (c.syncs) test::put_file(core::token_cache_path(), "{}");
        open_settings();
        for (std::string_view label : {kSettingsTitle, kTimersCaption, kInactivityRow, kClipboardRow, kSecurityCaption,
                                       kPassphraseRow, kChangeEllipsis, kDangerTitle, kSaveAndClose, kSettingsCancel}) {
            EXPECT_TRUE(gui_.shows(label)) << label;
        }
        EXPECT_EQ(gui_.shows("GOOGLE DRIVE CLOUD SYNC"), !portable);
        EXPECT_FALSE(gui_.shows(kBiometricRow));
        // The danger card starts closed at every opening.
        EXPECT_FALSE(gui_.shows(kFactoryResetButton));
        expand_danger_zone();
        EXPECT_TRUE(gui_.shows(kFactoryResetButton));
        press(ImGuiKey_Escape);
        frame();
    }
    open_settings();
    EXPECT_FALSE(gui_.shows(kFactoryResetButton));
}

TEST_F(Settings, EveryWayOutButSaveRestoresTheSnapshotAndAppliesScreenCapture) {
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"Escape", [this] { press(ImGuiKey_Escape); }},
        {"Cancel", [this] { gui_.click(kSettingsCancel, body()); }},
        {"Close", [this] { gui_.click(kSettingsClose, body()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->config.prevent_screen_capture = false;
        open_settings();
        hardening::set_screen_capture_protection(true);
        drag(kInactivityField, 20);
        drag(kClipboardField, 30);
        EXPECT_EQ(app_->config.inactivity_timeout_secs, 140U);  // live at once
        EXPECT_EQ(app_->config.clipboard_timeout_secs, 60U);
        c.leave();
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_EQ(app_->config.inactivity_timeout_secs, 120U);
        EXPECT_EQ(app_->config.clipboard_timeout_secs, 30U);
        EXPECT_FALSE(app_->settings_snapshot.has_value());
        EXPECT_FALSE(hardening::screen_capture_protection());
        EXPECT_FALSE(fs::exists(core::config_path()));
        frame();
    }
}

// The Windows build's one row of its own: below the timer rows, after the space and separator,
// on the live setting only. The Linux build has no capture protection and shows no such row.
TEST_F(Settings, TheScreenCaptureCheckboxFollowsTheTimerRowsOnWindowsOnly) {
    open_settings();
    if (!test::kWindows) {
        EXPECT_FALSE(gui_.shows(kScreenCaptureCheckbox));
        return;
    }
    const auto checkbox = gui_.find(kScreenCaptureCheckbox);
    const auto clipboard = gui_.find(kClipboardField);
    const auto security = gui_.find(kSecurityCaption);
    ASSERT_TRUE(checkbox && clipboard && security);
    EXPECT_EQ(checkbox->kind, gui::ItemKind::Checkbox);
    // 6 points, a separator with 6 points either side, 4 points: at least 22 below the field.
    EXPECT_GE(checkbox->min.y, clipboard->max.y + 22.0F);
    EXPECT_LT(checkbox->max.y, security->min.y);

    for (const bool opened_with : {true, false}) {
        SCOPED_TRACE(opened_with ? "opened ticked" : "opened unticked");
        app_->config.prevent_screen_capture = opened_with;
        hardening::set_screen_capture_protection(opened_with);
        if (!std::holds_alternative<modal::Settings>(session_->modal)) open_settings();
        gui_.click(kScreenCaptureCheckbox, body());
        EXPECT_EQ(app_->config.prevent_screen_capture, !opened_with);
        // Ticking applies nothing to the window and writes nothing.
        EXPECT_EQ(hardening::screen_capture_protection(), opened_with);
        EXPECT_FALSE(fs::exists(core::config_path()));
        gui_.click(kScreenCaptureCheckbox, body());
        EXPECT_EQ(app_->config.prevent_screen_capture, opened_with);
        press(ImGuiKey_Escape);
        frame();
    }
}

// Ticked, then left without saving: the window gets back the value the dialog opened with, even
// when the applied setting had drifted from it; ticked and saved, the new value is applied and kept.
TEST_F(Settings, TheScreenCaptureCheckboxIsUndoneByCancelAndKeptBySave) {
    if (!test::kWindows) GTEST_SKIP() << "the checkbox is the Windows build's";
    for (const bool opened_with : {true, false}) {
        SCOPED_TRACE(opened_with ? "opened ticked" : "opened unticked");
        app_->config.prevent_screen_capture = opened_with;
        open_settings();
        hardening::set_screen_capture_protection(!opened_with);
        gui_.click(kScreenCaptureCheckbox, body());
        EXPECT_EQ(app_->config.prevent_screen_capture, !opened_with);
        gui_.click(kSettingsCancel, body());
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_EQ(app_->config.prevent_screen_capture, opened_with);
        EXPECT_EQ(hardening::screen_capture_protection(), opened_with);
        frame();

        open_settings();
        gui_.click(kScreenCaptureCheckbox, body());
        save_and_close();
        EXPECT_EQ(hardening::screen_capture_protection(), !opened_with);
        EXPECT_EQ(core::load_config().prevent_screen_capture, !opened_with);
        frame();
    }
}

TEST_F(Settings, TheTimeOutFieldsTakeAClickAndTypedDigits) {
    open_settings();
    // A click without dragging opens the field for typing, its digits all selected.
    gui_.click(kInactivityField, body());
    frame();
    gui_.type("300", body());
    press(ImGuiKey_Enter);
    frame();
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 300U);  // live at once
    // Below the range: clamped when typing ends (here by a click elsewhere).
    gui_.click(kClipboardField, body());
    frame();
    gui_.type("3", body());
    gui_.click(kInactivityRow, body());
    frame();
    EXPECT_EQ(app_->config.clipboard_timeout_secs, core::kMinClipboardTimeoutSecs);
    EXPECT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
    // Typed values are edits like dragged ones: Cancel takes them back.
    gui_.click(kSettingsCancel, body());
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 120U);
    EXPECT_EQ(app_->config.clipboard_timeout_secs, 30U);
    EXPECT_FALSE(fs::exists(core::config_path()));
}

TEST_F(Settings, ALockThatClosesTheDialogPutsTheSettingsItOpenedWithBack) {
    struct Case {
        const char* name;
        std::function<void()> lock;
    };
    const Case cases[] = {
        {"idle lock in a frame",
         [this] {
             session_->last_activity = state::now() - std::chrono::hours(2);
             frame();
         }},
        {"lock by the watchdog between frames",
         [this] {
             session_->last_activity = state::now() - std::chrono::hours(2);
             app_->auto_lock_secs->store(app_->config.inactivity_timeout_secs);
             ASSERT_TRUE(app::watchdog_pass({app_->auto_lock_secs, app_->state, app_->lock_notice}));
             frame();
         }},
        {"another dialog in its place",
         [this] {
             session_->modal = modal::NewFolder{"root"};
             frame();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (screen() != state::kUnlockedIndex) {
            session_ = &unlock();
            frame();
        }
        app_->config.prevent_screen_capture = false;
        hardening::set_screen_capture_protection(false);
        open_settings();
        drag(kInactivityField, 20);
        app_->config.prevent_screen_capture = true;  // as the Windows checkbox sets it
        EXPECT_EQ(app_->config.inactivity_timeout_secs, 140U);
        c.lock();
        EXPECT_EQ(app_->config.inactivity_timeout_secs, 120U);
        EXPECT_FALSE(app_->config.prevent_screen_capture);
        EXPECT_FALSE(hardening::screen_capture_protection());
        EXPECT_FALSE(app_->settings_snapshot.has_value());
        EXPECT_FALSE(fs::exists(core::config_path()));
    }
}

TEST_F(Settings, SaveAndCloseKeepsClampsAndWritesTheSettings) {
    open_settings();
    drag(kClipboardField, 30);
    app_->config.inactivity_timeout_secs = 5;  // below the range, as a typed value might be
    hardening::set_screen_capture_protection(false);
    save_and_close();
    EXPECT_FALSE(app_->settings_snapshot.has_value());
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 10U);
    EXPECT_EQ(app_->config.clipboard_timeout_secs, 60U);
    EXPECT_TRUE(hardening::screen_capture_protection());
    EXPECT_EQ(toast(), "Settings saved");
    const core::AppConfig stored = core::load_config();
    EXPECT_EQ(stored.inactivity_timeout_secs, 10U);
    EXPECT_EQ(stored.clipboard_timeout_secs, 60U);
}

TEST_F(Settings, SaveAndCloseReportsAFailedWrite) {
    // A directory where config.json should be: the atomic rename over it fails.
    fs::create_directories(core::config_path() / "x");
    open_settings();
    save_and_close();
    ASSERT_TRUE(toast().has_value());
    EXPECT_TRUE(toast()->starts_with("Failed to save settings: ")) << *toast();
}

TEST_F(Settings, PortableCopiesKeepTheirSettingsBesideTheirVault) {
    fs::create_directories(root_ / "portable");
    core::set_data_dir_override(root_ / "portable");
    open_settings();
    drag(kInactivityField, 20);
    save_and_close();
    EXPECT_EQ(toast(), "Settings saved");
    EXPECT_EQ(core::config_path(), root_ / "portable" / "config.json");
    EXPECT_EQ(core::load_config().inactivity_timeout_secs, 140U);
    EXPECT_FALSE(fs::exists(user_config_path() / "config.json"));
}

TEST_F(Settings, PortableSettingsLastTheSessionWhereTheirFolderTakesNoWrites) {
    struct Case {
        const char* name;
        fs::path dir;
        bool config_is_a_folder;
    };
    test::put_file(root_ / "a-file", "x");
    const Case cases[] = {
        {"the folder lies under a file", root_ / "a-file" / "stick", false},
        {"config.json cannot be replaced", root_ / "stick", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.config_is_a_folder) fs::create_directories(c.dir / "config.json");
        core::set_data_dir_override(c.dir);
        session_->modal = modal::None{};
        open_settings();
        drag(kInactivityField, 20);
        save_and_close();
        EXPECT_EQ(toast(), "Settings applied for this portable session only: its folder cannot be written");
        EXPECT_EQ(app_->config.inactivity_timeout_secs, 140U);
        EXPECT_FALSE(fs::is_regular_file(core::config_path()));
        EXPECT_FALSE(fs::exists(user_config_path() / "config.json"));
        app_->config = core::AppConfig{};
    }
}

// The write behind a closed dialog: the window goes on drawing the vault screen, no toast comes
// early, and a lock before the write began neither stops it nor brings its toast to a later screen.
TEST_F(Settings, TheWriteRunsBehindTheClosedDialogAndALockDoesNotStopIt) {
    open_settings();
    drag(kInactivityField, 20);
    {
        const auto held = jobs::testing::hold_settings_writes();
        gui_.click(kSaveAndClose, body());
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        gui_.frames(3, body());
        EXPECT_FALSE(gui_.shows(kSettingsTitle));
        EXPECT_TRUE(gui_.find("File").has_value());
        EXPECT_NE(session_->settings_save_job, nullptr);
        EXPECT_FALSE(toast().has_value());
        EXPECT_FALSE(fs::exists(core::config_path()));

        session_->last_activity = state::now() - std::chrono::hours(2);
        frame();
        ASSERT_NE(screen(), state::kUnlockedIndex);
    }
    EXPECT_TRUE(frames_until([] { return fs::exists(core::config_path()); }));
    EXPECT_EQ(core::load_config().inactivity_timeout_secs, 140U);
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 140U);
    EXPECT_FALSE(app_->toast.has_value());
}

// Quitting right after "Save & Close": the program's end waits for the write, and only a write that
// never ends is given up on, without waiting for it.
TEST_F(Settings, TheProgramsEndWaitsForAStartedWrite) {
    open_settings();
    drag(kInactivityField, 20);
    std::thread ending;
    {
        const auto held = jobs::testing::hold_settings_writes();
        gui_.click(kSaveAndClose, body());
        EXPECT_FALSE(jobs::finish_settings_writes(std::chrono::milliseconds(1)));
        ending = std::thread([this] { app_->on_exit(); });
    }
    ending.join();
    EXPECT_EQ(core::load_config().inactivity_timeout_secs, 140U);
    EXPECT_TRUE(jobs::finish_settings_writes(std::chrono::milliseconds(0)));
}

TEST_F(Settings, WithoutASnapshotCancelKeepsTheLiveSettingsAndReadsNoFile) {
    ASSERT_TRUE(core::save_config(core::AppConfig{300, 45, false, true}).has_value());
    app_->config.inactivity_timeout_secs = 77;
    session_->modal = modal::Settings{};
    gui_.frames(2, body());
    gui_.click(kSettingsCancel, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 77U);
}

TEST_F(Settings, ChangeOpensThePassphraseDialogAndTheFrameUndoesUnsavedEdits) {
    open_settings();
    drag(kInactivityField, 20);
    gui_.click(kChangeEllipsis, body());
    const auto* d = std::get_if<modal::ChangePassphrase>(&session_->modal);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->current.empty() && d->new_passphrase.empty() && d->confirm.empty());
    EXPECT_GE(d->current.capacity(), 256U);
    EXPECT_FALSE(d->error.has_value());
    frame();
    EXPECT_EQ(app_->config.inactivity_timeout_secs, 120U);
    EXPECT_TRUE(gui_.shows(views::vault::kChangeIntro));
}

TEST_F(Settings, ChangeAndResetButtonsFollowTheSessionState) {
    struct Case {
        const char* name;
        std::function<void(state::VaultSession&, app::App&)> arrange;
        bool change_enabled;
        const char* note;  // under the passphrase row, if any
        bool reset_enabled;
    };
    const Case cases[] = {
        {"idle", [](state::VaultSession&, app::App&) {}, true, nullptr, true},
        // Held as a save would hold it; the shell starts no other.
        {"unsaved while its save runs",
         [](state::VaultSession& s, app::App& a) {
             a.save_running->store(true);
             s.saved_updated_at = s.vault.updated_at - 1;
         },
         false, "Wait for pending changes to finish saving.", false},
        {"read-only and unsaved",
         [](state::VaultSession& s, app::App&) {
             s.read_only = true;  // no save starts on read-only media
             s.saved_updated_at = s.vault.updated_at - 1;
         },
         false, "Unavailable on read-only media", false},
        {"sync running", [](state::VaultSession& s, app::App&) { s.sync_activity->text = "Checking Google Drive..."; },
         false, "Wait for the Google Drive check to finish.", false},
        {"save running", [](state::VaultSession&, app::App& a) { a.save_running->store(true); }, false,
         "Wait for the Google Drive check to finish.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = &unlock();
        frame();
        c.arrange(*session_, *app_);
        open_settings();
        expand_danger_zone();
        EXPECT_EQ(enabled(kChangeEllipsis), c.change_enabled);
        EXPECT_EQ(enabled(kFactoryResetButton), c.reset_enabled);
        EXPECT_EQ(gui_.shows(kDangerReadOnlyNote), session_->read_only);
        if (c.note != nullptr) {
            EXPECT_TRUE(gui_.shows(c.note));
        }
        if (session_->read_only) {
            EXPECT_FALSE(gui_.shows("Wait for pending changes to finish saving."));
        }
        // A disabled button does nothing when clicked.
        if (!c.change_enabled) gui_.click(kChangeEllipsis, body());
        if (!c.reset_enabled) gui_.click(kFactoryResetButton, body());
        EXPECT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
        press(ImGuiKey_Escape);
        app_->save_running->store(false);
        session_->sync_activity->text.clear();
    }
}

TEST_F(Settings, ResetButtonOpensTheFactoryResetDialogEmpty) {
    open_settings();
    expand_danger_zone();
    // The open card may end below the dialog's scroll area (on Windows the screen-capture row
    // makes the dialog longer): the user scrolls down to the button first.
    gui_.move_mouse(gui_.find(kDangerTitle)->centre());
    gui_.frame(body());
    ImGui::GetIO().MouseWheel = -100.0F;
    gui_.frame(body());
    ImGui::GetIO().MouseWheel = 0.0F;
    gui_.frames(2, body());
    gui_.click(kFactoryResetButton, body());
    const auto* d = std::get_if<modal::FactoryReset>(&session_->modal);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->passphrase.empty());
    EXPECT_FALSE(d->error.has_value());
    EXPECT_FALSE(d->cloud_unreachable);
}

// The dialog alone, over a view and a session of its own: what each button asks for, and what
// applying it does to the live settings, the session and its dialog state.
class SettingsDialog : public test::LocalEnvTest {
  protected:
    void TearDown() override {
        hardening::set_screen_capture_protection(true);
        LocalEnvTest::TearDown();
    }
    // The actions of every frame of a click on `label`, merged.
    SettingsAction press(std::string_view label, const SettingsView& view) {
        SettingsAction merged;
        const auto body = [&] {
            const SettingsAction a = draw_settings(view);
            if (a.config) merged.config = a.config;
            if (a.close != SettingsAction::Close::Stay) merged.close = a.close;
            merged.change_passphrase |= a.change_passphrase;
            merged.factory_reset |= a.factory_reset;
            merged.drive.primary |= a.drive.primary;
            merged.drive.disconnect |= a.drive.disconnect;
        };
        gui_.frames(2, body);
        gui_.click(label, body);
        return merged;
    }
    SettingsView view() const {
        SettingsView v;
        v.config = core::AppConfig{};
        return v;
    }

    test::GuiHarness gui_;
};

TEST_F(SettingsDialog, EachButtonAsksForItsAction) {
    const SettingsView idle = view();
    EXPECT_EQ(press(kSettingsCancel, idle).close, SettingsAction::Close::Restore);
    EXPECT_EQ(press(kSettingsClose, idle).close, SettingsAction::Close::Restore);
    EXPECT_EQ(press(kSaveAndClose, idle).close, SettingsAction::Close::Save);
    const SettingsAction change = press(kChangeEllipsis, idle);
    EXPECT_TRUE(change.change_passphrase);
    EXPECT_EQ(change.close, SettingsAction::Close::Stay);
    EXPECT_FALSE(change.config.has_value());  // nothing edited, nothing to apply

    SettingsView blocked = idle;
    blocked.passphrase_change_block = "Wait for pending changes to finish saving.";
    EXPECT_FALSE(press(kChangeEllipsis, blocked).change_passphrase);
    EXPECT_TRUE(gui_.shows("Wait for pending changes to finish saving."));

    SettingsView never_connected = idle;
    EXPECT_TRUE(press(kConnectDrive, never_connected).drive.primary);
    SettingsView portable = idle;
    portable.portable = true;
    gui_.frame([&] { (void)draw_settings(portable); });
    EXPECT_FALSE(gui_.shows(kDriveCardTitle));

    // Escape: the way out, and nothing drawn in that frame.
    SettingsAction escaped;
    gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Escape], [&] { escaped = draw_settings(idle); });
    EXPECT_EQ(escaped.close, SettingsAction::Close::Restore);
    EXPECT_FALSE(gui_.shows(kSettingsTitle));
}

TEST_F(SettingsDialog, ApplyingMakesEditsLiveAndEachWayOutEndsAsItShould) {
    struct Case {
        const char* name;
        bool portable;
        bool snapshot;
        SettingsAction::Close close;
        std::uint64_t inactivity;  // after applying
        const char* toast;
    };
    const Case cases[] = {
        {"restored from the snapshot", false, true, SettingsAction::Close::Restore, 120, nullptr},
        {"no snapshot: nothing to undo", false, false, SettingsAction::Close::Restore, 77, nullptr},
        {"no snapshot, portable: nothing to undo", true, false, SettingsAction::Close::Restore, 77, nullptr},
        {"saved, clamped", false, true, SettingsAction::Close::Save, 3600, "Settings saved"},
        {"saved while portable", true, true, SettingsAction::Close::Save, 3600, "Settings saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(core::config_path());
        ASSERT_TRUE(core::save_config(core::AppConfig{300, 45, false, true}).has_value());
        state::VaultSession session(test::sample_vault(), test::random_key());
        session.modal = modal::Settings{};
        core::AppConfig live;
        std::optional<state::SettingsSnapshot> snapshot;
        if (c.snapshot) snapshot = state::SettingsSnapshot{live};
        std::optional<state::Toast> app_toast;
        const state::SharedAppState shared = std::make_shared<state::SharedState>();
        const state::Runtime runtime;
        SettingsTarget target{live, snapshot, app_toast, session, shared, runtime, c.portable, false};

        SettingsAction edit;
        edit.config = live;
        edit.config->inactivity_timeout_secs = c.close == SettingsAction::Close::Save ? 9000 : 77;
        apply_settings_action(target, edit);
        EXPECT_EQ(live.inactivity_timeout_secs, edit.config->inactivity_timeout_secs);  // live at once
        EXPECT_TRUE(std::holds_alternative<modal::Settings>(session.modal));

        SettingsAction leave;
        leave.close = c.close;
        apply_settings_action(target, leave);
        EXPECT_TRUE(std::holds_alternative<modal::None>(session.modal));
        EXPECT_FALSE(snapshot.has_value());
        EXPECT_EQ(live.inactivity_timeout_secs, c.inactivity);
        EXPECT_FALSE(session.toast.has_value());  // only once the write has ended
        EXPECT_EQ(session.settings_save_job != nullptr, c.toast != nullptr);
        for (int i = 0; i < 3000 && session.settings_save_job; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            poll_settings_save(session);
        }
        EXPECT_EQ(session.toast.has_value(), c.toast != nullptr);
        if (c.toast != nullptr && session.toast) {
            EXPECT_EQ(session.toast->text, c.toast);
        }
        EXPECT_EQ(core::load_config().inactivity_timeout_secs, c.close == SettingsAction::Close::Save ? 3600U : 300U);
        EXPECT_FALSE(app_toast.has_value());
    }
}

TEST(SettingsLayout, WidthAndScrollHeightFollowTheScreen) {
    EXPECT_EQ(settings_width(1280), 424);
    EXPECT_EQ(settings_width(400), 352);
    EXPECT_EQ(settings_width(300), 320);
    EXPECT_EQ(settings_scroll_height(700), 545);
    EXPECT_EQ(settings_scroll_height(300), 220);
}

}  // namespace
}  // namespace tarnwick::views::vault
