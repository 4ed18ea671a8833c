// The sync controller's own decisions and the upload path of the background save, against the
// fake Google server. Whole passes across devices are the simulation's job (tests/tools/sync_sim).

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "core/paths.h"
#include "drive/client.h"
#include "drive/oauth.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "jobs/save.h"
#include "scope_guard.h"
#include "state/runtime.h"
#include "state/state.h"
#include "storage/create.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "support/bytes.h"
#include "support/fake_google.h"
#include "support/local_env.h"
#include "sync/drive_unlock.h"

namespace tarnwick {
namespace {

using tarnwick::test::as_bytes;

namespace fs = std::filesystem;

// Runs the sync controller and the background save's upload task against a fake Google server and
// checks what they leave behind. The fixture creates a vault, writes its envelope to disk and
// unlocks a session on it in the shared state. Tests then either request a pass, whose worker
// thread they wait for by polling the session's activity, or call the save task directly and read
// the result once it returns. Outcomes are judged from the session's toast, tag and Drive client,
// the server's file list and the envelope on disk. Several hooks and flags are process-wide, so
// what a test switches on has to be switched off again.
constexpr std::string_view kPassphrase = "correct horse battery staple 2026 sim";

class Sync : public test::LocalEnvTest {
  protected:
    // The order matters: the server has to be running before its URLs are read, and the envelope
    // is on disk before the session is unlocked, so tests start with a local file that matches the
    // vault. A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        LocalEnvTest::SetUp();
        ASSERT_TRUE(fake_.start());
        auto settings = drive::parse_google_override(fake_.urls_json());
        ASSERT_TRUE(settings.has_value());
        ASSERT_TRUE(drive::set_google_override(*settings));
        auto created = storage::create_vault(as_bytes(kPassphrase));
        ASSERT_TRUE(created.has_value()) << created.error().fmt();
        key_ = created->master_key;
        vault_ = std::move(created->vault);
        ASSERT_TRUE(storage::save_vault_envelope(vault_, *key_).has_value());
        shared_->state = state::Unlocked{std::make_unique<state::VaultSession>(vault_, key_)};
    }
    // Ends the session before the server stops, so its Drive client is let go while the server is
    // still up. The state is swapped under the shared mutex because a sync worker may still hold
    // the same shared state.
    void TearDown() override {
        sync::testing::set_spawn_fails(false);
        {
            std::lock_guard lock(shared_->mutex);
            shared_->state = state::Welcome{};
        }
        fake_.stop();
        drive::clear_google_override();
        LocalEnvTest::TearDown();
    }

    // Dereferences without a check, so it may be called only while the state is Unlocked. The
    // reference dies as soon as another state is assigned.
    state::VaultSession& session() { return *state::session_of(shared_->state); }

    drive::SharedDriveClient make_client() {
        const auto tokens = fake_.issue_tokens();
        auto c = drive::DriveClient::create(SecretString(tokens.first.data(), tokens.first.size()),
                                            drive::new_token_cache_store(), drive::google_settings(), true);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // work only in void functions.
        EXPECT_TRUE(c.has_value());
        return std::make_shared<drive::DriveClientCell>(std::move(*c));
    }

    // Takes what the session holds at the moment of the call, so edit() has to come first for the
    // job to carry the edit. The running flag and the retry record are new for each job, so no
    // retry state passes from one job to the next.
    jobs::SaveJob save_job() {
        state::VaultSession& s = session();
        jobs::SaveJob job;
        job.vault_copy = s.vault;
        job.copy_updated_at = s.vault.updated_at;
        job.key = s.key;
        job.etag = s.etag;
        job.drive_client = s.drive_client;
        job.upload_allowed = true;
        job.generation = state::SESSION_GENERATION.load();
        job.state = shared_;
        job.runtime = runtime_;
        job.save_running = std::make_shared<std::atomic<bool>>(true);
        job.save_retry = std::make_shared<state::SharedSaveRetry>();
        return job;
    }

    // Makes the session differ from the file on disk. One test calls it three times, so a repeated
    // folder name under the root has to be accepted. A failed ASSERT leaves only this helper, not
    // the calling test.
    void edit() {
        state::VaultSession& s = session();
        ASSERT_TRUE(s.vault.add_folder("root", "Edited").has_value());
    }

