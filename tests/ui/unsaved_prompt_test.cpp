// The "Unsaved Changes" prompt in headless frames: it opens on a close request with unsaved
// changes, and its three buttons save and close, close without saving, or go back. With a Google
// Drive connection (the fake server), Save & Exit uploads on a worker before the window closes.
#include "views/vault/unsaved_prompt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/lock.h"
#include "core/paths.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "jobs/save_and_exit.h"
#include "state/sync_flags.h"
#include "storage/open.h"
#include "storage/save.h"
#include "support/app_fixture.h"
#include "support/fake_drive_session.h"
#include "support/gui_harness.h"
#include "support/local_env.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;

class UnsavedPrompt : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock_saved();  // only the prompt's buttons save here
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Unsaved folder").has_value());
        EXPECT_FALSE(frame({true}).close_window);
        ASSERT_TRUE(session_->exit_prompt);
        frame();
    }
    std::string toast() const { return session_->toast ? session_->toast->text : std::string(); }
    // The press, then frames until the local save's job is taken.
    void save_and_exit() {
        gui_.click("Save & Exit", body());
        for (int i = 0; i < 3000 && session_->exit_save != nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
        EXPECT_EQ(session_->exit_save, nullptr);
    }
    std::size_t saved_folders() {
        auto opened = saved_vault(*session_);
        return opened ? opened->vault.root.subfolders.size() : 0;
    }

    state::VaultSession* session_ = nullptr;
};

TEST_F(UnsavedPrompt, ShowsTheLocalQuestionAndThreeButtonsOverADisabledScreen) {
    EXPECT_TRUE(gui_.shows("You have unsaved changes. Save to your local vault before exiting?"));
    for (const char* button : {"Save & Exit", "Discard Changes", "Cancel"}) {
        SCOPED_TRACE(button);
        EXPECT_TRUE(gui_.shows(button));
    }
    ASSERT_TRUE(gui_.find("File").has_value());
    EXPECT_FALSE(gui_.find("File")->enabled);
}

TEST_F(UnsavedPrompt, SaveAndExitSavesTheEditsThenCloses) {
    save_and_exit();
    EXPECT_EQ(saved_folders(), session_->vault.root.subfolders.size());
    EXPECT_FALSE(session_->unsaved());
    EXPECT_FALSE(session_->exit_prompt);
    EXPECT_TRUE(gui::close_requested());
}

TEST_F(UnsavedPrompt, SaveAndExitWritesAMissingVaultFileWithNothingNewInMemory) {
    session_->saved_updated_at = session_->vault.updated_at;
    fs::remove(core::local_vault_path());
    save_and_exit();
    EXPECT_EQ(saved_folders(), session_->vault.root.subfolders.size());
    EXPECT_TRUE(gui::close_requested());
}

TEST_F(UnsavedPrompt, SaveAndExitStaysOpenWhenItCannotSave) {
    struct Case {
        const char* name;
        bool read_only;
        std::string toast;
    };
    const Case cases[] = {
        {"read-only media", true, "Vault media is read-only; changes cannot be saved."},
        {"save fails", false, "Save failed: I/O error"},
    };
    const std::string before = test::read_file(core::local_vault_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->read_only = c.read_only;
        if (!c.read_only) fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO);
        save_and_exit();
        fsutil::testing::clear_faults();
        EXPECT_EQ(toast(), c.toast);
        EXPECT_TRUE(session_->exit_prompt);
        EXPECT_TRUE(session_->unsaved());
        EXPECT_FALSE(gui::close_requested());
        EXPECT_EQ(test::read_file(core::local_vault_path()), before);
    }
}

