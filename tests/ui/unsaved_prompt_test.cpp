// The "Unsaved Changes" prompt in headless frames: it opens on a close request with unsaved
// changes, and its three buttons save and close, close without saving, or go back. With a Google
// Drive connection (the fake server), Save & Exit uploads on a worker before the window closes.
#include "views/vault/unsaved_prompt.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app.h"
#include "core/paths.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "storage/save.h"
#include "support/app_fixture.h"
#include "support/fake_drive_session.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "sync/flags.h"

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
    gui_.click("Save & Exit", body());
    EXPECT_EQ(saved_folders(), session_->vault.root.subfolders.size());
    EXPECT_FALSE(session_->unsaved());
    EXPECT_FALSE(session_->exit_prompt);
    EXPECT_TRUE(gui::close_requested());
}

TEST_F(UnsavedPrompt, SaveAndExitWritesAMissingVaultFileWithNothingNewInMemory) {
    session_->saved_updated_at = session_->vault.updated_at;
    fs::remove(core::local_vault_path());
    gui_.click("Save & Exit", body());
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
        gui_.click("Save & Exit", body());
        fsutil::testing::clear_faults();
        EXPECT_EQ(toast(), c.toast);
        EXPECT_TRUE(session_->exit_prompt);
        EXPECT_TRUE(session_->unsaved());
        EXPECT_FALSE(gui::close_requested());
        EXPECT_EQ(test::read_file(core::local_vault_path()), before);
    }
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
