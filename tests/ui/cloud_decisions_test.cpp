// The two cloud decision dialogs over real vault files: the rollback warning's serials and its
// three choices, the re-keyed dialog's passphrase, confirmation and keep paths, the texts each
// failure shows with the staged copy left in place, and an accepted remote whose file cannot be
// reopened ending the session so that the next unlock opens the accepted vault.
#include "views/vault/cloud_decisions.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/vault_steps.h"
#include "core/paths.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "jobs/cloud_decision.h"
#include "scope_guard.h"
#include "state/sync_flags.h"
#include "storage/attempts.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/save.h"
#include "support/app_fixture.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/vault_files.h"
#include "views/vault/dialog_window.h"
#include "views/vault/help_dialogs.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
namespace tv = ::tarnwick::vault;

// Together with kOtherSalt this derives a key that differs from key_. stage_rekeyed seals the
// cloud copy with the pair, and tests that should open that copy type this text into the dialog.
constexpr std::string_view kOtherPassphrase = "plum harbour seventeen lanterns";
// Goes into both the envelope and the remote vault's own salt field, so a test can see the session
// take it over after a switch.
constexpr std::string_view kOtherSalt = "b3RoZXIgZGV2aWNlIHNhbHQ";
// An ImGui label that begins with ## draws no text and serves just as the widget's ID, so the
// field has to be found by this string.
constexpr std::string_view kRekeyField = "##rekey_new_pass";
// The rollback test spells this number out as "serial #3" in its expected text; change both
// together.
constexpr std::uint64_t kRemoteSerial = 3;

// Holds one session over a sealed sample vault that is also on disk. A test stages a cloud copy,
// which writes the pending file and opens the matching modal, then clicks through frames drawn by
// body(), and finally compares the session, the local file and the pending file.
class CloudDecisions : public test::AppTest {
  protected:
    // Process-wide key state is cleared before the KDF parameters are set, so nothing from an
    // earlier test takes part in deriving key_.
    void SetUp() override {
        AppTest::SetUp();
        forget_process_keys();
        storage::remember_session_kdf(storage::KdfParams::legacy());
        key_ = test::master_key_for();
        tv::Vault local = test::sealed_sample_vault(*key_);
        ASSERT_TRUE(storage::save_vault_envelope(local, *key_).has_value());
        session_ = std::make_unique<state::VaultSession>(std::move(local), key_);
        // Equal stamps mean that no edit is waiting to be saved; tests that need an unsaved edit
        // move one of the two.
        session_->saved_updated_at = session_->vault.updated_at;
    }
    void TearDown() override {
        // The hook is global and may hold references to locals of the test that has just ended, so
        // it goes first.
        jobs::testing::set_before_reopen_hook({});
        session_.reset();
        AppTest::TearDown();
        forget_process_keys();
    }
    // This state belongs to the process, not to the fixture. Clearing it in both SetUp and
    // TearDown keeps a test from inheriting keys or leaving its own behind.
    static void forget_process_keys() {
        storage::testing::forget_session_kdf();
        storage::clear_pre_upgrade_key();
        storage::reset_failed_decryptions();
    }