    testing::FakeGoogle fake_;
    state::Runtime runtime_ = state::make_runtime();
    state::SharedAppState shared_ = std::make_shared<state::SharedState>();
    hardening::SharedKey key_;
    vault::Vault vault_;
};

TEST_F(Sync, ThreadThatCannotStartSkipsThePassAndTheConnectShowsWhy) {
    sync::testing::set_spawn_fails(true);
    state::VaultSession& s = session();
    // The refused thread start is handled inside this call, so the checks below need neither a
    // wait nor the lock.
    sync::request_sync(shared_, s.sync_activity, runtime_, key_, std::string(s.vault.salt.view()));
    EXPECT_TRUE(s.sync_activity->idle());
    ASSERT_TRUE(s.toast.has_value());
    // rfind with position 0 can match only at the very start, so this is a prefix test: it gives 0
    // on a match and npos otherwise. Whatever follows the fixed text is left open and printed on
    // failure.
    EXPECT_EQ(s.toast->text.rfind(sync::kThreadFailedText, 0), 0U) << s.toast->text;

    // Assigning the new state destroys the session, so the reference s must not be used below this
    // line.
    shared_->state = state::ConnectDrive{std::make_shared<state::AuthUrlSlot>()};
    sync::spawn_connect_worker(shared_, runtime_, std::make_shared<state::AuthUrlSlot>(), nullptr, std::nullopt);
    const auto* error = std::get_if<state::Error>(&shared_->state);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message.rfind("Failed to connect to Google Drive: " + std::string(sync::kThreadFailedText), 0), 0U)
        << error->message;
}

TEST_F(Sync, ARequestWhileAPassRunsStartsNothing) {
    state::VaultSession& s = session();
    // Text in the activity is enough to make a pass count as running; no worker exists in this
    // test, so nothing else writes to it.
    s.sync_activity->text = std::string(sync::kCheckingText);
    state::SYNC_FLAGS.remote_newer_format.store(9);
    sync::request_sync(shared_, s.sync_activity, runtime_, key_, std::string(s.vault.salt.view()));
    // A started pass would have cleared the marker first.
    EXPECT_EQ(state::SYNC_FLAGS.remote_newer_format.load(), 9U);
    EXPECT_EQ(s.sync_activity->read(), sync::kCheckingText);
    // The flags outlive the test, so the 9 has to be taken back or later tests in the same process
    // would see it.
    state::SYNC_FLAGS.remote_newer_format.store(0);
    s.sync_activity->text.clear();
}

