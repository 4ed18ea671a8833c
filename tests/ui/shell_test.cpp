// The application shell driven through real headless frames: the busy and error screens, the
// rules every frame applies (toasts, close requests, the next screen applied at the end of the
// frame), the idle lock by frame and by watchdog, and background saves.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/lock.h"
#include "clipboard.h"
#include "fsutil.h"
#include "gui/charmap.h"
#include "gui/repaint.h"
#include "jobs/save.h"
#include "storage/open.h"
#include "storage/unwritten.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "sync/sync.h"
#include "views/auth/auth.h"
#include "views/status.h"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using test::GuiHarness;
namespace fs = std::filesystem;

// Adds one helper for the tests that call the save task directly on their own thread instead of
// waiting for a frame to start one, so that its effects can be checked as soon as it returns.
class Shell : public test::AppTest {
  protected:
    // A background save of the session as the frame starts one: current generation, marked running.
    jobs::SaveJob running_save_job(const state::VaultSession& s) {
        // The state, the runtime, the running flag and the retry record are the App's own, so what
        // the task does through the job shows up in app_ and in the open session.
        jobs::SaveJob job;
        job.key = s.key;
        // Read now, so that the task takes the job as belonging to the open session. A job whose
        // number has fallen behind leaves the session as it was, which
        // FailedBackgroundSaveSchedulesARetryAndTellsTheUser shows by lowering it by one.
        job.generation = state::SESSION_GENERATION.load();
        job.state = app_->state;
        job.runtime = app_->runtime;
        job.save_running = app_->save_running;
        job.save_retry = app_->save_retry;
        // Set by hand because no frame starts this job. While it is set a frame starts no save of
        // its own, and the task clears it when it ends.
        job.save_running->store(true);
        return job;
    }
};