    // An older cloud copy under this device's key: a lower serial, a later edit.
    void stage_rollback() {
        tv::Vault remote = test::sealed_sample_vault(*key_);
        remote.serial_number = kRemoteSerial;
        remote.updated_at = session_->vault.updated_at + 50;
        // The sample vault calls this folder "Mail", so the name alone tells which copy ended up
        // in the session or in the file.
        remote.root.subfolders.front().name = "Remote";
        // Kept because the remote vault is local to this function, while the accept case later
        // expects the session's saved stamp to equal this value.
        remote_updated_at_ = remote.updated_at;
        put_file(core::pending_remote_path(),
                 test::make_envelope(test::EnvelopeParts().with_plaintext(test::vault_text(remote))));
        session_->modal = modal::RollbackWarning{kRemoteSerial, session_->vault.serial_number, {}};
        // The buttons can be found by label once frames with the modal have been drawn, so staging
        // ends by drawing some.
        gui_.frames(2, body());
    }
    // The cloud copy under another passphrase: this vault re-keyed elsewhere, or another vault.
    void stage_rekeyed(bool same_vault, bool tampered = false) {
        test::EnvelopeParts parts = test::EnvelopeParts()
                                        .with_salt(std::string(kOtherSalt))
                                        .with_passphrase(std::string(kOtherPassphrase))
                                        .with_etag("etag-remote");
        // The key comes from the same parts as the envelope, so the vault sealed with it and the
        // envelope around it open with one passphrase.
        const hardening::SharedKey other = test::master_key_for(parts);
        tv::Vault remote = test::sealed_sample_vault(*other);
        remote.salt = kOtherSalt;
        remote.root.subfolders.front().name = "Remote";
        // A differing id is what makes the dialog treat the copy as another vault, although the
        // passphrase opens it just as well.
        if (!same_vault) remote.vault_id = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
        storage::EncryptedFileFormat env = test::envelope_of(parts.with_plaintext(test::vault_text(remote)));
        // One character of the sealed payload changed on the way: it no longer opens at all.
        if (tampered) {
            char& c = env.payload_b64[env.payload_b64.size() / 2];
            // The result differs from what was there in either case: an A becomes B, anything else
            // becomes A. Length and alphabet stay intact, so the text still reads as an envelope
            // and the failure comes when the payload is opened.
            c = c == 'A' ? 'B' : 'A';
        }
        put_file(core::pending_remote_path(), test::envelope_text(env));
        session_->modal = modal::RemoteRekeyed{};
        gui_.frames(6, body());
    }