TEST_F(Sync, ASignInTheUserCancelledSaysSoAndADeniedOneThatItDidNotComplete) {
    testing::TestBrowser web;
    std::atomic<bool> opened{false};
    std::atomic<bool> visit{false};
    // Takes the place of starting a real browser; the last argument is the address to open. In the
    // denial case the page is visited before opened is set, so the main thread goes on only after
    // that visit returned. In the cancel case nobody visits, which leaves the sign-in pending.
    browser::testing::set_launcher([&](const std::vector<std::string>& argv) {
        if (visit) web.open(argv.back());
        opened = true;
    });
    // Declared after the variables the launcher captures by reference, so it runs before they are
    // destroyed, also when an ASSERT leaves the test early.
    const ScopeGuard restore_launcher([] { browser::testing::set_launcher({}); });
    const struct Case {
        const char* name;
        bool cancel;  // else the browser answers with a denial
        std::string_view toast;
    } cases[] = {
        {"cancelled while the browser is open", true, sync::kSignInCancelledToast},
        {"denied in the browser", false, sync::kAuthIncompleteToast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened = false;
        visit = !c.cancel;
        if (!c.cancel) fake_.deny_next_authorizations(1);
        state::VaultSession& s = session();
        // Without this the first case's toast would satisfy the second case's wait for one.
        s.toast.reset();
        sync::request_sync(shared_, s.sync_activity, runtime_, key_, std::string(s.vault.salt.view()));
        // Waits at most 2000 x 5 ms = 10 s. The cancel below has to arrive while the sign-in is
        // open, not before it began.
        for (int i = 0; i < 2000 && !opened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(opened);
        if (c.cancel) drive::cancel_authorization();
        for (int i = 0; i < 2000 && !s.sync_activity->idle(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(s.sync_activity->idle());
        // The pass clears its activity and posts its toast under the shared lock, so the toast is
        // there once the lock is free; the wait only bounds a pass that ends some other way.
        bool posted = false;
        for (int i = 0; i < 400 && !posted; ++i) {
            {
                // Held just for the look at the toast and released before the sleep, so the pass
                // can take the lock to post.
                std::lock_guard lock(shared_->mutex);
                posted = s.toast.has_value();
            }
            if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(shared_->mutex);
        ASSERT_TRUE(s.toast.has_value()) << "signed in: " << (s.drive_client != nullptr)
                                         << ", token cache: " << fsutil::exists(core::token_cache_path());
        EXPECT_EQ(s.toast->text, c.toast);
    }
}

TEST_F(Sync, CloudCountsAsUnchangedOnlyWhenFileAndStateNameTheSameRevision) {
    const std::string tag = "\"t1\"";
    const fs::path local = core::local_vault_path();
    auto bytes = storage::read_vault_file(local);
    ASSERT_TRUE(bytes.has_value());
    // Wraps the same sealed vault again, now with the tag and without the unsynced mark. The
    // untouched bytes are kept as the counterexample for an unsynced envelope.
    auto synced = storage::build_envelope_json(bytes->span(), vault_, tag, false, *key_);
    ASSERT_TRUE(synced.has_value());
    ASSERT_TRUE(fsutil::write_atomic(local, synced->span()).has_value());
    // The local state's half of the agreement. With the file's half written above, the next check
    // is the true baseline, and each later one changes a single input of it.
    ASSERT_TRUE(storage::record_synced_revision(vault_, *key_, tag).has_value());
    EXPECT_TRUE(sync::remote_unchanged_since_last_sync(synced->span(), vault_, *key_, tag));

    vault::Vault later = vault_;
    later.touch();
    EXPECT_FALSE(sync::remote_unchanged_since_last_sync(synced->span(), vault_, *key_, ""));
    EXPECT_FALSE(sync::remote_unchanged_since_last_sync(synced->span(), vault_, *key_, "\"t2\""));
    EXPECT_FALSE(sync::remote_unchanged_since_last_sync(bytes->span(), vault_, *key_, tag))
        << "an envelope marked unsynced";
    EXPECT_FALSE(sync::remote_unchanged_since_last_sync(synced->span(), later, *key_, tag))
        << "a serial the state did not sync";

    // The content is no vault at all, so the mere presence of a staged file is what turns the
    // answer to false.
    test::put_file(core::pending_remote_path(), "staged");
    EXPECT_FALSE(sync::remote_unchanged_since_last_sync(synced->span(), vault_, *key_, tag)) << "a staged remote";
    test::put_file(storage::etag_sidecar_path(local), tag);
    sync::clear_pending_remote(local);
    EXPECT_FALSE(fs::exists(core::pending_remote_path()));
    EXPECT_FALSE(fs::exists(storage::etag_sidecar_path(local)));
    sync::clear_pending_remote(local);  // nothing left to remove: still silent
    // True again with the baseline's inputs: clearing removed the staged copy and its tag file but
    // left the recorded revision alone.
    EXPECT_TRUE(sync::remote_unchanged_since_last_sync(synced->span(), vault_, *key_, tag));
}

TEST_F(Sync, ConnectedEnvelopeKeepsAnotherLocalVaultAsAConflictBackup) {
    const fs::path local = core::local_vault_path();
    auto mine = storage::read_vault_file(local);
    ASSERT_TRUE(mine.has_value());
    const std::string original(mine->view());

    // The same sealed vault with the tag added is not another vault: no backup.
    sync::write_connected_envelope(mine->span(), vault_, "\"t1\"", *key_);
    EXPECT_TRUE(storage::list_conflict_backups(core::data_dir()).empty());
    auto rewritten = storage::parse_envelope(as_bytes(test::read_file(local)));
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->etag, "\"t1\"");
    EXPECT_FALSE(rewritten->unsynced_changes.has_value());

    // Another vault in the folder is kept, byte for byte, before the cloud's is written.
    auto other = storage::create_vault(as_bytes(kPassphrase));
    ASSERT_TRUE(other.has_value());
    // Overwrites the same local path with a vault sealed under its own key, while mine still holds
    // the first vault's bytes in memory.
    ASSERT_TRUE(storage::save_vault_envelope(other->vault, *other->master_key).has_value());
    const std::string other_text = test::read_file(local);
    sync::write_connected_envelope(mine->span(), vault_, "\"t1\"", *key_);
    const auto backups = storage::list_conflict_backups(core::data_dir());
    // Exactly one backup also confirms that the first write, of the same vault, added none.
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(test::read_file(backups[0]), other_text);
    auto opened = storage::open_vault_envelope(as_bytes(test::read_file(local)), *key_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->vault.effective_vault_id(), vault_.effective_vault_id());
}

TEST_F(Sync, UploadOutcomesOfTheBackgroundSave) {
    state::VaultSession& s = session();
    s.drive_client = make_client();
    edit();
    // The first upload creates the cloud file and brings its tag home.
    jobs::SaveJob first = save_job();
    // An empty result means the save asks for no sync pass afterwards.
    ASSERT_FALSE(jobs::save_and_upload_task(first).has_value());
    ASSERT_EQ(fake_.files().size(), 1U);
    EXPECT_EQ(s.etag, fake_.files()[0].etag);
    EXPECT_FALSE(s.unsaved());
    EXPECT_FALSE(s.toast.has_value());

    struct Case {
        const char* name;
        testing::FakeKnob knob;
        const char* toast;
        bool keeps_client;
        bool asks_for_a_pass;
    };
    testing::FakeKnob precondition;
    // HTTP 412 says the precondition on the file's version failed: the cloud copy moved on. The
    // connection itself works, so the client stays and a pass is requested to reconcile. With a
    // 503 the client is dropped and no pass is requested.
    precondition.status = 412;
    precondition.body = "{\"error\":{\"code\":412}}";
    testing::FakeKnob unavailable;
    unavailable.status = 503;
    unavailable.count = -1;
    const Case cases[] = {
        {"version-tag conflict", precondition, "Google Drive has newer changes — reconciling...", true, true},
        {"Drive unavailable", unavailable, "Saved locally (Drive sync issue: drive error)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.clear_knobs();
        // A new client for each case, because a case may end with the session's client dropped.
        s.drive_client = make_client();
        s.toast.reset();
        edit();
        fake_.set_knob(testing::FakeRoute::Upload, c.knob);
        jobs::SaveJob job = save_job();
        const std::optional<jobs::SyncRequest> request = jobs::save_and_upload_task(job);
        EXPECT_EQ(request.has_value(), c.asks_for_a_pass);
        ASSERT_TRUE(s.toast.has_value());
        EXPECT_EQ(s.toast->text, c.toast);
        EXPECT_EQ(s.drive_client != nullptr, c.keeps_client);
        // Saved locally either way: the edit is on disk, and the session counts as saved.
        EXPECT_FALSE(s.unsaved());
        auto opened = storage::open_vault_envelope(as_bytes(test::read_file(core::local_vault_path())), *key_);
        ASSERT_TRUE(opened.has_value());
        // Equal serials show that the file holds this case's edit and not the previous save.
        EXPECT_EQ(opened->vault.serial_number, s.vault.serial_number);
    }
}

TEST_F(Sync, LocalWriteFailureDuringAnUploadKeepsTheClient) {
    state::VaultSession& s = session();
    s.drive_client = make_client();
    edit();
    jobs::SaveJob first = save_job();
    ASSERT_FALSE(jobs::save_and_upload_task(first).has_value());
    ASSERT_EQ(fake_.files().size(), 1U);
    const std::string uploaded_tag = fake_.files()[0].etag;

    edit();
    // The upload's own write fails, and so does the local save after it.
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, EROFS, 0, [](const std::filesystem::path&) {
        // Arms the fault again from inside the first failure, so the next rename, that of the
        // fallback local save, fails as well.
        fsutil::testing::set_fault(fsutil::testing::Step::Rename, EROFS);
    });
    jobs::SaveJob refused = save_job();
    EXPECT_FALSE(jobs::save_and_upload_task(refused).has_value());
    // Has to come before the retry, whose own writes would otherwise still be exposed to the
    // fault.
    fsutil::testing::clear_faults();
    // A local fault, told as one: Drive was never reached, so the session stays connected.
    ASSERT_TRUE(s.toast.has_value());
    EXPECT_EQ(s.toast->text, "Save failed (will retry): File is read-only or write-protected (I/O error)");
    EXPECT_NE(s.drive_client, nullptr);
    EXPECT_TRUE(s.unsaved());
    // The unchanged tag shows that the refused job uploaded nothing.
    EXPECT_EQ(fake_.files()[0].etag, uploaded_tag);

    // The retry uploads through the kept client.
    s.toast.reset();
    // No new edit is needed: the refused one is still unsaved in the session, and this job picks
    // it up from there.
    jobs::SaveJob retry = save_job();
    EXPECT_FALSE(jobs::save_and_upload_task(retry).has_value());
    EXPECT_FALSE(s.toast.has_value());
    EXPECT_FALSE(s.unsaved());
    EXPECT_NE(fake_.files()[0].etag, uploaded_tag);
    EXPECT_EQ(s.etag, fake_.files()[0].etag);
}

}  // namespace
}  // namespace tarnwick
