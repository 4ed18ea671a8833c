// The factory-reset dialog over a real vault file: its texts and button for a local vault and
// for one set up for Google Drive but offline, the refusals that remove nothing, the reset itself
// (busy screen, local files gone, the audit line, the window closing) and a wipe that fails; for
// a connected vault, against the fake Google server, the cloud deletion with the sign-out, and a
// deletion that fails and brings the dialog back with nothing local removed.
#include "views/vault/factory_reset.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/lock.h"
#include "core/paths.h"
#include "gui/repaint.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "storage/attempts.h"
#include "storage/create.h"
#include "storage/kdf.h"
#include "support/app_fixture.h"
#include "support/fake_drive_session.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wrong-passphrase case below uses this text without its last letter, so keep the two in step
// when changing it.
constexpr std::string_view kPassphrase = "velvet harbor quietly juggles seventeen lanterns";
// ImGui treats text after "##" as part of the widget's identity and does not draw it, so the tests
// can find the field by a name that the user does not see.
constexpr std::string_view kField = "##factory_reset_pass";

class FactoryReset : public test::AppTest {
  protected:
    // The remembered KDF and the failure count belong to the process and not to the app object.
    // They are cleared before and after each test so that neither leaks in or out. A failed ASSERT
    // here makes GoogleTest skip the test body, so the tests can use session_ without checking it.
    void SetUp() override {
        AppTest::SetUp();
        storage::testing::forget_session_kdf();
        storage::reset_failed_decryptions();
        session_ = unlock_created(kPassphrase);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        // The reset worker deletes files in the data directory, so it has to finish before the
        // base class takes the app and its surroundings apart.
        wait_for_reset();
        AppTest::TearDown();
        storage::testing::forget_session_kdf();
        storage::reset_failed_decryptions();
    }
    void open_dialog() {
        // Opens the dialog by setting the modal directly, replacing any dialog that was open along
        // with what was typed in it. The frames give it time to appear before the tests look for
        // its texts and click its buttons.
        session_->modal = modal::FactoryReset{};
        gui_.frames(6, body());
        ASSERT_TRUE(gui_.shows(kCannotBeUndone));
    }
    void type_passphrase(std::string_view text) {
        gui_.click(kField, body());
        gui_.type(text, body());
    }
    void wait_for_reset() {
        // Waits on the flag alone and draws no frames, for at most 3000 rounds of 10 ms, about 30
        // seconds. It returns quietly when the time is up, so tests that care check the outcome
        // themselves.
        for (int i = 0; i < 3000 && state::FACTORY_RESET_RUNNING.load(); ++i) std::this_thread::sleep_for(10ms);
    }
    // Null when another dialog or none is open. It reads through session_, so that pointer must
    // still belong to the live session.
    modal::FactoryReset* dialog() { return std::get_if<modal::FactoryReset>(&session_->modal); }
    // Frames until the dialog has taken its passphrase check's result; the session may have ended
    // (the reset started) or been replaced (a failed deletion hands a new one back) meanwhile.
    bool checking() {
        // The session is looked up afresh under the lock instead of through session_, which may be
        // stale by now. The lock ends with the function, so the caller can draw the next frame
        // without holding it.
        std::lock_guard lock(app_->state->mutex);
        state::VaultSession* live = state::session_of(app_->state->state);
        if (live == nullptr) return false;
        const auto* open = std::get_if<modal::FactoryReset>(&live->modal);
        return open != nullptr && open->check != nullptr;
    }
    void wait_for_check() {
        for (int i = 0; i < 3000 && checking(); ++i) {
            frame();
            if (checking()) std::this_thread::sleep_for(10ms);
        }
        // Turns running out of time into a failure. Being inside a helper, the ASSERT ends just
        // the helper, and the test itself goes on.
        ASSERT_FALSE(checking());
    }
    void press_action(std::string_view label) {
        gui_.click(label, body());
        wait_for_check();
    }
    std::vector<test::AuditLine> audit() { return test::audit_lines_in(user_data_path()); }
    // The category must match exactly, while the message is compared by its beginning, so details
    // added at the end of an audit line do not matter.
    bool has_audit(std::string_view category, std::string_view message) {
        for (const test::AuditLine& line : audit()) {
            if (line.category == category && line.message.starts_with(message)) return true;
        }
        return false;
    }