// The save runs as a job: the prompt keeps drawing, says it works and takes no second press.
TEST_F(UnsavedPrompt, WhileTheSaveRunsThePromptDrawsBusyAndTakesNoSecondPress) {
    const std::string before = test::read_file(core::local_vault_path());
    auto job = std::make_shared<jobs::ExitSave>();
    job->channel = std::make_shared<jobs::Channel<jobs::ExitSaveMessage>>();  // a worker that never answers
    job->session_generation = state::SESSION_GENERATION.load();
    session_->exit_save = job;
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows(kUnsavedLocalText));
    EXPECT_TRUE(gui_.find("##exit_saving").has_value());
    for (const char* button : {"Save & Exit", "Discard Changes", "Cancel"}) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(gui_.find(button).has_value());
        EXPECT_FALSE(gui_.find(button)->enabled);
        gui_.click(button, body());
        EXPECT_EQ(session_->exit_save, job);
        EXPECT_TRUE(session_->exit_prompt);
    }
    EXPECT_FALSE(gui::close_requested());
    EXPECT_EQ(test::read_file(core::local_vault_path()), before);

    // Its answer, in a later frame, closes as the save did.
    job->channel->send(jobs::ExitSaveMessage(session_->vault.updated_at));
    job->channel->close();
    frame();
    EXPECT_EQ(session_->exit_save, nullptr);
    EXPECT_FALSE(session_->unsaved());
    EXPECT_TRUE(gui::close_requested());
}

// A lock between the press and the job's write: whichever of the two takes the screen state first,
// the file ends up holding the newest vault (the lock's own save), and nothing closes the window.
TEST_F(UnsavedPrompt, ALockWhileTheSaveRunsDropsItsResultAndLeavesTheNewestVault) {
    const hardening::SharedKey key = session_->key;
    const std::size_t folders = session_->vault.root.subfolders.size() + 1;
    gui_.click("Save & Exit", body());
    ASSERT_NE(session_->exit_save, nullptr);
    const std::weak_ptr<jobs::Channel<jobs::ExitSaveMessage>> channel = session_->exit_save->channel;
    {
        std::lock_guard lock(app_->state->mutex);
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Edited after the press").has_value());
    }
    app_->auto_lock_secs->store(app_->config.inactivity_timeout_secs);
    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    ASSERT_TRUE(app::watchdog_pass({app_->auto_lock_secs, app_->state, app_->lock_notice}));
    session_ = nullptr;
    for (int i = 0; i < 3000 && !channel.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(channel.expired());
    frame();
    EXPECT_FALSE(gui::close_requested());
    auto bytes = storage::read_vault_file(core::local_vault_path());
    ASSERT_TRUE(bytes.has_value());
    auto opened = storage::open_vault_envelope(bytes->span(), *key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->vault.root.subfolders.size(), folders);
}

// The order the test above cannot force: the lock first, while the job waits for the screen state.
// The job then writes nothing, and its poll drops it.
TEST_F(UnsavedPrompt, AJobWhoseSessionEndedBeforeItsWriteWritesNothing) {
    std::shared_ptr<jobs::ExitSave> job;
    {
        std::lock_guard lock(app_->state->mutex);
        job = jobs::start_save_for_exit(app_->state);
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Saved by the lock").has_value());
        lock_while_holding_state(*session_);
        session_ = nullptr;
    }
    const std::string after_lock = test::read_file(core::local_vault_path());
    std::optional<jobs::ExitSaveMessage> arrived;
    EXPECT_EQ(test::poll_until_ended<jobs::ExitSaveMessage>(*job, arrived), jobs::Polled::Dropped);
    EXPECT_FALSE(arrived.has_value());
    EXPECT_EQ(test::read_file(core::local_vault_path()), after_lock);
}

TEST_F(UnsavedPrompt, DiscardClosesWithoutWritingAlsoOnReadOnlyMedia) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only);
        gui::testing::reset();
        session_->read_only = read_only;
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Another").has_value());
        session_->exit_prompt = true;
        frame();
        const std::string before = test::read_file(core::local_vault_path());
        gui_.click("Discard Changes", body());
        EXPECT_EQ(test::read_file(core::local_vault_path()), before);
        EXPECT_FALSE(session_->exit_prompt);
        EXPECT_FALSE(session_->unsaved());
        EXPECT_TRUE(gui::close_requested());
    }
}

TEST_F(UnsavedPrompt, CancelGoesBackToAUsableScreen) {
    gui_.click("Cancel", body());
    EXPECT_FALSE(session_->exit_prompt);
    EXPECT_FALSE(gui::close_requested());
    EXPECT_TRUE(session_->unsaved());
    frame();
    EXPECT_FALSE(gui_.shows("Save & Exit"));
    ASSERT_TRUE(gui_.find("File").has_value());
    EXPECT_TRUE(gui_.find("File")->enabled);
}