// The notice depends on closing alone, the button on closing with no reset running: during a reset
// the user is told the window will close but is not offered a way to leave early.
TEST_F(Shell, BusyScreenOffersTheEarlyExitOnlyWhenClosingAndNoResetRuns) {
    struct Case {
        bool closing;
        bool reset_running;
        bool notice;
        bool exit_button;
    };
    for (const Case c :
         {Case{false, false, false, false}, Case{true, false, true, true}, Case{true, true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << "closing " << c.closing << ", reset " << c.reset_running);
        state::FACTORY_RESET_RUNNING.store(c.reset_running);
        set_state(state::Busy{"Encrypting and Uploading...", c.closing});
        frame();
        EXPECT_TRUE(gui_.shows("busy_spinner"));
        EXPECT_TRUE(gui_.shows("Encrypting and Uploading..."));
        EXPECT_EQ(gui_.shows("Closing immediately after save..."), c.notice);
        EXPECT_EQ(gui_.shows("Exit Now (Changes Already Saved Locally)"), c.exit_button);
    }
}

TEST_F(Shell, ExitNowEndsTheSessionWorkAndClosesTheWindow) {
    // Starts at a nonzero value so that the later check for 0 proves that the click cleared it.
    state::SYNC_FLAGS.remote_newer_format.store(5);
    set_state(state::Busy{"Deleting all data...", true});
    frame();
    // Both counters are read after the screen was drawn and just before the click, so the exact "+
    // 1" below counts what the click did and nothing earlier.
    const auto session_before = state::SESSION_GENERATION.load();
    const auto sync_before = state::SYNC_GENERATION.load();
    gui_.click("Exit Now (Changes Already Saved Locally)", body());
    EXPECT_TRUE(gui::close_requested());
    EXPECT_EQ(state::SESSION_GENERATION.load(), session_before + 1);
    EXPECT_EQ(state::SYNC_GENERATION.load(), sync_before + 1);
    EXPECT_EQ(state::SYNC_FLAGS.remote_newer_format.load(), 0U);
    // The closing job's late result falls on the floor.
    EXPECT_FALSE(state::store_screen_if_current(*app_->state, session_before, state::Error{"late"}));
}

// The two labels come from the error's second field: left out, the button reads "Try Again"; true,
// it reads "Retry Connection". Each half also checks that the other label is absent or that its
// own button leads back to the start.
TEST_F(Shell, ErrorScreenRetriesThroughTheStartDecisionAtTheEndOfTheFrame) {
    // A local error offers to try again, a failed connection to retry it; both go back to the
    // start decision.
    set_state(state::Error{"Failed to read local offline vault (it is not a regular file)"});
    frame();
    EXPECT_TRUE(gui_.shows("Error"));
    EXPECT_TRUE(gui_.shows(views::auth::kVersionText));
    EXPECT_TRUE(gui_.shows("Failed to read local offline vault (it is not a regular file)"));
    EXPECT_FALSE(gui_.shows("Retry Connection"));
    gui_.click("Try Again", body());
    // Index 0 is Starting, the first alternative of the state variant. The click asks for it and
    // the frame puts it in place at its end, so it can be read as soon as the click returns.
    EXPECT_EQ(screen(), 0U);

    set_state(state::Error{"Failed to connect to Google Drive: timed out", true});
    frame();
    EXPECT_FALSE(gui_.shows("Try Again"));
    gui_.click("Retry Connection", body());
    EXPECT_EQ(screen(), 0U);
}

TEST_F(Shell, KeyboardAloneReachesAButtonAndSpacePressesIt) {
    set_state(state::Error{"Failed to read local offline vault"});
    gui_.frames(2, body());
    // The arrow key gives the keyboard focus to a button. ImGui settles such a move from the items
    // drawn in a frame, so one more frame runs before the test looks at the result.
    gui_.press(ImGuiKey_DownArrow, body());
    gui_.frame(body());
    // The index is taken from a default-made Error, so the check still holds if the alternatives
    // of the variant change places.
    EXPECT_EQ(screen(), state::AppState(state::Error{}).index());  // moving the focus presses nothing
    gui_.press(ImGuiKey_Space, body());
    EXPECT_EQ(screen(), 0U);  // "Try Again": back to the start decision
}

TEST_F(Shell, EnterAndKeypadEnterPressTheFocusedButtonToo) {
    for (const int key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
        SCOPED_TRACE(key == ImGuiKey_Enter ? "Enter" : "keypad Enter");
        set_state(state::Error{"Failed to read local offline vault"});
        gui_.frames(2, body());
        // The number of arrow presses needed depends on what else on the screen can take the
        // focus, so the loop stops as soon as the button has it. Four tries keep it finite; if
        // they are not enough, the assertion after the loop fails.
        for (int i = 0; i < 4 && !gui_.find("Try Again")->focused; ++i) {
            gui_.press(ImGuiKey_DownArrow, body());
            gui_.frame(body());
        }
        ASSERT_TRUE(gui_.find("Try Again")->focused);
        // Checked before the key goes down, so that the return to the start below can come from
        // Enter alone and not from the arrow presses.
        EXPECT_EQ(screen(), state::AppState(state::Error{}).index());
        gui_.press(key, body());
        EXPECT_EQ(screen(), 0U);  // back to the start decision
    }
}

// The badge follows the storage a screen works with and not just the kind of screen: CreateVault
// shows it when made without a drive client and hides it when made with one.
TEST_F(Shell, ModeBadgeOnlyUnderLocalUnlockAndCreateScreens) {
    struct Case {
        // A function rather than a ready state, so that each screen is built when its turn comes.
        // Lambdas that capture nothing convert to this plain pointer.
        state::AppState (*make)();
        bool badge;
    };
    const Case cases[] = {
        {[] { return state::AppState(state::UnlockVault{}); }, true},
        {[] { return state::AppState(state::CreateVault{}); }, true},
        {[] {
             return state::AppState(state::CreateVault{std::nullopt, test::stand_in_drive_client(), nullptr});
         },
         false},
        {[] {
             return state::AppState(state::Busy{"Decrypting...", false});
         },
         false},
        {[] { return state::AppState(state::Error{"x"}); }, false},
    };
    for (const Case& c : cases) {
        set_state(c.make());
        SCOPED_TRACE(screen());
        frame();
        EXPECT_EQ(gui_.shows("Local Vault Mode"), c.badge);
        // This test sets no data directory override, so the portable wording must stay away even
        // where the local badge is shown.
        EXPECT_FALSE(gui_.shows("Portable Mode"));
    }
}

TEST_F(Shell, ToastLastsTwoAndAHalfSecondsBelowThirtyOneBytesElseFive) {
    struct Case {
        std::size_t bytes;
        state::Clock::duration still_shown;
        state::Clock::duration gone;
    };
    // Each pair of times lies 100 ms either side of the limit. For 30 bytes the limit is 2.5 s, so
    // the toast is there at 2.4 s and gone at 2.6 s; one byte more moves the limit to 5 s.
    for (const Case c : {Case{30, 2400ms, 2600ms}, Case{31, 4900ms, 5100ms}}) {
        SCOPED_TRACE(c.bytes);
        // With margins of 100 ms, real time passing between the frames could change the outcome,
        // so the clock moves only when told to.
        state::testing::freeze_clock();
        const std::string text(c.bytes, 't');
        app_->post_toast(text);
        frame();
        EXPECT_TRUE(gui_.shows(text));
        state::testing::advance_clock(c.still_shown);
        frame();
        EXPECT_TRUE(gui_.shows(text));
        // Only the difference is added, since the clock has already moved: 2600 - 2400 = 200 ms
        // more brings the total since posting to 2600 ms.
        state::testing::advance_clock(c.gone - c.still_shown);
        frame();
        EXPECT_FALSE(gui_.shows(text));
        // An expired toast is removed from the App and not merely left undrawn.
        EXPECT_FALSE(app_->toast.has_value());
    }
}

// One request meets four situations in turn: no vault open (closes), a reset running (refused),
// unsaved edits (refused, with the prompt raised) and the same vault once saved (closes).
TEST_F(Shell, CloseRequestIsRefusedDuringResetAndPromptsForUnsavedChanges) {
    EXPECT_TRUE(frame({true}).close_window);

    state::FACTORY_RESET_RUNNING.store(true);
    EXPECT_FALSE(frame({true}).close_window);
    // The flag is global, so it must be cleared before the next step; otherwise the refusal there
    // could come from the reset and not from the unsaved edits.
    state::FACTORY_RESET_RUNNING.store(false);

    state::VaultSession& session = unlock(/*unsaved=*/true);
    session.read_only = true;  // keeps the save job from catching up during the frame
    EXPECT_FALSE(frame({true}).close_window);
    EXPECT_TRUE(session.exit_prompt);

    // Equal times are what a finished save leaves behind: the session no longer counts as unsaved,
    // so the same request now goes through.
    session.saved_updated_at = session.vault.updated_at;
    EXPECT_TRUE(frame({true}).close_window);
}

TEST_F(Shell, EndingTheSessionInAFrameTearsItDownAndWipesTheAppSecrets) {
    unlock();
    frame();
    // These secrets and selections live in the App and not in the VaultSession, so dropping the
    // session would not remove them. Ending the session has to clear each one itself, and the
    // checks at the end go through them in turn.
    app_->pre_unlock.passphrase.append("typed passphrase");
    app_->generator.open = true;
    app_->generator.generated.append("generated");
    app_->selected_entry_id = SecretString("9b8a7c6d", 8);
    app_->revealed_password = state::RevealedPassword{SecretString("9b8a7c6d", 8), state::now()};
    const auto before = state::SESSION_GENERATION.load();
    // Exactly the timeout and not a second more: the idle lock is due when the limit is reached,
    // not when it is passed.
    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    frame();  // the idle lock asks for Starting; the frame applies it at its end
    EXPECT_EQ(screen(), 0U);
    // The counter must have moved on, by however much, for work begun under the old session to be
    // told apart from work of the next one.
    EXPECT_GT(state::SESSION_GENERATION.load(), before);
    EXPECT_TRUE(app_->pre_unlock.passphrase.empty());
    EXPECT_TRUE(app_->generator.generated.empty());
    EXPECT_FALSE(app_->generator.open);
    EXPECT_FALSE(app_->selected_entry_id.has_value());
    EXPECT_FALSE(app_->revealed_password.has_value());
}

TEST_F(Shell, IdleFrameLocksOnTheSecondSavingFirstAndInputPostponesIt) {
    state::testing::freeze_clock();
    state::VaultSession& session = unlock(/*unsaved=*/true);
    session.read_only = true;       // no background save: the lock itself must save
    gui_.move_mouse(ImVec2(5, 5));  // ImGui sees no movement from an unknown position
    frame();
    session.read_only = false;
    // One second short of the 120-second timeout, so the vault must still be open.
    state::testing::advance_clock(119s);
    frame();
    EXPECT_EQ(screen(), state::kUnlockedIndex);

    // Any input starts the idle time again. After the next 119 seconds, 238 have passed since the
    // vault was opened but 119 since this movement, so it stays open; one second more makes 120
    // and locks it.
    gui_.move_mouse(ImVec2(10, 10));
    frame();  // activity: the idle time starts again
    state::testing::advance_clock(119s);
    frame();
    EXPECT_EQ(screen(), state::kUnlockedIndex);

    // The key and the time of the edit are copied out first, because the lock destroys the session
    // and leaves the reference dangling.
    auto key = session.key;
    const auto updated_at = session.vault.updated_at;
    state::testing::advance_clock(1s);
    frame();
    EXPECT_EQ(screen(), 0U);
    // A session made only to carry the key, since saved_vault opens the file with the key of the
    // session it is given.
    const state::VaultSession probe(test::sample_vault(), key);
    const auto saved = saved_vault(probe);
    ASSERT_TRUE(saved.has_value());
    // The same time of change shows that the file holds the edited revision and not an earlier
    // one.
    EXPECT_EQ(saved->vault.updated_at, updated_at);
}

// Locking wins over saving: when the write fails the vault is closed all the same, and the user
// learns of it on the screen that follows.
TEST_F(Shell, FailedSaveBeforeAnIdleLockShowsTheWarningAndStillLocks) {
    state::VaultSession& session = unlock(/*unsaved=*/true);
    session.read_only = true;
    // Read-only for this one frame, so that it does not start a background save of the edit before
    // the fault is in place.
    frame();
    session.read_only = false;
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO);
    state::testing::advance_clock(120s);
    frame();
    EXPECT_EQ(screen(), 0U);
    // The frame before put the new screen in place at its end, after it had drawn. The warning can
    // therefore first be seen in this one.
    frame();
    EXPECT_TRUE(
        gui_.shows("Warning: Could not save latest changes before auto-lock (I/O error); they will be saved after you "
                   "unlock again"));
    // The changes that could not be written outlive the session, as the warning promises. They are
    // dropped here so that they do not reach another test.
    storage::drop_unwritten_envelope();
}