    // Points into the app's state and owns nothing. It goes stale as soon as that state is
    // replaced, so a test that locks the app or lets a deletion fail must clear it or fetch it
    // again.
    state::VaultSession* session_ = nullptr;
};

TEST_F(FactoryReset, TextAndButtonFollowWhetherGoogleDriveWasSetUp) {
    open_dialog();
    EXPECT_TRUE(gui_.shows(kResetDeviceText));
    EXPECT_TRUE(gui_.shows(kCannotBeUndone));
    EXPECT_TRUE(gui_.shows(kFactoryResetCaption));
    EXPECT_TRUE(gui_.shows(kConfirmReset));
    EXPECT_FALSE(gui_.shows(kWipeDeviceOnly));

    // The content is no real token cache, so the file's presence alone switches the text and the
    // button. The dialog is already open at this point, which shows that it picks up the change
    // while it is drawn.
    test::put_file(core::token_cache_path(), "x");
    frame();
    EXPECT_TRUE(gui_.shows(kResetUnreachableText));
    EXPECT_TRUE(gui_.shows(kWipeDeviceOnly));
    EXPECT_FALSE(gui_.shows(kConfirmReset));
}

TEST_F(FactoryReset, RefusalsRemoveNothing) {
    struct Case {
        const char* name;
        std::string_view typed;
        std::function<void(const fs::path&)> arrange;
        const char* error;
        bool passphrase_kept;
        bool cloud_unreachable;
    };
    // The second case overwrites the vault and nothing restores it, so it has to stay last: the
    // first case needs an intact vault to reject the passphrase. A rejected passphrase is cleared
    // from the field, whereas one that could not be checked is kept for another try.
    const Case cases[] = {
        {"wrong passphrase", "velvet harbor quietly juggles seventeen lantern", [](const fs::path&) {},
         "Incorrect Master Passphrase.", false, false},
        {"vault file unreadable, offline with a token cache", kPassphrase,
         [](const fs::path& d) {
             test::put_file(d / "local_vault.enc", "not an envelope");
             test::put_file(d / "tokencache.enc", "x");
         },
         "Could not verify passphrase against local vault.", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(user_data_path());
        open_dialog();
        // Taken after the case has arranged its files and before anything is typed, so any
        // difference later would come from the refused reset.
        const auto before = test::snapshot(user_data_path(), false);
        type_passphrase(c.typed);
        press_action(c.cloud_unreachable ? kWipeDeviceOnly : kConfirmReset);
        // One more frame draws the error that the finished check has left in the dialog.
        frame();
        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(dialog()->error, c.error);
        EXPECT_TRUE(gui_.shows(c.error));
        EXPECT_EQ(dialog()->passphrase.empty(), !c.passphrase_kept);
        EXPECT_EQ(dialog()->cloud_unreachable, c.cloud_unreachable);
        EXPECT_EQ(test::snapshot(user_data_path(), false), before);
        EXPECT_EQ(screen(), state::kUnlockedIndex);
        EXPECT_FALSE(state::FACTORY_RESET_RUNNING.load());
    }
}

TEST_F(FactoryReset, WrongPassphraseGivesTheFieldTheFocusAgain) {
    open_dialog();
    type_passphrase("nope");
    gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Enter], body());
    wait_for_check();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->error, "Incorrect Master Passphrase.");
    EXPECT_EQ(app_->focus_frames, 0);
    // No click happens between the refusal and this point, so the field can be active again just
    // because the dialog gave it the focus itself.
    gui_.frames(3, body());
    EXPECT_TRUE(gui_.find(kField)->active);
}

