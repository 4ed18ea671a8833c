// The settings dialog's Google Drive card: the badge and status line for each connection state,
// which buttons its action row offers and when they are disabled, and the disconnect of a live
// connection and of one that only left a token cache, against the fake Google server.
#include "views/vault/drive_card.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "drive/token_cache.h"
#include "jobs/drive_sign_out.h"
#include "state/runtime.h"
#include "storage/open.h"
#include "storage/save.h"
#include "support/app_fixture.h"
#include "support/fake_drive_session.h"
#include "support/gui_harness.h"
#include "sync/sync.h"
#include "views/vault/settings.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace modal = state::modal;
using namespace std::chrono_literals;

// Sets the fields that most rows vary. Those without a parameter, such as saving, unsaved,
// read_only and activity_kind, keep the defaults of DriveCardValues until a test sets them.
DriveCardValues values(bool has_client, bool pending, bool token_file, std::string activity = {},
                       std::optional<std::string> email = std::nullopt) {
    DriveCardValues v;
    v.has_client = has_client;
    v.pending = pending;
    v.token_file = token_file;
    v.activity = std::move(activity);
    v.email = std::move(email);
    return v;
}

// Google refused the sign-in: its tokens and their file are gone.
DriveCardValues sign_in_expired() {
    DriveCardValues v = values(false, false, false);
    // This flag alone separates the state from "never connected", which has no client and no token
    // file either.
    v.sign_in_expired = true;
    return v;
}

DriveCardValues signing_in(std::string activity) {
    DriveCardValues v = values(false, false, false, std::move(activity));
    // The kind marks the activity as a sign-in, and Cancel is offered by it; the text is free,
    // which the action row test makes use of.
    v.activity_kind = state::ActivityKind::Authorizing;
    return v;
}