TEST_F(Shell, ClipboardClearedOnTimeOnlyWhenItStillHoldsTheCopy) {
    if (!test::kHelperClipboard) GTEST_SKIP() << test::kNoHelperClipboard;
    // The fake clipboard keeps its contents in this file, so the test can change them behind the
    // program's back and read what is left afterwards.
    const fs::path store = install_fake_clipboard();
    clipboard::testing::reset();

    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "something else copied meanwhile" : "still the secret");
        state::testing::freeze_clock();
        state::VaultSession& session = unlock();
        app_->config.clipboard_timeout_secs = 30;
        ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
        // Set by hand, as copying a field would set it: this is the moment from which the timeout
        // counts.
        session.clipboard_copied_at = state::now();
        // Stands for another program copying something after the secret. The text no longer
        // matches the copy, so the timeout must leave it alone.
        if (replaced) test::put_file(store, "a recipe");
        state::testing::advance_clock(29s);
        frame();
        EXPECT_TRUE(session.clipboard_copied_at.has_value());
        state::testing::advance_clock(1s);
        frame();
        // The countdown ends in both cases. The toast and the emptied clipboard come only when the
        // secret was still there, so the user is not told of a clearing that did not happen.
        EXPECT_FALSE(session.clipboard_copied_at.has_value());
        EXPECT_EQ(session.toast.has_value() && session.toast->text == "Clipboard cleared", !replaced);
        EXPECT_EQ(test::read_file(store), replaced ? "a recipe" : "");
    }
}