TEST_F(FactoryReset, WhileASaveRunsTheButtonIsDisabledAndEnterDoesNothing) {
    open_dialog();
    // Sets the shared flag by hand to imitate a running save, so the test needs no real worker and
    // has no timing to get right.
    app_->save_running->store(true);
    frame();
    EXPECT_FALSE(gui_.find(kConfirmReset)->enabled);
    // The passphrase is correct on purpose. If the vault survives Enter, the running save held the
    // reset back and not a failed check.
    type_passphrase(kPassphrase);
    gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Enter], body());
    frame();
    app_->save_running->store(false);
    EXPECT_EQ(screen(), state::kUnlockedIndex);
    EXPECT_TRUE(fs::exists(core::local_vault_path()));
}

TEST_F(FactoryReset, WhileTheCheckRunsNothingCanBePressedAgainAndALockAbandonsIt) {
    open_dialog();
    // A check whose worker never answers: the dialog keeps drawing with its action disabled.
    auto never = std::make_shared<ResetPassphraseCheck>();
    // A channel that no worker holds, so no answer can arrive and the dialog stays in its checking
    // state for as long as the test wants.
    never->channel = std::make_shared<PassphraseCheckChannel>();
    // A weak pointer lets the test see when the channel is given up without keeping it alive.
    // Moving the check into the dialog leaves the dialog as its owner, so closing the dialog must
    // make this pointer expire.
    const std::weak_ptr<PassphraseCheckChannel> idle = never->channel;
    dialog()->check = std::move(never);
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows(kCannotBeUndone));
    EXPECT_FALSE(gui_.find(kConfirmReset)->enabled);
    EXPECT_FALSE(gui_.find(kField)->enabled);
    // Cancel keeps working while the action and the field are disabled, so a slow check cannot
    // trap the user in the dialog.
    gui_.click(kCancelButton, body());
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(idle.expired());

    // A real check, and the watchdog's lock before any frame takes its answer: nothing is wiped.
    open_dialog();
    type_passphrase(kPassphrase);
    gui_.click(kConfirmReset, body());
    ASSERT_NE(dialog(), nullptr);
    ASSERT_NE(dialog()->check, nullptr);
    // Weak again, because here the worker holds the channel too. From this line until the lock no
    // frame is drawn, so the dialog has no chance to take the answer and start the reset.
    const std::weak_ptr<PassphraseCheckChannel> running = dialog()->check->channel;
    const auto before = test::snapshot(user_data_path(), false);
    // The timeout is armed and the test clock moved on by the same number of seconds, which
    // reaches the inactivity limit without real waiting. The watchdog's pass is then called
    // directly and must report that it locked.
    app_->auto_lock_secs->store(app_->config.inactivity_timeout_secs);
    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    ASSERT_TRUE(app::watchdog_pass({app_->auto_lock_secs, app_->state, app_->lock_notice}));
    // The lock has ended the session, so the old pointer must not be used any more.
    session_ = nullptr;
    // The channel expires once the worker has let go of it too. Waiting for that before the checks
    // makes sure that a late answer had its chance to do harm.
    for (int i = 0; i < 3000 && !running.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(running.expired());
    frame();
    EXPECT_EQ(screen(), 4U);  // the unlock screen over the vault file, which is still there
    EXPECT_FALSE(state::FACTORY_RESET_RUNNING.load());
    EXPECT_EQ(test::snapshot(user_data_path(), false), before);
}

