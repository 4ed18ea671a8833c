// The whole application object in headless frames over a temporary home: what the UI tests of
// every screen share. The watchdog thread stays out (tests that want it start it), and the
// process-wide clock, sync flags and factory-reset flag are back at rest before and after.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/lock.h"
#include "core/paths.h"
#include "drive/client.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "jobs/job.h"
#include "jobs/lock_save.h"
#include "state/clock.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "storage/create.h"
#include "storage/open.h"
#include "storage/save.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::test {

// A Drive client that only has to exist: the screens branch on whether a session holds one. It has
// a token no server knows and no file behind its store.
inline drive::SharedDriveClient stand_in_drive_client() {
    auto client = drive::DriveClient::create(SecretString("stand-in", 8), drive::TokenCacheStore{}, std::nullopt, true);
    EXPECT_TRUE(client.has_value());
    return std::make_shared<drive::DriveClientCell>(std::move(client).value());
}

// Polls a job from the test thread, as the frames would, until it ends one way or the other.
template <typename Message>
jobs::Polled poll_until_ended(const jobs::Handle<Message>& job, std::optional<Message>& out) {
    jobs::Polled polled = jobs::Polled::Waiting;
    for (int i = 0; i < 3000 && polled == jobs::Polled::Waiting; ++i) {
        polled = jobs::poll(job, out);
        if (polled == jobs::Polled::Waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return polled;
}

class AppTest : public LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        std::filesystem::create_directories(user_data_path());
        reset_process_state();
        app_ = app::App::create();
        app_->watchdog_started = true;
    }
    void TearDown() override {
        if (saves_held_) app_->save_running->store(false);
        wait_for_save();
        fsutil::testing::clear_faults();
        app_.reset();
        reset_process_state();
        LocalEnvTest::TearDown();
    }

    app::FrameOutput frame(app::FrameInput in = {}) {
        app::FrameOutput out;
        gui_.frame([&] { out = app_->update(in); });
        return out;
    }
    std::function<void()> body() {
        return [this] { app_->update({}); };
    }
    // Frames, as the window draws them while it waits, until `done` holds; whether it came to hold.
    bool frames_until(const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            frame();
        }
        return done();
    }
    void set_state(state::AppState s) {
        std::lock_guard lock(app_->state->mutex);
        app_->state->state = std::move(s);
    }
    std::size_t screen() {
        std::lock_guard lock(app_->state->mutex);
        return app_->state->state.index();
    }
    // An unlocked session over the sample vault; with `unsaved` its last save is one revision behind.
    state::VaultSession& unlock(bool unsaved = false) {
        auto session = std::make_unique<state::VaultSession>(sample_vault(), random_key());
        if (unsaved) session->saved_updated_at = session->vault.updated_at - 1;
        state::VaultSession& ref = *session;
        set_state(state::Unlocked{std::move(session)});
        return ref;
    }
    // The sample vault unlocked and saved to its file, with the shell's background save held off
    // for the rest of the test, so that only the code under test writes the file.
    state::VaultSession& unlock_saved() {
        app_->save_running->store(true);
        saves_held_ = true;
        state::VaultSession& s = unlock();
        EXPECT_TRUE(storage::save_vault_envelope(s.vault, *s.key).has_value());
        return s;
    }
    // A vault created on disk under `passphrase`, unlocked as saved and drawn once; null (and a
    // failure recorded) when it could not be created.
    state::VaultSession* unlock_created(std::string_view passphrase) {
        auto created = storage::create_vault_with_passphrase(as_bytes(passphrase));
        EXPECT_TRUE(created.has_value());
        if (!created.has_value()) return nullptr;
        auto session = std::make_unique<state::VaultSession>(std::move(created->vault), created->master_key);
        session->saved_updated_at = session->vault.updated_at;
        state::VaultSession* ref = session.get();
        set_state(state::Unlocked{std::move(session)});
        frame();
        return ref;
    }
    // What the watchdog's lock does to `session`, for a caller that holds the screen-state lock
    // already (so that a job started meanwhile waits for it): the edits saved, the session ended.
    void lock_while_holding_state(state::VaultSession& session) {
        EXPECT_FALSE(jobs::save_before_lock(session).has_value());
        state::session_teardown();
        app_->state->state = state::Starting{};
    }
    void wait_for_save() {
        using namespace std::chrono_literals;
        for (int i = 0; i < 500 && app_ && app_->save_running->load(); ++i) std::this_thread::sleep_for(10ms);
    }
    // The local vault file as the session's key opens it, if it exists and opens.
    std::optional<storage::OpenedVault> saved_vault(const state::VaultSession& s) {
        auto bytes = storage::read_vault_file(core::local_vault_path());
        if (!bytes.has_value()) return std::nullopt;
        auto opened = storage::open_vault_envelope(bytes->span(), *s.key);
        if (!opened.has_value()) return std::nullopt;
        return std::move(*opened);
    }

    GuiHarness gui_;
    std::unique_ptr<app::App> app_;

  private:
    bool saves_held_ = false;

    static void reset_process_state() {
        gui::testing::reset();
        state::testing::reset_clock();
        state::FACTORY_RESET_RUNNING.store(false);
        state::SYNC_FLAGS.remote_newer_format.store(0);
    }
};

}  // namespace tarnwick::test