TEST_F(Shell, WatchdogLocksAnUndrawnVaultSavingFirst) {
    state::VaultSession& session = unlock(/*unsaved=*/true);
    session.read_only = true;
    // The shortest whole number of seconds, to keep the wait below short: this test runs in real
    // time.
    app_->config.inactivity_timeout_secs = 1;
    // Cleared so that the next frame takes the watchdog as not yet started and starts it.
    app_->watchdog_started = false;
    frame();  // starts the watchdog and hands it the timeout; no frame is drawn after this
    {
        // The watchdog thread now works on the same state, so the session may be touched only
        // under the mutex. Read-only kept the frame from saving; lifting it leaves the save to the
        // lock.
        std::lock_guard lock(app_->state->mutex);
        session.read_only = false;
    }
    auto key = session.key;
    const auto before = state::SESSION_GENERATION.load();
    // Polls for up to 100 times 50 ms, five seconds, for a lock due after about one. The loop ends
    // as soon as the screen changes.
    for (int i = 0; i < 100 && screen() != 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(screen(), 0U);
    EXPECT_GT(state::SESSION_GENERATION.load(), before);
    const state::VaultSession probe(test::sample_vault(), key);
    EXPECT_TRUE(saved_vault(probe).has_value());

    // The watchdog ends the session but does not clear the App's own fields; the frame does that
    // when it finds the vault closed. Without this step a passphrase typed before the lock would
    // stay in memory.
    app_->pre_unlock.passphrase.append("left over");
    frame();  // the frame after the lock wipes the App's secrets
    EXPECT_TRUE(app_->pre_unlock.passphrase.empty());
}

// The worker must lose whichever thread gets the mutex first. If it is the worker, a session is
// open and may not be replaced; if it is the lock, the generation has moved past the captured
// number.
TEST_F(Shell, WorkerResultNeverReplacesASessionOrOutlivesALock) {
    // Which thread comes first is left to chance, so many rounds are run to meet both orders.
    for (int round = 0; round < 200; ++round) {
        unlock();
        const std::uint64_t captured = state::SESSION_GENERATION.load();
        std::atomic<bool> go{false};
        // Starts as true, so the assertion passes only if the worker really ran and was refused.
        bool stored = true;
        std::thread worker([&] {
            // The worker spins until released, so that both threads reach the mutex at nearly the
            // same moment. Otherwise the time taken to start the thread would nearly always let
            // the lock go first.
            while (!go.load()) {
            }
            stored = state::store_screen_if_current(*app_->state, captured, state::Error{"stale"});
        });
        go.store(true);
        {
            // The generation and the screen change under one hold of the mutex. Between the two
            // steps a worker could otherwise find the session gone while its number still counted
            // as current.
            std::lock_guard lock(app_->state->mutex);
            state::session_teardown();
            app_->state->state = state::Starting{};
        }
        worker.join();
        ASSERT_FALSE(stored);
        ASSERT_EQ(screen(), 0U);
    }
}

TEST_F(Shell, SaveRetryDelaysDoubleUpToThirtySeconds) {
    // The delay is two seconds doubled once per failure: 2, 4, 8, 16, and then 32 is cut to 30.
    // The large counts check that the doubling cannot overflow and turn the delay short again.
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {{0, 2s},  {1, 4s},  {2, 8s},   {3, 16s},
                                                                    {4, 30s}, {5, 30s}, {40, 30s}, {UINT32_MAX, 30s}};
    for (const auto& [failures, delay] : cases) EXPECT_EQ(jobs::save_retry_delay(failures), delay) << failures;

    state::SaveRetryState retry;
    // The counter stays at its largest value. If it wrapped round to 0, the next delay would drop
    // from 30 seconds to 2.
    retry.failures = UINT32_MAX;
    jobs::schedule_save_retry(retry, state::Clock::time_point{}, 9);
    EXPECT_EQ(retry.failures, UINT32_MAX);
}

TEST_F(Shell, ConflictRetryDelaysDoubleFromOneSecondUpToAMinute) {
    // Starts at one second, and the cap takes hold at the seventh conflict, where 64 would exceed
    // 60. The counter is held at its maximum here too, for the same reason as with failed saves.
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
        {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 32s}, {6, 60s}, {7, 60s}, {UINT32_MAX, 60s}};
    for (const auto& [conflicts, delay] : cases) EXPECT_EQ(jobs::conflict_retry_delay(conflicts), delay) << conflicts;

    state::SaveRetryState retry;
    retry.conflicts = UINT32_MAX;
    jobs::schedule_conflict_retry(retry, state::Clock::time_point{});
    EXPECT_EQ(retry.conflicts, UINT32_MAX);
}