TEST(DriveCard, BadgeAndStatusFollowTheFirstMatchingRow) {
    // Saving, a pending copy, a client and a token file are all set at once, so several states
    // would match and saving has to win.
    DriveCardValues saving = values(true, true, true);
    saving.saving = true;
    // The rows go from the strongest state to the weakest. An address counts only with a client:
    // the offline row has one too, yet its status line does not name it.
    const struct Case {
        const char* name;
        DriveCardValues v;
        std::string badge;
        ImU32 badge_colour;
        bool spinner;
        std::string status;
        ImU32 status_colour;
    } cases[] = {
        {"saving", saving, "Syncing...", gui::rgb(0xFACC15), true, "Saving encrypted vault to Google Drive...",
         gui::rgb(0xFACC15)},
        {"activity over a pending copy", values(true, true, true, "Checking Google Drive..."), "Syncing...",
         gui::rgb(0xFACC15), true, "Checking Google Drive...", gui::rgb(0xFACC15)},
        {"pending", values(true, true, true), "Conflict Pending", gui::rgb(0xFACC15), false,
         "Cloud conflict pending review. Resolve before resuming sync.", gui::rgb(0xFACC15)},
        {"connected with an address", values(true, false, true, {}, "ada@example.com"), "Connected", gui::rgb(0x34D399),
         false, "Connected as ada@example.com", gui::rgb(0xCBD5E1)},
        {"connected, empty address", values(true, false, false, {}, ""), "Connected", gui::rgb(0x34D399), false,
         "Connected to Google Drive (appDataFolder)", gui::rgb(0xCBD5E1)},
        {"offline", values(false, false, true, {}, "ada@example.com"), "Offline", gui::rgb(0xF87171), false,
         "Offline \u2014 changes are queued in local shadow copy.", gui::rgb(0xFCA5A5)},
        {"sign-in no longer valid", sign_in_expired(), "Sign-In Expired", gui::rgb(0xF87171), false,
         std::string(sync::kSignInExpiredToast), gui::rgb(0xFCA5A5)},
        {"never connected", values(false, false, false), "Not Connected", gui::rgb(0xFBBF24), false,
         "Not connected \u2014 vault is stored locally on this device.", gui::rgb(0x94A3B8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gui::StatusBadge badge = drive_card_badge(c.v);
        EXPECT_EQ(badge.text, c.badge);
        EXPECT_EQ(badge.colour, c.badge_colour);
        EXPECT_EQ(badge.spinner, c.spinner);
        // A badge has either a spinner or a dot, never both and never neither.
        EXPECT_EQ(badge.dot, !c.spinner);
        const StatusLine line = drive_card_status(c.v);
        EXPECT_EQ(line.text, c.status);
        EXPECT_EQ(line.colour, c.status_colour);
    }
}

TEST(DriveCard, ActionRowOffersWhatTheStateAllows) {
    DriveCardValues unsaved = values(true, false, true);
    unsaved.unsaved = true;
    DriveCardValues read_only = values(false, false, true);
    read_only.read_only = true;
    // Each label is looked for in each row, so a button that a row does not list must be absent
    // and not merely unmentioned.
    const std::vector<std::string_view> all = {kReviewConflict, kCancelAuthorization, kSyncNow,
                                               kReconnectDrive, kConnectDrive,        kDisconnectDrive};
    const struct Case {
        const char* name;
        DriveCardValues v;
        std::vector<std::string_view> shown;
        // Applies to the buttons in `shown` together; for a row that shows none it is not looked
        // at.
        bool enabled;
    } cases[] = {
        {"pending", values(true, true, true, "Checking Google Drive..."), {kReviewConflict}, true},
        {"checking", values(true, false, true, "Checking Google Drive..."), {}, true},
        {"authorizing", signing_in("Authorizing Google Drive in browser..."), {kCancelAuthorization}, true},
        // The pass's kind decides, never its wording.
        {"a check whose text begins like a sign-in",
         values(false, false, false, "Authorizing is what this says"),
         {},
         true},
        {"a sign-in whose text does not say so",
         signing_in("Waiting for the browser..."),
         {kCancelAuthorization},
         true},
        {"connected", values(true, false, true), {kSyncNow, kDisconnectDrive}, true},
        {"connected with unsaved edits", unsaved, {kSyncNow, kDisconnectDrive}, false},
        {"offline on read-only media", read_only, {kReconnectDrive, kDisconnectDrive}, false},
        {"sign-in no longer valid", sign_in_expired(), {kReconnectDrive}, true},
        {"never connected", values(false, false, false), {kConnectDrive}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row, so no ImGui state from the row before reaches this one.
        test::GuiHarness gui;
        gui.frame([&] {
            ImGui::Begin("card");
            (void)draw_google_drive_section(c.v, 380);
            ImGui::End();
        });
        for (std::string_view label : all) {
            const bool expected = std::find(c.shown.begin(), c.shown.end(), label) != c.shown.end();
            EXPECT_EQ(gui.shows(label), expected) << label;
            if (expected) {
                EXPECT_EQ(gui.find(label)->enabled, c.enabled) << label;
            }
        }
    }
}

TEST(DriveCard, AClickAsksForItsActionAndADisabledButtonForNone) {
    DriveCardValues unsaved = values(true, false, true);
    unsaved.unsaved = true;
    // Puts the four flags in a fixed order, so one comparison checks that the expected action was
    // asked for and that the other three were not.
    const auto asked = [](const DriveCardActions& a) {
        return std::vector<bool>{a.review, a.primary, a.disconnect, a.cancel_authorization};
    };
    // `primary` stands for Sync Now as well as Connect; which one is meant follows from the card's
    // state. With unsaved edits Sync Now is disabled, and the click must ask for nothing.
    const struct Case {
        const char* name;
        DriveCardValues v;
        std::string_view button;
        std::vector<bool> expected;  // review, primary, disconnect, cancel_authorization
    } cases[] = {
        {"review", values(true, true, true), kReviewConflict, {true, false, false, false}},
        {"cancel a sign-in",
         signing_in("Authorizing Google Drive in browser..."),
         kCancelAuthorization,
         {false, false, false, true}},
        {"sync now", values(true, false, true), kSyncNow, {false, true, false, false}},
        {"disconnect", values(true, false, true), kDisconnectDrive, {false, false, true, false}},
        {"sync now with unsaved edits", unsaved, kSyncNow, {false, false, false, false}},
        {"connect", values(false, false, false), kConnectDrive, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::GuiHarness gui;
        // A click takes more than one frame and the card reports it in just one of them, so the
        // flags of each frame are gathered here; the last frame alone could miss it.
        DriveCardActions merged;
        const auto body = [&] {
            ImGui::Begin("card");
            const DriveCardActions a = draw_google_drive_section(c.v, 380);
            ImGui::End();
            merged.review |= a.review;
            merged.primary |= a.primary;
            merged.disconnect |= a.disconnect;
            merged.cancel_authorization |= a.cancel_authorization;
        };
        // The button must have been drawn once before the harness can find where to click.
        gui.frame(body);
        gui.click(c.button, body);
        EXPECT_EQ(asked(merged), c.expected);
    }
}

// Runs the disconnect through the whole program: an unlocked vault with an account address and
// sync files on disk, the settings dialog opened by clicks, and the fake server to take the
// revocation.
class DriveCardDisconnect : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(drive_.start());
        session_ = &unlock();
        session_->vault.google_account_email = ::tarnwick::vault::WipedText("ada@example.com");
        ASSERT_TRUE(storage::save_vault_envelope(session_->vault, *session_->key).has_value());
        // The address was set and saved outside the program's own save, so the saved time is
        // brought level by hand. Otherwise the session would count as unsaved, and the card
        // disables its buttons then.
        session_->saved_updated_at = session_->vault.updated_at;
        for (std::string_view name : {core::kEtagFile, core::kBaseSnapshotFile}) {
            // The content does not matter: the tests only ask whether the files are still there
            // after the disconnect.
            test::put_file(user_data_path() / name, "x");
        }
        frame();
    }
    void TearDown() override {
        // The program ends before the server, so that a request still under way finds something to
        // answer it.
        AppTest::TearDown();
        drive_.stop();
    }
    void open_card() {
        gui_.click("File", body());
        gui_.click("Settings", body());
        gui_.frames(2, body());
        ASSERT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
        // The title is clicked only when the buttons are not showing, since a click on a card that
        // is already open would fold it.
        if (!gui_.shows(kDisconnectDrive)) {
            gui_.click(kDriveCardTitle, body());
            gui_.frames(3, body());
        }
        ASSERT_TRUE(gui_.shows(kDisconnectDrive));
    }
    void disconnect_and_wait_for_revocation() {
        gui_.click(kDisconnectDrive, body());
        // The job pointer becomes null once the screen has taken the result, but the server may
        // hear of the revocation later, so that is waited for separately.
        EXPECT_TRUE(frames_until([this] { return session_->disconnect_job == nullptr; }));
        // Waits up to 3000 times 10 ms, about 30 seconds. Running out of time is no failure here;
        // expect_disconnected checks the flag.
        for (int i = 0; i < 3000 && !drive_.refresh_token_revoked(); ++i) std::this_thread::sleep_for(10ms);
    }
    void put_token_cache() {
        // This client is used just to write its tokens to the cache. session_->drive_client is not
        // set, so the session looks like one that was connected earlier and is now offline.
        drive::SharedDriveClient writer = drive_.client();
        auto saved = state::block_on(*app_->runtime, drive::save_token_cache(std::string(session_->vault.salt.view()),
                                                                             writer->client.store, session_->key));
        ASSERT_TRUE(saved.has_value());
        ASSERT_TRUE(fs::exists(core::token_cache_path()));
    }
    void expect_disconnected() {
        EXPECT_TRUE(drive_.refresh_token_revoked());
        EXPECT_EQ(session_->drive_client, nullptr);
        EXPECT_TRUE(session_->etag.empty());
        EXPECT_FALSE(session_->vault.google_account_email.has_value());
        // The address was removed from the vault, and that change must have been saved as part of
        // the disconnect.
        EXPECT_FALSE(session_->unsaved());
        for (std::string_view name : {core::kTokenCacheFile, core::kEtagFile, core::kBaseSnapshotFile}) {
            EXPECT_FALSE(fs::exists(user_data_path() / name)) << name;
        }
        // The sync files go, but the vault on this device must stay.
        EXPECT_TRUE(fs::exists(core::local_vault_path()));
        ASSERT_TRUE(session_->toast.has_value());
        EXPECT_EQ(session_->toast->text, kDisconnectedToast);
        // The same text is set on the program as well as on the session.
        ASSERT_TRUE(app_->toast.has_value());
        EXPECT_EQ(app_->toast->text, kDisconnectedToast);
        // The labels found so far come from a frame drawn earlier; a new one shows the card in its
        // disconnected state.
        frame();
        EXPECT_TRUE(gui_.shows(kConnectDrive));
        EXPECT_FALSE(gui_.shows(kDisconnectDrive));
    }

    test::FakeDrive drive_;
    // Borrowed from the program, which owns the session. It must not be used after a lock, which
    // is why the last test sets it to null.
    state::VaultSession* session_ = nullptr;
};

TEST_F(DriveCardDisconnect, ALiveClientIsSignedOutAndTheSyncFilesGo) {
    session_->drive_client = drive_.client();
    session_->etag = "\"t1\"";
    auto saved =
        state::block_on(*app_->runtime, drive::save_token_cache(std::string(session_->vault.salt.view()),
                                                                session_->drive_client->client.store, session_->key));
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(fs::exists(core::token_cache_path()));
    open_card();
    // Sync Now is offered only with a live client, so this confirms the starting point before the
    // disconnect.
    EXPECT_TRUE(gui_.shows(kSyncNow));
    disconnect_and_wait_for_revocation();
    expect_disconnected();
}

TEST_F(DriveCardDisconnect, OnlyATokenCacheLeftItsRefreshTokenIsRevoked) {
    put_token_cache();
    open_card();
    // Reconnect shows that there is no client, so the refresh token to revoke can come only from
    // the cache file.
    EXPECT_TRUE(gui_.shows(kReconnectDrive));
    disconnect_and_wait_for_revocation();
    expect_disconnected();
}

// The file work runs as a job: the card keeps drawing with its buttons disabled until it ends.
TEST_F(DriveCardDisconnect, WhileTheDisconnectRunsTheCardWaits) {
    put_token_cache();
    open_card();
    auto job = std::make_shared<jobs::DisconnectJob>();
    // With nobody writing to the channel, the job stays under way for as long as the test needs.
    job->channel = std::make_shared<jobs::Channel<jobs::DisconnectSaved>>();  // a worker that never answers
    job->session_generation = state::SESSION_GENERATION.load();
    session_->disconnect_job = job;
    gui_.frames(2, body());
    ASSERT_TRUE(gui_.find(kDisconnectDrive).has_value());
    EXPECT_FALSE(gui_.find(kDisconnectDrive)->enabled);
    gui_.click(kDisconnectDrive, body());
    // The same job and the untouched cache file show that the click on the disabled button started
    // nothing.
    EXPECT_EQ(session_->disconnect_job, job);
    EXPECT_TRUE(fs::exists(core::token_cache_path()));
    // Closing the channel without a message ends the job too: the next frame must drop it and give
    // the buttons back.
    job->channel->close();
    frame();
    EXPECT_EQ(session_->disconnect_job, nullptr);
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.find(kDisconnectDrive)->enabled);
}

// A lock before the job's turn at the screen state: the lock's save wrote the vault without the
// account, the job saves no copy of its own, and the device is disconnected all the same.
TEST_F(DriveCardDisconnect, ALockWhileItRunsLeavesTheLocksSaveAndStillDisconnects) {
    put_token_cache();
    // Copied before the lock ends the session, because the saved file is opened with it further
    // down.
    const hardening::SharedKey key = session_->key;
    std::shared_ptr<jobs::DisconnectJob> job;
    std::size_t folders = 0;
    {
        // Held from the start of the job until the lock is done, so the job cannot get its turn at
        // the screen state in between. This fixes the order that the test is about.
        std::lock_guard lock(app_->state->mutex);
        job = jobs::start_disconnect_drive(*session_, app_->state, app_->runtime);
        // Added after the job has started, so finding this folder in the file later proves that
        // the lock's save is the one that was kept.
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Saved by the lock").has_value());
        folders = session_->vault.root.subfolders.size();
        lock_while_holding_state(*session_);
        session_ = nullptr;
    }
    std::optional<jobs::DisconnectSaved> arrived;
    // The job ends as Dropped because the session it belonged to is gone; its work on the files
    // must be complete all the same.
    EXPECT_EQ(test::poll_until_ended<jobs::DisconnectSaved>(*job, arrived), jobs::Polled::Dropped);
    // The sync members of the file go with the disconnect; what it holds is the lock's save.
    auto bytes = storage::read_vault_file(core::local_vault_path());
    ASSERT_TRUE(bytes.has_value());
    auto opened = storage::open_vault_envelope(bytes->span(), *key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->vault.root.subfolders.size(), folders);
    EXPECT_FALSE(opened->vault.google_account_email.has_value());
    for (std::string_view name : {core::kTokenCacheFile, core::kEtagFile, core::kBaseSnapshotFile}) {
        EXPECT_FALSE(fs::exists(user_data_path() / name)) << name;
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