class ConnectedUnsavedPrompt : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(drive_.start());
        session_ = &unlock_saved();
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Unsaved folder").has_value());
    }
    void TearDown() override {
        AppTest::TearDown();
        drive_.stop();
    }
    void prompt(std::int64_t expires_in_s) {
        session_->drive_client = drive_.client(expires_in_s);
        EXPECT_FALSE(frame({true}).close_window);
        ASSERT_TRUE(session_->exit_prompt);
        frame();
        EXPECT_TRUE(gui_.shows(kUnsavedSyncText));
    }
    // The busy screen "Encrypting and Uploading..." in the frame of the click, then the worker's end.
    state::VaultSession* save_and_exit() {
        gui_.click("Save & Exit", body());
        // The local save's job first; its result starts the upload.
        for (int i = 0; i < 3000 && screen() == state::kUnlockedIndex && session_->exit_save != nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
        {
            std::lock_guard lock(app_->state->mutex);
            const auto* busy = std::get_if<state::Busy>(&app_->state->state);
            EXPECT_NE(busy, nullptr);
            if (busy != nullptr) {
                EXPECT_EQ(busy->message, kEncryptingAndUploading);
                EXPECT_TRUE(busy->closing);
            }
        }
        for (int i = 0; i < 3000 && screen() != state::kUnlockedIndex; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(app_->state->mutex);
        return state::session_of(app_->state->state);
    }

    test::FakeDrive drive_;
    state::VaultSession* session_ = nullptr;
};

TEST_F(ConnectedUnsavedPrompt, SaveAndExitUploadsWithARefreshedTokenThenCloses) {
    prompt(-60);
    state::VaultSession* after = save_and_exit();
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(gui::close_requested());
    EXPECT_FALSE(after->toast.has_value());
    EXPECT_FALSE(after->unsaved());
    ASSERT_EQ(drive_.fake.files().size(), 1U);
    EXPECT_EQ(after->etag, drive_.fake.files()[0].etag);
    // The job held the client the session had: its expired token could still be refreshed.
    EXPECT_FALSE(drive_.fake.requests(tarnwick::testing::FakeRoute::Token).empty());
}

TEST_F(ConnectedUnsavedPrompt, AFailedUploadComesBackSavedLocallyWithTheToast) {
    tarnwick::testing::FakeKnob failing;
    failing.count = -1;
    failing.status = 500;
    failing.body = "backend error";
    drive_.fake.set_knob(tarnwick::testing::FakeRoute::Create, failing);
    prompt(3000);
    state::VaultSession* after = save_and_exit();
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(gui::close_requested());
    ASSERT_TRUE(after->toast.has_value());
    EXPECT_EQ(after->toast->text,
              "Saved locally, but Google Drive sync failed (drive error). Close again to exit offline.");
    EXPECT_FALSE(after->exit_prompt);
    EXPECT_FALSE(after->unsaved());
    EXPECT_NE(after->drive_client, nullptr);
    // Saved locally, so the next close request closes at once.
    EXPECT_TRUE(frame({true}).close_window);
}

// Drawn alone, with no application or session behind it: the buttons only report the choice,
// whatever the frame then does with it.
TEST(UnsavedPromptAlone, EachButtonReportsItsChoiceInTheFrameOfTheClick) {
    test::GuiHarness gui;
    std::vector<UnsavedChoice> seen;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("prompt", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
        const UnsavedChoice choice = draw_unsaved_prompt(false);
        ImGui::End();
        if (choice != UnsavedChoice::None) seen.push_back(choice);
    };
    gui.frame(body);
    EXPECT_TRUE(gui.shows(kUnsavedLocalText));
    const struct {
        const char* button;
        UnsavedChoice choice;
    } cases[] = {{"Save & Exit", UnsavedChoice::SaveAndExit},
                 {"Discard Changes", UnsavedChoice::Discard},
                 {"Cancel", UnsavedChoice::Cancel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        seen.clear();
        gui.click(c.button, body);
        EXPECT_EQ(seen, std::vector<UnsavedChoice>{c.choice});
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