// While uploads wait out a conflict, an edit is still saved on this device at once, once; the
// upload of the latest revision is due when the wait ends, and an edit does not shorten it.
TEST_F(Shell, ConflictBackOffHoldsUploadsButNotLocalSaves) {
    // A made-up time instead of the running clock, so that each instant below is exact.
    const state::Clock::time_point t0 = state::Clock::time_point{} + 1h;
    state::SaveRetryState retry;
    jobs::schedule_conflict_retry(retry, t0);
    jobs::schedule_conflict_retry(retry, t0);  // the second in a row: two seconds
    EXPECT_TRUE(jobs::uploads_held(retry, t0 + 1s));
    // The wait covers its start but not its end: with a delay of two seconds, uploads are free
    // again at exactly t0 + 2s.
    EXPECT_FALSE(jobs::uploads_held(retry, t0 + 2s));
    EXPECT_EQ(jobs::save_wake_time(retry, t0), t0 + 2s);

    EXPECT_TRUE(jobs::save_due(retry, 100, t0));  // saved locally
    // Written by hand in place of the save itself: it notes which revision is already on this
    // device, so the same one is not saved again while the upload waits.
    retry.saved_while_held = 100;
    EXPECT_FALSE(jobs::save_due(retry, 100, t0 + 1s));
    EXPECT_TRUE(jobs::save_due(retry, 101, t0 + 1s));  // another edit: saved locally too
    retry.saved_while_held = 101;
    EXPECT_FALSE(jobs::save_due(retry, 101, t0 + 1s));
    EXPECT_TRUE(jobs::uploads_held(retry, t0 + 1s));
    // The same revision 101 that was not due a second earlier is due now. The note of a local save
    // counts only during the wait, since the revision has still to be uploaded.
    EXPECT_TRUE(jobs::save_due(retry, 101, t0 + 2s));  // the wait is over: the upload is due
    EXPECT_EQ(jobs::save_wake_time(retry, t0 + 2s), std::nullopt);

    // A failed local save meanwhile keeps its own back-off, which comes first.
    jobs::schedule_save_retry(retry, t0, 101);
    // The first failure waits two seconds from t0, so the save is held even though revision 101 is
    // the newest, and the next wake-up is at t0 + 2s.
    EXPECT_FALSE(jobs::save_due(retry, 101, t0 + 1s));
    EXPECT_EQ(jobs::save_wake_time(retry, t0 + 1s), t0 + 2s);
}

// A frame starts a save only if the vault has unsaved edits, is not read-only, has no save or sync
// pass running and is not waiting after a failure. An edit made since that failure ends the wait,
// even after a refusal for size.
TEST_F(Shell, FrameSaveGate) {
    struct Case {
        const char* name;
        bool unsaved;
        bool read_only;
        bool save_running;
        bool sync_active;
        bool retry_waiting;  // a failed save of the current revision, retry not yet due
        bool changed_since_failure;
        bool starts;
        bool too_large = false;  // the failure was the size refusal: no timed retry
    };
    const Case cases[] = {
        {"unsaved", true, false, false, false, false, false, true},
        {"saved", false, false, false, false, false, false, false},
        {"read-only", true, true, false, false, false, false, false},
        {"job running", true, false, true, false, false, false, false},
        {"sync pass running", true, false, false, true, false, false, false},
        {"back-off", true, false, false, false, true, false, false},
        {"changed after failure", true, false, false, false, true, true, true},
        {"too large, unchanged", true, false, false, false, true, false, false, true},
        {"too large, changed after", true, false, false, false, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state::VaultSession& s = unlock(c.unsaved);
        s.read_only = c.read_only;
        if (c.sync_active) s.sync_activity->text = "Checking Google Drive...";
        app_->save_running->store(c.save_running);
        {
            std::lock_guard lock(app_->save_retry->mutex);
            // The back-off belongs to the App and not to the session, so a new unlock does not by
            // itself clear what the case before left.
            app_->save_retry->state.reset();
            if (c.retry_waiting) {
                // A failure long ago: any timed retry would be due.
                jobs::schedule_save_retry(app_->save_retry->state, c.too_large ? state::now() - 1h : state::now(),
                                          s.vault.updated_at, c.too_large);
                // The record names the revision whose save failed. Moving it back by 5 makes the
                // vault's own time differ from it, just as an edit after the failure would.
                if (c.changed_since_failure) app_->save_retry->state.pending = s.vault.updated_at - 5;
            }
        }
        app_->last_screen = state::kUnlockedIndex;  // no screen change, which would reset the back-off
        app_->was_unlocked = true;
        // A quick save may already have ended when the flag is read after the frame. Its mark is
        // then the changed saved time, so either sign counts as a start.
        const std::uint64_t saved_before = s.saved_updated_at;
        frame();
        // In the "job running" case the flag was set by the test, so finding it set proves nothing
        // there.
        const bool started = !c.save_running && app_->save_running->load();
        // The worker must be done before the next case replaces the session and sets the flag for
        // itself.
        if (started) wait_for_save();
        app_->save_running->store(false);
        std::lock_guard lock(app_->state->mutex);
        EXPECT_EQ(started || s.saved_updated_at != saved_before, c.starts);
    }
}

TEST_F(Shell, FailedBackgroundSaveSchedulesARetryAndTellsTheUser) {
    state::VaultSession& s = unlock(/*unsaved=*/true);
    jobs::SaveJob job = running_save_job(s);
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, EROFS);
    const state::Clock::time_point before = state::now();
    // An empty result does not mean failure: the successful save at the end of this test returns
    // the same. What tells them apart is the toast, the unsaved state and the retry record.
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    EXPECT_FALSE(app_->save_running->load());
    ASSERT_TRUE(s.toast.has_value());
    EXPECT_EQ(s.toast->text, "Save failed (will retry): File is read-only or write-protected (I/O error)");
    EXPECT_TRUE(s.unsaved());
    {
        std::lock_guard lock(app_->save_retry->mutex);
        const state::SaveRetryState& r = app_->save_retry->state;
        EXPECT_EQ(r.failures, 1U);
        EXPECT_EQ(r.pending, s.vault.updated_at);
        ASSERT_TRUE(r.next_attempt.has_value());
        // A first failure is retried after two seconds, counted from a moment inside the task and
        // so slightly later than "before". The upper bound of three seconds leaves room for that
        // and still rules out the four-second step.
        EXPECT_GE(*r.next_attempt - before, 2s);
        EXPECT_LT(*r.next_attempt - before, 3s);
    }
    fsutil::testing::clear_faults();
    // A job from a session that has ended changes nothing.
    job.generation -= 1;
    job.save_running->store(true);
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    EXPECT_TRUE(s.unsaved());
    job.generation += 1;
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    EXPECT_FALSE(s.unsaved());
    std::lock_guard lock(app_->save_retry->mutex);
    // A save that goes through resets the count, so a later failure starts again from the shortest
    // delay.
    EXPECT_EQ(app_->save_retry->state.failures, 0U);
}