TEST_F(FactoryReset, WipesTheLocalDataLogsAndClosesTheWindow) {
    for (const std::string& name : test::wiped_file_names()) {
        // The real vault is left alone because the passphrase is checked against it. Overwriting
        // it with "x" would end in a refusal instead of a wipe.
        if (name != "local_vault.enc") test::put_file(user_data_path() / name, "x");
    }
    // With a token cache but no client the dialog offers the device-only button, which is the one
    // pressed below.
    test::put_file(user_data_path() / "tokencache.enc", "x");
    open_dialog();
    type_passphrase(kPassphrase);
    const std::uint64_t generation = state::SESSION_GENERATION.load();
    press_action(kWipeDeviceOnly);
    {
        // The inner block releases the lock before the wait for the reset, whose worker needs the
        // same state, and before screen() is called. The busy state can be checked without a race
        // because it also stays after the wipe has finished.
        std::lock_guard lock(app_->state->mutex);
        const auto* busy = std::get_if<state::Busy>(&app_->state->state);
        ASSERT_NE(busy, nullptr);
        EXPECT_EQ(busy->message, "Deleting all data...");
        EXPECT_TRUE(busy->closing);
    }
    // Compared with "greater" and not with plus one, since what matters is that work from the old
    // session has become stale.
    EXPECT_GT(state::SESSION_GENERATION.load(), generation);
    wait_for_reset();
    EXPECT_FALSE(state::FACTORY_RESET_RUNNING.load());
    EXPECT_TRUE(gui::close_requested());
    for (const std::string& name : test::wiped_file_names()) EXPECT_FALSE(fs::exists(user_data_path() / name)) << name;
    EXPECT_TRUE(has_audit("SECURITY_AUDIT", "FACTORY RESET EXECUTED - User confirmed factory reset from Settings"));
    EXPECT_EQ(screen(), 6U);  // the busy screen stays until the window closes
}

TEST_F(FactoryReset, AFailedWipeShowsTheErrorScreen) {
    // A directory where a companion file should be: the wipe cannot remove it.
    fs::create_directories(user_data_path() / "local_vault.base.enc" / "inner");
    open_dialog();
    type_passphrase(kPassphrase);
    press_action(kConfirmReset);
    wait_for_reset();
    // A frame after the worker has ended, so that the result is in place before the state is
    // examined.
    frame();
    std::lock_guard lock(app_->state->mutex);
    const auto* error = std::get_if<state::Error>(&app_->state->state);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message,
              "Factory reset could not delete all local files (Failed to remove local vault files (location may be "
              "read-only or locked)). Check file permissions and remove local data manually.");
    EXPECT_TRUE(has_audit("WARN", "Factory reset could not remove all local files"));
    // The window has to stay open, because the user would otherwise not get to read that files
    // were left behind.
    EXPECT_FALSE(gui::close_requested());
}

TEST_F(FactoryReset, TheShellRefusesToCloseWhileAResetRuns) {
    state::FACTORY_RESET_RUNNING.store(true);
    EXPECT_FALSE(frame({.close_requested = true}).close_window);
    // Cleared by hand as no worker is there to do it. Besides allowing the second close request,
    // this keeps TearDown from waiting its full 30 seconds.
    state::FACTORY_RESET_RUNNING.store(false);
    EXPECT_TRUE(frame({.close_requested = true}).close_window);
}

class ConnectedFactoryReset : public FactoryReset {
  protected:
    void SetUp() override {
        FactoryReset::SetUp();
        ASSERT_TRUE(drive_.start());
    }
    // The base class goes first because it waits for the reset worker, which may still be talking
    // to the fake server. Stopping the server earlier could turn a running deletion into a
    // failure.
    void TearDown() override {
        FactoryReset::TearDown();
        drive_.stop();
    }
    void wait_for_screen(std::size_t index) {
        // Draws no frames, so the screen has to be changed by the worker itself. Like the other
        // waits it gives up silently after about 30 seconds, and the test checks the screen again.
        for (int i = 0; i < 3000 && screen() != index; ++i) std::this_thread::sleep_for(10ms);
    }
    test::FakeDrive drive_;
};