    // Returns the drawing function for one frame. It draws the dialog, applies the action that
    // came back and then the effects on the app, so a click is acted on in the same frame that
    // noticed it.
    std::function<void()> body() {
        return [this] {
            // Looked up anew in each frame, because a test may replace session_ between frames.
            state::VaultSession& s = *session_;
            const DialogView view{
                .vault = s.vault,
                .busy = busy_,
                .caps_lock_on = app_->caps_lock_on,
                .read_only = s.read_only,
                .drive_connected = s.drive_client != nullptr,
                .offline_with_token_cache = false,
                .passphrase_change_block = std::nullopt,
                .user_guide = nullptr,
            };
            DialogState st{s.modal, s.form, app_->focus_frames};
            VaultDialogAction action = show_dialog_window(view, st);
            // next_state_, block_ and effects_ are fixture members so that what a decision asks
            // for outlives the frame and can be checked afterwards.
            ModalContext ctx{
                s,           facts_,        next_state_,        block_,
                app_->state, app_->runtime, app_->focus_frames, {app_->selected_entry_id, app_->revealed_password},
                effects_};
            apply_vault_dialog_action(ctx, std::move(action));
            app::apply_modal_effects(*app_, effects_);
        };
    }
    // False for a greyed button and also for a label that is not on screen. Where the difference
    // matters, ask gui_.shows as well.
    bool enabled(std::string_view label) const {
        const auto b = gui_.find(label);
        return b.has_value() && b->enabled;
    }
    // An empty string stands for no toast, which lets cases expect "" when nothing should be
    // announced.
    std::string toast() const { return session_->toast ? session_->toast->text : std::string(); }
    // Null when another modal is open. The pointer leads into session_->modal, so fetch it again
    // after frames that may have replaced the modal.
    modal::RemoteRekeyed* rekeyed() { return std::get_if<modal::RemoteRekeyed>(&session_->modal); }
    // Frames until the open decision's job has been taken (each frame's repaint requests counted
    // afresh), so that the last frame drawn is the one that applied its outcome.
    void wait_for_job() {
        // Gives up after 3000 rounds of at least 10 ms, about 30 seconds. The job check is
        // repeated after the frame so that no sleep follows the one that took the outcome.
        for (int i = 0; i < 3000 && runs_cloud_decision(session_->modal); ++i) {
            gui::testing::reset();
            gui_.frame(body());
            if (runs_cloud_decision(session_->modal)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A fatal assertion in a helper leaves just the helper; the calling test goes on with its
        // own checks.
        ASSERT_FALSE(runs_cloud_decision(session_->modal));
    }
    // A decision button, and the frames until its file work is done.
    void decide(std::string_view label) {
        // A click on a disabled button starts no job, and the wait then returns at once. The busy
        // case of the rollback test depends on this.
        gui_.click(label, body());
        wait_for_job();
    }
    void type_passphrase(std::string_view text) {
        // The click gives the field focus. Text already there is kept and the new text lands at
        // its end, as the "x" typed after the full passphrase shows.
        gui_.click(kRekeyField, body());
        gui_.type(text, body());
    }
    // What local_vault.enc holds as `key` opens it; the folder name tells the two copies apart.
    std::string local_folder_name(const hardening::LockedKey& key) {
        // Reads the disk, not the session. Failures come back as marker strings, so a failed
        // comparison prints whether the file was unreadable or did not open.
        auto bytes = storage::read_vault_file(core::local_vault_path());
        if (!bytes.has_value()) return "<unreadable>";
        auto opened = storage::open_vault_envelope(bytes->span(), key);
        if (!opened.has_value()) return "<does not open>";
        return std::string(opened->vault.root.subfolders.front().name.view());
    }

    // Stays this device's original key even after a switch gives the session another one, so tests
    // can compare the two.
    hardening::SharedKey key_;
    std::unique_ptr<state::VaultSession> session_;
    state::facts::FrameFacts facts_;
    bool busy_ = false;
    // Filled when a decision ends the session; still empty after one that keeps it open.
    std::optional<state::AppState> next_state_;
    std::optional<std::string> block_;
    ModalEffects effects_;
    std::uint64_t remote_updated_at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Rollback warning

TEST_F(CloudDecisions, RollbackWarningNamesBothSerialsAndOnlyLockWhileBusy) {
    // Idle runs first and its decision closes the warning; stage_rollback then opens a new one for
    // the busy pass.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        busy_ = busy;
        stage_rollback();
        EXPECT_TRUE(
            gui_.shows("The vault on Google Drive has a lower revision counter (serial #3) than your recorded "
                       "local state (serial #" +
                       std::to_string(session_->vault.serial_number) + ")."));
        EXPECT_TRUE(gui_.shows(kRollbackExplanation));
        EXPECT_EQ(gui_.shows(kDecisionWaiting), busy);
        EXPECT_EQ(enabled(kKeepLocalButton), !busy);
        EXPECT_EQ(enabled(kAcceptRemoteButton), !busy);
        EXPECT_TRUE(enabled(kLockVaultButton));
        decide(kKeepLocalButton);
        // Idle, keeping the local vault closes the warning. Busy, the button is disabled, the
        // click does nothing and the warning is still there.
        EXPECT_EQ(std::holds_alternative<modal::RollbackWarning>(session_->modal), busy);
    }
}

TEST_F(CloudDecisions, DecisionButtonRowsShareOneHeightAndTopEdge) {
    const struct Case {
        const char* name;
        std::function<void()> stage;
        std::vector<std::string_view> row;
    } cases[] = {
        {"rollback", [this] { stage_rollback(); }, {kKeepLocalButton, kAcceptRemoteButton, kLockVaultButton}},
        {"re-keyed", [this] { stage_rekeyed(true); }, {kUseNewButton, kKeepDeviceButton, kLockVaultButton}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage();
        const auto first = gui_.find(c.row.front());
        ASSERT_TRUE(first.has_value());
        for (std::string_view label : c.row) {
            const auto button = gui_.find(label);
            ASSERT_TRUE(button.has_value()) << label;
            // Top and bottom edges are both compared with the row's first button, which covers
            // position and height. Widths may differ with the labels.
            EXPECT_FLOAT_EQ(button->min.y, first->min.y) << label;
            EXPECT_FLOAT_EQ(button->max.y, first->max.y) << label;
        }
    }
}

TEST_F(CloudDecisions, KeepLocalAndAcceptRemoteResolveTheStagedCopy) {
    struct Case {
        std::string_view button;
        std::string_view toast;
        const char* folder;  // in the session and in the file afterwards
        bool uploads_next;   // saved_updated_at 0: the next background save replaces the cloud copy
    };
    const Case cases[] = {
        {kKeepLocalButton, kKeptLocal, "Mail", true},
        {kAcceptRemoteButton, kAcceptedRemote, "Remote", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Both choices change the file and the session, so each case starts from a fresh pair.
        ASSERT_TRUE(storage::save_vault_envelope(test::sealed_sample_vault(*key_), *key_).has_value());
        session_ = std::make_unique<state::VaultSession>(test::sealed_sample_vault(*key_), key_);
        // An edit not yet saved goes to the file before the decision.
        session_->vault.updated_at += 10;
        // Leaves the saved stamp 10 behind the vault's. stage_rollback then dates the cloud copy
        // 50 later still, so the three stamps are distinct.
        session_->saved_updated_at = session_->vault.updated_at - 10;
        stage_rollback();
        decide(c.button);
        EXPECT_EQ(toast(), c.toast);
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_FALSE(fs::exists(core::pending_remote_path()));
        EXPECT_EQ(std::string(session_->vault.root.subfolders.front().name.view()), c.folder);
        EXPECT_EQ(local_folder_name(*key_), c.folder);
        // Keeping the local vault expects 0. Accepting expects the cloud copy's own stamp: what
        // was just taken from the cloud counts as saved and needs no upload.
        EXPECT_EQ(session_->saved_updated_at, c.uploads_next ? 0 : remote_updated_at_);
        EXPECT_FALSE(next_state_.has_value());
    }
}

TEST_F(CloudDecisions, FailedResolutionsLeaveTheDialogAndTheStagedCopy) {
    struct Case {
        std::string_view button;
        // Each case damages the file its choice depends on: the local vault when keeping it, the
        // staged copy when accepting it.
        std::function<void()> spoil;
        std::string_view toast;
    };
    const Case cases[] = {
        {kKeepLocalButton, [] { put_file(core::local_vault_path(), "not an envelope"); }, kKeepLocalFailed},
        {kAcceptRemoteButton, [] { put_file(core::pending_remote_path(), "not an envelope"); }, kAcceptRemoteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // Puts back a readable local file after the first case has overwritten it.
        ASSERT_TRUE(storage::save_vault_envelope(session_->vault, *key_).has_value());
        stage_rollback();
        c.spoil();
        // Taken after the damage, so in the accept case it is the damaged text that has to survive
        // unchanged.
        const std::string pending = read_file(core::pending_remote_path());
        decide(c.button);
        EXPECT_EQ(toast(), c.toast);
        EXPECT_TRUE(std::holds_alternative<modal::RollbackWarning>(session_->modal));
        EXPECT_EQ(read_file(core::pending_remote_path()), pending);
    }
}

TEST_F(CloudDecisions, LockVaultSavesPendingEditsAndEndsTheSession) {
    stage_rollback();
    // A third name, neither "Mail" nor "Remote", so finding it in the file proves that this edit
    // was written. The later stamp on the next line marks it as unsaved.
    session_->vault.root.subfolders.front().name = "Edited";
    session_->vault.updated_at += 10;
    decide(kLockVaultButton);
    ASSERT_TRUE(next_state_.has_value());
    EXPECT_TRUE(std::holds_alternative<state::Starting>(*next_state_));
    EXPECT_EQ(local_folder_name(*key_), "Edited");
    // Locking settles nothing between the two copies, so the staged one has to remain.
    EXPECT_TRUE(fs::exists(core::pending_remote_path()));
}

TEST_F(CloudDecisions, AcceptedRemoteThatCannotBeReopenedLocksAndTheNextUnlockOpensIt) {
    stage_rollback();
    const fs::path aside = user_data_path() / "aside.enc";
    // Runs once the accepted copy is written and before it is reopened. Moving the file away makes
    // the reopening fail while its contents are kept for the check at the end.
    jobs::testing::set_before_reopen_hook([&] { fs::rename(core::local_vault_path(), aside); });
    decide(kAcceptRemoteButton);

    ASSERT_TRUE(next_state_.has_value());
    EXPECT_TRUE(std::holds_alternative<state::Starting>(*next_state_));
    // Looked for on the app and not through toast(), since the session is ending and the message
    // has to outlast it.
    ASSERT_TRUE(app_->toast.has_value());
    EXPECT_EQ(app_->toast->text, kAcceptedRemote);
    // Nothing of the rejected copy may be saved on the way out.
    EXPECT_FALSE(session_->unsaved());
    // With the file back in place, this device's key opens it and finds the remote folder: the
    // copy had been written before the reopening failed.
    fs::rename(aside, core::local_vault_path());
    EXPECT_EQ(local_folder_name(*key_), "Remote");
}

// The accepted copy is written and reopened on a worker while the dialog goes on drawing with every
// button waiting for it; a lock meanwhile drops what the worker brings back.
TEST_F(CloudDecisions, TheDialogDrawsWhileItsJobRunsAndALockDropsItsOutcome) {
    stage_rollback();
    // The hook holds its own copies of the future and the flag, so both stay valid on the worker
    // even if the test body returns early.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    jobs::testing::set_before_reopen_hook([released, reached] {
        // Set before the wait, so once the test sees it the worker is certain to have reached the
        // hook and cannot finish until released.
        reached->store(true);
        released.wait();
    });
    // If an assertion returns early, this still lets the worker go; otherwise it would wait for
    // good.
    const ScopeGuard releasing([&] {
        if (release) release->set_value();
    });
    gui_.click(kAcceptRemoteButton, body());
    // No frames are drawn here; the loop just waits for the worker to reach the hook, for 3000
    // rounds of at least 1 ms.
    for (int i = 0; i < 3000 && !reached->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(reached->load());
    gui_.frames(3, body());
    EXPECT_TRUE(runs_cloud_decision(session_->modal));
    // The lock button is included: it stays usable under busy_, but not while the dialog's own job
    // runs.
    for (std::string_view label : {kKeepLocalButton, kAcceptRemoteButton, kLockVaultButton}) {
        EXPECT_FALSE(enabled(label)) << label;
    }

    state::session_teardown();  // a lock's first step
    // Released after the teardown, so the outcome arrives in a session already given up. The
    // exchange leaves the pointer null, which keeps the guard from setting the promise a second
    // time; that would throw.
    std::exchange(release, nullptr)->set_value();
    wait_for_job();
    // With the outcome dropped, the warning, the session's own vault and the empty toast are as
    // they were before the click.
    EXPECT_TRUE(std::holds_alternative<modal::RollbackWarning>(session_->modal));
    EXPECT_EQ(toast(), "");
    EXPECT_FALSE(next_state_.has_value());
    EXPECT_EQ(std::string(session_->vault.root.subfolders.front().name.view()), "Mail");
}

// ---------------------------------------------------------------------------------------------
// Re-keyed cloud vault

TEST_F(CloudDecisions, WrongPassphraseEmptiesTheFieldAndEmptyDisablesUseNew) {
    stage_rekeyed(true);
    EXPECT_TRUE(gui_.shows(kRekeyedHeadline));
    EXPECT_TRUE(gui_.shows(kRekeyPassCaption));
    EXPECT_FALSE(enabled(kUseNewButton));
    EXPECT_TRUE(enabled(kKeepDeviceButton));
    type_passphrase("not the one");
    EXPECT_TRUE(enabled(kUseNewButton));
    decide(kUseNewButton);
    ASSERT_NE(rekeyed(), nullptr);
    EXPECT_EQ(rekeyed()->error, kCloudCopyUnopened);
    EXPECT_TRUE(rekeyed()->new_passphrase.empty());
    EXPECT_FALSE(rekeyed()->different_vault);
    EXPECT_EQ(app_->focus_frames, 0);
    gui_.frames(6, body());
    EXPECT_TRUE(gui_.shows(kCloudCopyUnopened));
    EXPECT_FALSE(enabled(kUseNewButton));
    // Focus came back: typing needs no click.
    gui_.type("x", body());
    // Exactly "x" also shows that nothing of the rejected passphrase was left in the field.
    EXPECT_EQ(rekeyed()->new_passphrase.view(), "x");
}

// The right passphrase on a cloud copy damaged on the way fails as a wrong one does: the text
// names the copy, not the passphrase, and nothing is replaced.
TEST_F(CloudDecisions, ADamagedCloudCopyIsNotBlamedOnThePassphrase) {
    stage_rekeyed(true, true);
    type_passphrase(kOtherPassphrase);
    decide(kUseNewButton);
    gui_.frame(body());
    ASSERT_NE(rekeyed(), nullptr);
    EXPECT_EQ(rekeyed()->error, kCloudCopyUnopened);
    EXPECT_TRUE(gui_.shows(kCloudCopyUnopened));
    EXPECT_FALSE(gui_.shows("That passphrase is incorrect."));
    EXPECT_TRUE(fs::exists(core::pending_remote_path()));
    EXPECT_EQ(local_folder_name(*key_), "Mail");
}

TEST_F(CloudDecisions, TheOtherDevicesPassphraseSwitchesToTheUpdatedVault) {
    stage_rekeyed(true);
    const std::uint64_t sync_generation = state::SYNC_GENERATION.load();
    // A value other than zero is planted so that the reset to 0 after the switch can be seen.
    state::SYNC_FLAGS.remote_newer_format.store(5);
    type_passphrase(kOtherPassphrase);
    // Enter in the field does the work of the button. No button is clicked, so the test waits for
    // the job itself.
    gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Enter], body());
    wait_for_job();
    EXPECT_EQ(toast(), kSwitchedToRemote);
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    // The session now works with the key from the typed passphrase, which is why the last check
    // opens the file with session_->key and not key_.
    EXPECT_FALSE(hardening::keys_equal(*session_->key, *key_));
    EXPECT_EQ(std::string(session_->vault.salt.view()), kOtherSalt);
    EXPECT_EQ(session_->etag, "etag-remote");
    EXPECT_EQ(state::SYNC_GENERATION.load(), sync_generation + 1);
    EXPECT_EQ(state::SYNC_FLAGS.remote_newer_format.load(), 0U);
    EXPECT_FALSE(fs::exists(core::pending_remote_path()));
    EXPECT_EQ(local_folder_name(*session_->key), "Remote");
}

TEST_F(CloudDecisions, AnotherVaultAsksBeforeReplacingThisDevicesVault) {
    stage_rekeyed(false);
    type_passphrase(kOtherPassphrase);
    // The first confirmation opens the copy and finds a different id. It stops there: the flag is
    // raised and the local file still opens as "Mail".
    decide(kUseNewButton);
    gui_.frame(body());
    ASSERT_NE(rekeyed(), nullptr);
    EXPECT_TRUE(rekeyed()->different_vault);
    EXPECT_TRUE(gui_.shows(kDifferentVaultWarning));
    EXPECT_TRUE(enabled(kReplaceDeviceButton));
    EXPECT_FALSE(gui_.shows(kUseNewButton));
    EXPECT_EQ(local_folder_name(*key_), "Mail");

    // Editing the passphrase returns to the normal row.
    type_passphrase("x");
    EXPECT_FALSE(rekeyed()->different_vault);
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows(kUseNewButton));

    // Removes just the "x", so the full passphrase is back without being typed again.
    gui_.press(ImGui::GetIO().KeyMap[ImGuiKey_Backspace], body());
    ASSERT_EQ(rekeyed()->new_passphrase.view(), kOtherPassphrase);
    decide(kUseNewButton);
    gui_.frame(body());
    // Going back starts no file work, so a plain click is enough. The passphrase stays, which lets
    // the next step use the button straight away.
    gui_.click(kGoBackButton, body());
    EXPECT_FALSE(rekeyed()->different_vault);
    EXPECT_FALSE(rekeyed()->error.has_value());
    gui_.frame(body());

    decide(kUseNewButton);
    gui_.frame(body());
    // The second confirmation, given under the warning, is the one that replaces the local vault.
    decide(kReplaceDeviceButton);
    EXPECT_EQ(toast(), kSwitchedToRemote);
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    EXPECT_EQ(local_folder_name(*session_->key), "Remote");
}

// The program draws a frame only when something asks for one. After "Use New Passphrase" finds
// another vault, the frames asked for show the warning's row at once, where it then stays.
TEST_F(CloudDecisions, TheReplaceRowIsDrawnAtOnceWhereItStays) {
    stage_rekeyed(false);
    type_passphrase(kOtherPassphrase);
    gui::testing::reset();
    decide(kUseNewButton);
    int drawn = 0;
    // Imitates the program's own loop: a frame is drawn as long as the previous one asked for
    // another. The limit of 10 ends the loop if the dialog keeps asking.
    while (gui::testing::repaint_requests() > 0 && drawn < 10) {
        gui::testing::reset();
        gui_.frame(body());
        ++drawn;
    }
    // At least one frame has to be requested, or the warning would stay undrawn until some other
    // input arrived.
    EXPECT_GE(drawn, 1);
    EXPECT_LT(drawn, 10) << "the dialog never settled";
    ASSERT_TRUE(gui_.shows(kDifferentVaultWarning));
    const auto replace = gui_.find(kReplaceDeviceButton);
    const auto go_back = gui_.find(kGoBackButton);
    ASSERT_TRUE(replace.has_value());
    ASSERT_TRUE(go_back.has_value());

    // These frames are drawn without being asked for; a layout still moving would shift the
    // buttons away from the positions noted above.
    gui_.frames(6, body());
    const auto replace_later = gui_.find(kReplaceDeviceButton);
    const auto go_back_later = gui_.find(kGoBackButton);
    ASSERT_TRUE(replace_later.has_value());
    ASSERT_TRUE(go_back_later.has_value());
    EXPECT_FLOAT_EQ(replace->min.x, replace_later->min.x);
    EXPECT_FLOAT_EQ(replace->min.y, replace_later->min.y);
    EXPECT_FLOAT_EQ(go_back->min.x, go_back_later->min.x);
    EXPECT_FLOAT_EQ(go_back->min.y, go_back_later->min.y);
}

TEST_F(CloudDecisions, KeepingThisDevicesVaultMarksItForUpload) {
    struct Case {
        const char* name;
        bool spoil_local;
        std::string_view toast;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {"kept", false, kKeptDevice, std::nullopt},
        {"local file unreadable", true, "", kKeepDeviceFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kept case leaves a toast and a saved stamp of 0 behind. Both are reset and the file
        // is rewritten, so the second case starts clean.
        session_->toast.reset();
        session_->saved_updated_at = session_->vault.updated_at;
        ASSERT_TRUE(storage::save_vault_envelope(session_->vault, *key_).has_value());
        stage_rekeyed(true);
        // Damaged after staging, so the dialog is already open when the local file stops being
        // readable.
        if (c.spoil_local) put_file(core::local_vault_path(), "not an envelope");
        decide(kKeepDeviceButton);
        // A failure here expects no toast: the text goes into the dialog's error field, unlike the
        // rollback warning, which reports its failures as toasts.
        EXPECT_EQ(toast(), c.toast);
        if (c.error) {
            ASSERT_NE(rekeyed(), nullptr);
            EXPECT_EQ(rekeyed()->error, *c.error);
            EXPECT_TRUE(fs::exists(core::pending_remote_path()));
        } else {
            EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
            EXPECT_EQ(session_->saved_updated_at, 0U);
            EXPECT_FALSE(fs::exists(core::pending_remote_path()));
            EXPECT_EQ(local_folder_name(*key_), "Mail");
        }
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