TEST_F(Shell, AVaultTooLargeToSaveKeepsItsEditsAndWaitsForAChange) {
    state::VaultSession& s = unlock_saved();
    // The bytes of the last good file, to compare after the refusal: an oversized vault must be
    // turned away before the file is replaced.
    const std::string saved_file = test::read_file(core::local_vault_path());
    // An edit that takes the vault past the size every reader accepts.
    vault::PasswordEntry& entry = s.vault.root.subfolders.front().entries.front();
    // Three quarters of the limit, 48 of 64 MiB. The text alone would still fit; it is the growth
    // when the vault is sealed that takes it over.
    entry.notes = vault::WipedText(std::string(storage::kMaxEnvelopeBytes / 4 * 3, 'n'));
    // Moves the vault's time of change, which is what makes the session count as unsaved. Changing
    // the field alone would not be noticed.
    s.vault.touch();
    jobs::SaveJob job = running_save_job(s);
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    ASSERT_TRUE(s.toast.has_value());
    EXPECT_EQ(s.toast->text, "Save failed: Vault would exceed the maximum size (64 MiB)");
    EXPECT_TRUE(s.unsaved());
    // The edit is kept whole in memory, neither cut short nor taken back, so the user can still
    // shorten it.
    EXPECT_EQ(entry.notes->view().size(), storage::kMaxEnvelopeBytes / 4 * 3);
    EXPECT_EQ(test::read_file(core::local_vault_path()), saved_file);
    {
        std::lock_guard lock(app_->save_retry->mutex);
        state::SaveRetryState& r = app_->save_retry->state;
        // Takes the place of a retry time: trying the same vault again could only fail in the same
        // way, at the cost of sealing it each time.
        EXPECT_TRUE(r.until_changed);
        EXPECT_FALSE(r.next_attempt.has_value());
        // However long it waits, the same vault is not sealed again.
        EXPECT_FALSE(jobs::save_due(r, s.vault.updated_at, state::now() + 24h));
    }
    // The edit shortened again: the next save is due at once and goes through.
    entry.notes = vault::WipedText(std::string("short again"));
    s.vault.touch();
    {
        std::lock_guard lock(app_->save_retry->mutex);
        // The new time of change no longer matches the revision that was refused, which lifts the
        // hold without any delay.
        EXPECT_TRUE(jobs::save_due(app_->save_retry->state, s.vault.updated_at, state::now()));
    }
    job.save_running->store(true);
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    EXPECT_FALSE(s.unsaved());
    auto opened = saved_vault(s);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->vault.root.subfolders.front().entries.front().notes->view(), "short again");
}

TEST(SaveFailedToast, BlamesWriteProtectionOnlyForPermissionAndReadOnlyErrors) {
    const std::string protected_text = "Save failed (will retry): File is read-only or write-protected (I/O error)";
    struct Case {
        const char* name;
        storage::StorageError error;
        std::string expected;
    };
    // Three error numbers share the write-protection text, where the user can do something about
    // the medium or its permissions. The others keep their own message, and the size refusal
    // leaves out "will retry" because no timed retry follows it.
    const Case cases[] = {
        {"read-only file system", storage::StorageError::from(fsutil::io_error_from_errno(EROFS)), protected_text},
        {"permission denied", storage::StorageError::from(fsutil::io_error_from_errno(EACCES)), protected_text},
        {"operation not permitted", storage::StorageError::from(fsutil::io_error_from_errno(EPERM)), protected_text},
        {"disk full", storage::StorageError::from(fsutil::io_error_from_errno(ENOSPC)),
         "Save failed (will retry): I/O error: No space left on device (os error 28)"},
#ifdef EDQUOT  // no disk quotas in the Windows C runtime's numbering
        {"quota", storage::StorageError::from(fsutil::io_error_from_errno(EDQUOT)),
         "Save failed (will retry): I/O error: Disk quota exceeded (os error 122)"},
#endif
        {"device error", storage::StorageError::from(fsutil::io_error_from_errno(EIO)),
         "Save failed (will retry): I/O error: Input/output error (os error 5)"},
        {"not a regular file",
         storage::StorageError::from(
             fsutil::IoError{fsutil::IoErrorKind::InvalidInput, 0, std::string(fsutil::kDestinationNotRegular)}),
         "Save failed (will retry): I/O error: destination is not a regular file"},
        {"format", storage::StorageError::format("Vault JSON serialization failed"),
         "Save failed (will retry): Format error: Vault JSON serialization failed"},
        {"too large", storage::StorageError::vault_too_large(),
         "Save failed: Vault would exceed the maximum size (64 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jobs::save_failed_toast(c.error), c.expected);
    }
}

TEST_F(Shell, FullDiskDuringBackgroundSaveIsReportedAsSuch) {
    state::VaultSession& s = unlock(/*unsaved=*/true);
    jobs::SaveJob job = running_save_job(s);
    // The failure comes while the data is being written, before the rename that would put the new
    // file in place.
    fsutil::testing::set_fault(fsutil::testing::Step::Write, ENOSPC, 100);
    EXPECT_FALSE(jobs::save_and_upload_task(job).has_value());
    fsutil::testing::clear_faults();
    ASSERT_TRUE(s.toast.has_value());
    EXPECT_EQ(s.toast->text, "Save failed (will retry): I/O error: No space left on device (os error 28)");
    EXPECT_TRUE(s.unsaved());
}

}  // namespace
}  // namespace tarnwick::app