TEST_F(ConnectedFactoryReset, DeletesEveryListedCopyRefreshingAnExpiredTokenThenRevokesAndWipes) {
    // The negative lifetime gives the client an access token that has already run out, so the
    // deletion cannot begin without a refresh.
    session_->drive_client = drive_.client(-60);
    drive_.fake.add_file({1, 2, 3});
    drive_.fake.add_file({4, 5, 6});
    open_dialog();
    EXPECT_TRUE(gui_.shows(kResetCloudText));
    type_passphrase(kPassphrase);
    press_action(kConfirmReset);
    wait_for_reset();
    EXPECT_TRUE(gui::close_requested());
    EXPECT_TRUE(drive_.fake.files().empty());
    // Two files were added above, so exactly two delete requests must arrive. One request would
    // mean a missed copy and more would mean repeats.
    EXPECT_EQ(drive_.fake.requests(tarnwick::testing::FakeRoute::Delete).size(), 2U);
    // The expired token was refreshed before the deletion, and the grant revoked after it.
    EXPECT_FALSE(drive_.fake.requests(tarnwick::testing::FakeRoute::Token).empty());
    EXPECT_TRUE(drive_.refresh_token_revoked());
    EXPECT_FALSE(fs::exists(core::local_vault_path()));
    EXPECT_FALSE(fs::exists(core::token_cache_path()));
    EXPECT_TRUE(has_audit("SECURITY_AUDIT", "FACTORY RESET EXECUTED - User confirmed factory reset from Settings"));
}

TEST_F(ConnectedFactoryReset, AFailedDeletionReopensTheDialogWithTheKindAndRemovesNothing) {
    session_->drive_client = drive_.client();
    drive_.fake.add_file({1, 2, 3});
    tarnwick::testing::FakeKnob failing;
    // A server error with status 500 is reported to the user as a network error, which is the kind
    // named in the expected message.
    failing.status = 500;
    failing.body = "backend error";
    drive_.fake.set_knob(tarnwick::testing::FakeRoute::Delete, failing);
    open_dialog();
    const auto before = test::snapshot(user_data_path(), false);
    type_passphrase(kPassphrase);
    press_action(kConfirmReset);
    // The deletion takes the session off the screen and a failure brings it back, so the test
    // waits for the unlocked screen first and then for the worker to clear its flag.
    wait_for_screen(state::kUnlockedIndex);
    wait_for_reset();
    frame();
    ASSERT_EQ(screen(), state::kUnlockedIndex);
    // The session handed back is not the object that SetUp saw. The pointer has to be fetched
    // again before dialog() reads through it.
    session_ = state::session_of(app_->state->state);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->error,
              "Could not delete cloud vault (network error). Reconnect to delete both, or choose Wipe This Device "
              "Only.");
    // After the failure the dialog acts as if the cloud were out of reach and offers the
    // device-only wipe, even though the client is still there.
    EXPECT_TRUE(dialog()->cloud_unreachable);
    EXPECT_TRUE(gui_.shows(kWipeDeviceOnly));
    EXPECT_EQ(drive_.fake.files().size(), 1U);
    EXPECT_EQ(test::snapshot(user_data_path(), false), before);
    // The client came back with the session and was neither reset nor signed out.
    ASSERT_NE(session_->drive_client, nullptr);
    EXPECT_FALSE(drive_.refresh_token_revoked());
    EXPECT_FALSE(gui::close_requested());
}

TEST(FactoryResetTexts, DeletionFailureNamesTheKindOfTheDriveError) {
    // The detail "x" given to some of the errors must not turn up in the message, which names just
    // the kind. For example, not_found gives "Could not delete cloud vault (not found)" followed
    // by the fixed advice.
    const struct {
        drive::DriveError error;
        const char* kind;
    } cases[] = {
        {drive::DriveError::auth_error("x"), "authorization failed"},
        {drive::DriveError::network_error("x"), "network error"},
        {drive::DriveError::conflict(), "cloud copy changed (conflict)"},
        {drive::DriveError::not_found(), "not found"},
        {drive::DriveError::other("x"), "drive error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(cloud_delete_failed_text(c.error),
                  "Could not delete cloud vault (" + std::string(c.kind) +
                      "). Reconnect to delete both, or choose Wipe This Device Only.");
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