namespace tarnwick::views {
namespace {

using namespace std::chrono_literals;

TEST(StatusCountdown, EmptiesFromFullAndRoundsTheSecondsUp) {
    struct Case {
        state::Clock::duration elapsed;
        std::optional<std::uint64_t> seconds;
        float fill;
    };
    // With a timeout of 30 s, 500 ms gone leaves 29.5 s: shown as 30, with the bar at 29.5/30. At
    // 29.5 s the half second left still reads 1, so 0 is never shown; at exactly 30 s there is no
    // countdown.
    const Case cases[] = {{0s, 30, 1.0F},
                          {500ms, 30, 29.5F / 30},
                          {29500ms, 1, 0.5F / 30},
                          {30s, std::nullopt, 0},
                          {31s, std::nullopt, 0}};
    for (const Case& c : cases) {
        const auto got = clipboard_countdown(c.elapsed, 30);
        ASSERT_EQ(got.has_value(), c.seconds.has_value());
        // The assertion above has shown that both are empty or both are set, so there is nothing
        // left to compare for a finished countdown.
        if (!got) continue;
        EXPECT_EQ(got->seconds_left, *c.seconds);
        EXPECT_NEAR(got->fill, c.fill, 1e-5);
    }
}

}  // namespace
}  // namespace tarnwick::views

namespace tarnwick::app {
namespace {

TEST_F(Shell, StatusPanelShowsTheFirstLineThatAppliesWithItsAction) {
    struct Case {
        const char* line;
        const char* button;  // nullptr: none
        std::function<void(state::VaultSession&, App&, const fs::path& data)> arrange;
    };
    const Case cases[] = {
        {"Status: Read-only local copy", nullptr,
         [](state::VaultSession& s, App& a, const fs::path&) {
             // Two conditions hold at once here, read-only and a running save, and the read-only
             // line has to win.
             s.read_only = true;
             a.save_running->store(true);
         }},
        {"Status: Saving to Google Drive...", nullptr,
         [](state::VaultSession&, App& a, const fs::path&) { a.save_running->store(true); }},
        {"Status: Authorizing Google Drive in browser...", "Cancel",
         [](state::VaultSession& s, App&, const fs::path&) {
             s.sync_activity->text = "Authorizing Google Drive in browser...";
             s.sync_activity->kind = state::ActivityKind::Authorizing;
         }},
        // The button follows what the pass does, not the words it shows.
        {"Status: Authorizing is what this text says", nullptr,
         [](state::VaultSession& s, App&, const fs::path&) {
             s.sync_activity->text = "Authorizing is what this text says";
             s.sync_activity->kind = state::ActivityKind::Syncing;
         }},
        {"Status: Checking Google Drive...", nullptr,
         [](state::VaultSession& s, App&, const fs::path&) { s.sync_activity->text = "Checking Google Drive..."; }},
        {"Status: Cloud conflict pending review", "Review...",
         [](state::VaultSession&, App&, const fs::path& d) {
             test::put_file(d / "local_vault.enc.pending_remote", "x");
         }},
        {"Status: Cloud conflict pending review", nullptr,
         [](state::VaultSession& s, App&, const fs::path&) {
             // The conflict is already open as a dialog, so the line is the same but the button to
             // open it is left out.
             s.modal = state::modal::RollbackWarning{9, 8, {}};
         }},
        {"Status: Retrying sync with Google Drive in 4 s...", nullptr,
         [](state::VaultSession& s, App& a, const fs::path&) {
             s.drive_client = test::stand_in_drive_client();
             s.saved_updated_at = s.vault.updated_at - 1;
             std::lock_guard lock(a.save_retry->mutex);
             // 3.5 s are shown as 4 because the seconds are rounded up. The half second is also
             // the time the frame has to be drawn in before the text would read 3.
             a.save_retry->state.upload_after = state::now() + 3500ms;
             a.save_retry->state.saved_while_held = s.vault.updated_at;  // saved on this device already
         }},
        {"Status: Synced with Google Drive", nullptr,
         [](state::VaultSession& s, App&, const fs::path&) { s.drive_client = test::stand_in_drive_client(); }},
        {"Status: Cloud vault requires Tarnwick update (v5)", "Retry",
         [](state::VaultSession&, App&, const fs::path&) { state::SYNC_FLAGS.remote_newer_format.store(5); }},
        {"Status: Local Only (Google Drive not connected)", "Connect Google Drive",
         [](state::VaultSession&, App&, const fs::path&) {}},
        {"Status: Offline local fallback", "Reconnect",
         [](state::VaultSession&, App&, const fs::path& d) { test::put_file(d / "tokencache.enc", "x"); }},
        {"Status: Google Drive sign-in no longer valid", "Reconnect",
         [](state::VaultSession& s, App&, const fs::path&) { s.sign_in_expired = true; }},
    };
    const fs::path data = user_data_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Several lines depend on a file being present in this folder, such as the staged copy or
        // the token cache. It is emptied so that one case's file does not decide the next.
        fs::remove_all(data);
        fs::create_directories(data);
        // This flag, the running flag and the retry record lie outside the session, so opening a
        // new one does not clear them. They are put back before each case.
        state::SYNC_FLAGS.remote_newer_format.store(0);
        app_->save_running->store(false);
        {
            std::lock_guard lock(app_->save_retry->mutex);
            app_->save_retry->state.reset();
        }
        state::VaultSession& s = unlock();
        c.arrange(s, *app_, data);
        frame();
        EXPECT_TRUE(gui_.shows(c.line));
        // Goes through all the button labels used in the cases, so a wrong or second button fails
        // as surely as an absent one.
        for (const char* b : {"Cancel", "Review...", "Retry", "Connect Google Drive", "Reconnect"}) {
            EXPECT_EQ(gui_.shows(b), c.button != nullptr && std::string_view(b) == c.button) << b;
        }
        EXPECT_TRUE(gui_.shows("Vault Serial: 7"));
    }
    state::SYNC_FLAGS.remote_newer_format.store(0);
    app_->save_running->store(false);
}

TEST_F(Shell, StatusPanelPiecesNeverOverlapAtTheDefaultOrTheSmallestWidth) {
    struct Case {
        const char* line;
        const char* button;  // nullptr: none
        std::function<void(state::VaultSession&)> arrange;
    };
    const Case cases[] = {
        {"Status: Local Only (Google Drive not connected)", "Connect Google Drive", [](state::VaultSession&) {}},
        {"Status: Authorizing Google Drive in browser...", "Cancel",
         [](state::VaultSession& s) {
             s.sync_activity->text = "Authorizing Google Drive in browser...";
             s.sync_activity->kind = state::ActivityKind::Authorizing;
         }},
        {"Status: Cloud vault requires Tarnwick update (v5)", "Retry",
         [](state::VaultSession&) { state::SYNC_FLAGS.remote_newer_format.store(5); }},
        // Longer than the panel at either width: it wraps instead of running under the details.
        {"Status: Google Drive has newer changes \xE2\x80\x94 reconciling, then merging the cloud copy with this "
         "device's edits...",
         nullptr,
         [](state::VaultSession& s) {
             s.sync_activity->text =
                 "Google Drive has newer changes \xE2\x80\x94 reconciling, then merging the cloud copy with this "
                 "device's edits...";
         }},
    };
    app_->config.clipboard_timeout_secs = 30;
    for (const float width : {640.0F, 480.0F}) {
        // Changing the display size takes effect in the next frame, which lays the panel out for
        // the new width.
        ImGui::GetIO().DisplaySize = ImVec2(width, 600);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << width << " px: " << c.line);
            state::SYNC_FLAGS.remote_newer_format.store(0);
            state::VaultSession& s = unlock();
            c.arrange(s);
            // Makes the clipboard countdown appear as well, so the panel is at its fullest.
            // Rounding up keeps the label at "30s" for the whole first second.
            s.clipboard_copied_at = state::now();
            frame();
            std::vector<gui::ItemRecord> pieces;
            for (const char* label : {c.line, c.button, "Vault Serial: 7", "30s", gui::kClipboardSymbol.data()}) {
                if (label == nullptr) continue;
                const auto item = gui_.find(label);
                ASSERT_TRUE(item.has_value()) << label;
                pieces.push_back(*item);
            }
            const auto file_menu = gui_.find("File");
            ASSERT_TRUE(file_menu.has_value());
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                const gui::ItemRecord& a = pieces[i];
                EXPECT_GE(a.min.x, 0.0F) << a.label;
                EXPECT_LE(a.max.x, width) << a.label;
                // The vertical coordinate grows downwards and the File menu is the top of the
                // vault screen, so a wrapped status line must push that screen down instead of
                // running into it.
                EXPECT_LE(a.max.y, file_menu->min.y) << a.label << " reaches into the vault screen";
                // Starts after i, so each pair is compared once and no piece is compared with
                // itself.
                for (std::size_t j = i + 1; j < pieces.size(); ++j) {
                    const gui::ItemRecord& b = pieces[j];
                    // Two boxes are apart if they are separate along either axis. Shared edges are
                    // allowed: one ending at x = 200 and another starting there do not overlap.
                    const bool apart =
                        a.max.x <= b.min.x || b.max.x <= a.min.x || a.max.y <= b.min.y || b.max.y <= a.min.y;
                    EXPECT_TRUE(apart) << a.label << " overlaps " << b.label;
                }
            }
        }
    }
    state::SYNC_FLAGS.remote_newer_format.store(0);
}

TEST_F(Shell, StatusButtonsAskForASyncPassOrTheReview) {
    state::VaultSession& s = unlock();
    // Draws the panel once, so that the button is there to be found when the click looks for it.
    frame();
    gui_.click("Connect Google Drive", body());
    // Without a registration in this build the pass cannot sign in, and says so once it ends.
    for (int i = 0; i < 2000 && !s.sync_activity->idle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above gives the pass up to 2000 times 5 ms, ten seconds. Its toast is checked only
    // after it has gone idle, because that is when it says how it ended.
    ASSERT_TRUE(s.sync_activity->idle());
    {
        // The pass works on another thread, so the toast is read under the mutex.
        std::lock_guard lock(app_->state->mutex);
        ASSERT_TRUE(s.toast.has_value());
        EXPECT_EQ(s.toast->text, sync::kAuthIncompleteToast);
    }

    fs::create_directories(core::pending_remote_path().parent_path());
    // The bytes cannot be opened with this session's key. Such a copy is not passed over: it
    // brings up the RemoteRekeyed dialog, so the user decides what happens to it.
    test::put_file(core::pending_remote_path(), "not an envelope");
    // A staged copy raises its decision by itself, in the first frame that sees it.
    frame();
    EXPECT_TRUE(std::holds_alternative<state::modal::RemoteRekeyed>(s.modal));
}

}  // namespace
}  // namespace tarnwick::app
