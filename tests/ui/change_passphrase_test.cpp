// The change-passphrase dialog over a real vault file: the checks shown while typing, the Enter
// chain, the change itself (after which only the new passphrase opens the file), each refusal's
// exact text with the files left as they were, and the two readings of a StorageError; with a
// Google Drive connection (the fake server), the upload of the re-keyed vault and the token cache
// sealed under the new key.
#include "views/vault/change_passphrase.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/lock.h"
#include "core/paths.h"
#include "drive/token_codec.h"
#include "jobs/passphrase_change.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "storage/attempts.h"
#include "storage/create.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/passphrase_change.h"
#include "storage/pre_upgrade_key.h"
#include "support/app_fixture.h"
#include "support/bytes.h"
#include "support/fake_drive_session.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;

constexpr std::string_view kOld = "velvet harbor quietly juggles seventeen lanterns";
// Must pass the strength check, since tests submit it and expect the button to be enabled. One
// case confirms it with "plum", its first four letters, to get a mismatch from a half-typed entry.
constexpr std::string_view kNew = "plum harbour seventeen lanterns";
// One phrase composed (NFC) and decomposed: different bytes, the same passphrase to the core.
constexpr std::string_view kComposed =
    "Cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
    "e au caf\xc3\xa9 noir, s'il vous pla\xc3\xaet";
// The literals are split because a \x escape takes every hex digit that follows: "\x81" joined to
// "e au" would be read as one number, 0x81e, too large for a char. Decomposed, the e with its
// grave accent takes three bytes (65 cc 80) against two (c3 a8) in kComposed.
constexpr std::string_view kDecomposed =
    "Cre\xcc\x80me bru\xcc\x82le\xcc\x81"
    "e au cafe\xcc\x81 noir, s'il vous plai\xcc\x82t";

// ImGui draws nothing from "##" onward but still uses it as the widget's id, so these strings find
// input fields that show no label.
constexpr std::string_view kOldField = "##cp_old_pass";
constexpr std::string_view kNewField = "##cp_new_pass";
constexpr std::string_view kConfirmField = "##cp_confirm_pass";

// Drives the dialog through simulated clicks and typing, frame by frame. The usual order is
// open_dialog, fill, submit, then forgetting the process-wide keys before asking opens_with, so
// that the answer comes from the file and not from what the session left in memory.
class ChangePassphrase : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        forget_process_keys();
    }
    void TearDown() override {
        AppTest::TearDown();
        forget_process_keys();
    }
    // These three live in the process, not in the app object, so a new fixture does not reset
    // them. Left alone, one test's derived key or failure count would carry over into the next
    // test, or into the next round of a table.
    static void forget_process_keys() {
        storage::testing::forget_session_kdf();
        storage::clear_pre_upgrade_key();
        storage::reset_failed_decryptions();
    }

    // A vault created under `passphrase` and unlocked, with the dialog open and past its focus frames.
    void open_dialog(std::string_view passphrase = kOld) {
        session_ = unlock_created(passphrase);
        ASSERT_NE(session_, nullptr);
        session_->modal = modal::ChangePassphrase{};
        gui_.frames(6, body());
        ASSERT_TRUE(gui_.shows(kChangeIntro));
    }
    // The click comes first because typed text goes to whichever field is active.
    void type_into(std::string_view field, std::string_view text) {
        gui_.click(field, body());
        gui_.type(text, body());
    }
    // The closing frame redraws the dialog with the last field filled in, so the button and hints
    // that tests look at reflect all three values.
    void fill(std::string_view current, std::string_view fresh, std::string_view confirm) {
        type_into(kOldField, current);
        type_into(kNewField, fresh);
        type_into(kConfirmField, confirm);
        frame();
    }
    // KeyMap turns ImGui's own key name into the index the backend uses, which is what the
    // simulated press needs.
    void press(ImGuiKey key) { gui_.press(ImGui::GetIO().KeyMap[key], body()); }
    // Frames until the dialog has taken its worker's result (or is gone).
    void wait_for_derivation() {
        // Gives up after 3000 rounds, about 30 seconds of sleeping. The dialog is looked up again
        // after the frame because that frame may have closed it, and the sleep is skipped once the
        // job is gone, so a result ends the wait at once.
        for (int i = 0; i < 3000 && dialog() != nullptr && dialog()->job != nullptr; ++i) {
            frame();
            if (dialog() != nullptr && dialog()->job != nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Both endings count: success closes the dialog, while a refusal keeps it open with its
        // job cleared.
        ASSERT_TRUE(dialog() == nullptr || dialog()->job == nullptr);
    }
    void submit() {
        gui_.click(kChangeButton, body());
        wait_for_derivation();
    }
    // Points into the session's modal variant and is null when another modal, or none, is there.
    // Call it afresh after every frame: replacing the modal destroys the object an earlier pointer
    // referred to.
    modal::ChangePassphrase* dialog() { return std::get_if<modal::ChangePassphrase>(&session_->modal); }
    // A button that is not drawn counts as disabled.
    bool submit_enabled() const {
        const auto b = gui_.find(kChangeButton);
        return b.has_value() && b->enabled;
    }
    // An error while checking and a plain "no" both come back as false.
    bool opens_with(std::string_view passphrase) {
        const auto r = storage::verify_passphrase(passphrase);
        return r.has_value() && *r;
    }

    // Not owned by the fixture. It dangles once the app leaves the unlocked state, which is why
    // the lock test sets it to null.
    state::VaultSession* session_ = nullptr;
};

TEST_F(ChangePassphrase, ChangesTheVaultSoOnlyTheNewPassphraseOpensIt) {
    open_dialog();
    const std::uint64_t sync_generation = state::SYNC_GENERATION.load();
    fill(kOld, kNew, kNew);
    ASSERT_TRUE(submit_enabled());
    submit();

    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    ASSERT_TRUE(session_->toast.has_value());
    EXPECT_EQ(session_->toast->text, "Master passphrase changed.");
    EXPECT_FALSE(session_->unsaved());
    // Exactly one step: a change that bumped the counter twice, or not at all, would fail here.
    EXPECT_EQ(state::SYNC_GENERATION.load(), sync_generation + 1);
    // What a restart finds on disk.
    storage::testing::forget_session_kdf();
    EXPECT_TRUE(opens_with(kNew));
    EXPECT_FALSE(opens_with(kOld));
    ASSERT_TRUE(saved_vault(*session_).has_value());
}

TEST_F(ChangePassphrase, ConnectedUploadsTheRekeyedVaultAndResealsTheTokenCache) {
    test::FakeDrive drive;
    ASSERT_TRUE(drive.start());
    open_dialog();
    // Set once the session exists and before submitting, since the change behaves differently for
    // a connected session.
    session_->drive_client = drive.client();
    fill(kOld, kNew, kNew);
    ASSERT_TRUE(submit_enabled());
    submit();
    ASSERT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    // Zero leaves the session counted as unsaved, so an ordinary save still has to follow, and
    // that save performs the upload. Without a connection the change ends with nothing unsaved.
    EXPECT_EQ(session_->saved_updated_at, 0U);

    // Reads session_->key at the moment of the call, so after the change it tests the cache
    // against the new key. A cache file that is absent or still sealed under the old key gives
    // false, and the loop below keeps waiting.
    const auto token_cache_opens = [&] {
        auto bytes = storage::read_vault_file(core::token_cache_path());
        return bytes.has_value() && drive::decode_token_cache(bytes->span(), *session_->key).has_value();
    };
    // The upload, the save mark and the token cache need not finish together, so all three are
    // awaited.
    const auto done = [&] { return drive.fake.files().size() == 1 && !session_->unsaved() && token_cache_opens(); };
    for (int i = 0; i < 3000 && !done(); ++i) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wait_for_save();
    // Checked again after the save has ended, because the loop above also stops when its rounds
    // run out.
    EXPECT_TRUE(done());
    ASSERT_EQ(drive.fake.files().size(), 1U);
    // The session must hold the tag the server gave the uploaded file, not one from before the
    // change.
    EXPECT_EQ(session_->etag, drive.fake.files()[0].etag);
    drive.stop();
}

TEST_F(ChangePassphrase, RefusalsShowTheirTextAndLeaveTheFilesAlone) {
    struct Case {
        const char* name;
        std::string_view vault_passphrase;
        std::string_view current;
        std::string_view fresh;
        // Runs on the user data folder after the dialog has opened and before the first snapshot,
        // so whatever it plants counts as part of the untouched state.
        std::function<void(const fs::path&)> arrange;
        const char* error;
        bool current_wiped;
    };
    // The first case drops one final letter ("lantern" for "lanterns"). In the third, the bytes
    // differ, so the check made while typing lets it through and the refusal comes after
    // submitting.
    const Case cases[] = {
        {"wrong current", kOld, "velvet harbor quietly juggles seventeen lantern", kNew, [](const fs::path&) {},
         "That passphrase is incorrect.", true},
        {"pending cloud decision", kOld, kOld, kNew,
         [](const fs::path& d) { test::put_file(d / "local_vault.enc.pending_remote", "{}"); },
         "Resolve the pending Google Drive decision first.", false},
        {"same passphrase in another spelling", kComposed, kComposed, kDecomposed, [](const fs::path&) {},
         "The new passphrase must be different from the current one.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_dialog(c.vault_passphrase);
        c.arrange(user_data_path());
        const auto before = test::snapshot(user_data_path(), false);
        // Kept to show that a refusal leaves the open session on the key it had, just as the files
        // stay as they were.
        const hardening::SharedKey key_before = session_->key;
        fill(c.current, c.fresh, c.fresh);
        // The button has to be enabled here, otherwise the case would test the live checks and not
        // the refusal itself.
        ASSERT_TRUE(submit_enabled());
        submit();
        // The result was taken during the last awaited frame; one more draws the error text.
        frame();

        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(dialog()->error, c.error);
        EXPECT_TRUE(gui_.shows(c.error));
        // A wrong current passphrase is wiped so it can be typed again; the other refusals keep
        // it. The new passphrase and its confirmation stay in every case.
        EXPECT_EQ(dialog()->current.empty(), c.current_wiped);
        EXPECT_EQ(dialog()->new_passphrase.view(), c.fresh);
        EXPECT_EQ(dialog()->confirm.view(), c.fresh);
        EXPECT_EQ(session_->key, key_before);
        EXPECT_EQ(test::snapshot(user_data_path(), false), before);
        storage::testing::forget_session_kdf();
        EXPECT_TRUE(opens_with(c.vault_passphrase));
        // Without this the marker from the second case would make the third fail with the
        // pending-decision text. Removing a file that does not exist is not an error, so the other
        // cases pass through unharmed.
        fs::remove(user_data_path() / "local_vault.enc.pending_remote");
    }
}

TEST_F(ChangePassphrase, WhileDerivingTheDialogDrawsBusyAndCancelAbandonsTheJob) {
    open_dialog();
    fill(kOld, kNew, kNew);
    // A job whose worker never answers: the dialog must keep drawing, and nothing can be submitted twice.
    auto job = std::make_shared<PassphraseChangeJob>();
    job->channel = std::make_shared<ChangeChannel>();
    // Weak, so the test does not keep the channel alive itself. It is taken before the job is
    // moved into the dialog, after which the local pointer is empty.
    const std::weak_ptr<ChangeChannel> channel = job->channel;
    dialog()->job = std::move(job);
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows(kChangeIntro));
    EXPECT_FALSE(submit_enabled());
    for (std::string_view field : {kOldField, kNewField, kConfirmField})
        EXPECT_FALSE(gui_.find(field)->enabled) << field;
    ASSERT_NE(dialog(), nullptr);
    // Being busy locks the fields but keeps what was typed in them.
    EXPECT_EQ(dialog()->new_passphrase.view(), kNew);

    gui_.click(kCancelButton, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    // The dialog's job held the last strong reference, so an expired channel proves that
    // cancelling let go of the job and did not merely hide the dialog.
    EXPECT_TRUE(channel.expired());
}

// The re-key runs on the job's worker after the derivation: whatever ended or re-keyed the session
// in between (a lock, another change, a re-keyed adoption) makes it refuse, and no file changes.
TEST_F(ChangePassphrase, AReKeyWhoseSessionMovedOnIsRefusedAndWritesNothing) {
    enum class MoveOn { Generation, Key, Ended };
    struct Case {
        const char* name;
        MoveOn move_on;
    };
    const Case cases[] = {
        {"the session generation moved (a lock)", MoveOn::Generation},
        {"the session's key changed", MoveOn::Key},
        {"no session any more", MoveOn::Ended},
    };
    // No dialog takes part: each round calls the plan, derive and apply steps directly, so the
    // session can be altered at the exact point between derivation and writing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = unlock_created(kOld);
        ASSERT_NE(session_, nullptr);
        auto plan = storage::plan_passphrase_change(session_->vault);
        ASSERT_TRUE(plan.has_value());
        auto derived =
            storage::derive_passphrase_change(test::as_bytes(kOld), test::as_bytes(kNew), *plan, *session_->key);
        ASSERT_TRUE(derived.has_value());
        const hardening::SharedKey started_with = session_->key;
        // Read anew in each round, because the first case raises the global counter and nothing
        // lowers it again.
        const std::uint64_t generation = state::SESSION_GENERATION.load();
        const auto before = test::snapshot(user_data_path(), false);
        // Each branch disturbs one thing: the first leaves the key alone, the second leaves the
        // counter alone, and the third removes the session, after which session_ must not be used
        // until the next round assigns it.
        switch (c.move_on) {
            case MoveOn::Generation:
                state::SESSION_GENERATION.fetch_add(1);
                break;
            case MoveOn::Key:
                session_->key = test::random_key();
                break;
            case MoveOn::Ended:
                set_state(state::Starting{});
                break;
        }

        auto applied =
            jobs::apply_passphrase_change(*plan, started_with, generation, std::move(derived).value(), app_->state);
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error().kind(), StorageError::Kind::SessionSuperseded);
        EXPECT_EQ(test::snapshot(user_data_path(), false), before);
        storage::testing::forget_session_kdf();
        EXPECT_TRUE(opens_with(kOld));
        // SetUp runs once for the whole test, so each round has to clear the process-wide keys for
        // the next one.
        forget_process_keys();
    }
}

TEST_F(ChangePassphrase, LockWhileDerivingDropsTheResultAndChangesNothing) {
    open_dialog();
    fill(kOld, kNew, kNew);
    // Clicks without submit(), which would wait for the result and leave nothing to interrupt.
    gui_.click(kChangeButton, body());
    ASSERT_NE(dialog(), nullptr);
    ASSERT_NE(dialog()->job, nullptr);
    const std::weak_ptr<ChangeChannel> channel = dialog()->job->channel;

    // The watchdog locks between frames, so no frame takes the worker's result, finished or not.
    app_->auto_lock_secs->store(app_->config.inactivity_timeout_secs);
    // Moves the test clock forward by the full timeout, so the lock happens without real waiting.
    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    ASSERT_TRUE(app::watchdog_pass({app_->auto_lock_secs, app_->state, app_->lock_notice}));
    session_ = nullptr;
    EXPECT_EQ(screen(), 0U);
    for (int i = 0; i < 3000 && !channel.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(channel.expired());  // the worker ended and released what it derived
    // A frame drawn after the worker has ended must not bring its result back into the locked app.
    frame();
    storage::testing::forget_session_kdf();
    EXPECT_TRUE(opens_with(kOld));
    EXPECT_FALSE(opens_with(kNew));
}

TEST_F(ChangePassphrase, ChecksTheNewPassphraseAsItIsTyped) {
    struct Case {
        const char* name;
        std::string_view fresh;
        std::string_view confirm;
        // Texts that must appear, and below them texts that must not. The mismatch hint is missing
        // from the "confirm differs" row because the loop works it out from the two values.
        std::vector<std::string_view> shown;
        std::vector<std::string_view> hidden;
        bool can_submit;
    };
    // "Xk9#mP2$v" is varied but has nine characters, one short of the minimum of ten, so it gets
    // the hint. The next row has exactly ten characters outside ASCII and is accepted.
    const Case cases[] = {
        {"nothing typed", "", "", {}, {kTooEasyHint, kMustDiffer, kMismatch, "Very Weak"}, false},
        {"nine strong characters", "Xk9#mP2$v", "Xk9#mP2$v", {kTooEasyHint}, {kMustDiffer, kMismatch}, false},
        {"ten two-byte characters",
         "\xc3\x86\xc3\x98\xc3\x85\xc3\xa6\xc3\xb8\xc3\xa5\xc3\x90\xc3\x9e\xc3\x9f\xc3\xbe",
         "\xc3\x86\xc3\x98\xc3\x85\xc3\xa6\xc3\xb8\xc3\xa5\xc3\x90\xc3\x9e\xc3\x9f\xc3\xbe",
         {"Excellent"},
         {kTooEasyHint, kMismatch},
         true},
        {"weak", "password", "", {"Very Weak", kTooEasyHint}, {kMismatch}, false},
        {"the current one", kOld, kOld, {kMustDiffer}, {kMismatch}, false},
        {"confirm differs", kNew, "plum", {}, {kTooEasyHint}, false},
        {"good and confirmed", kNew, kNew, {}, {kTooEasyHint, kMustDiffer, kMismatch}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_dialog();
        // Typed even in the "nothing typed" row, so a disabled button is due to the new passphrase
        // and not to an empty current one.
        type_into(kOldField, kOld);
        if (!c.fresh.empty()) type_into(kNewField, c.fresh);
        if (!c.confirm.empty()) type_into(kConfirmField, c.confirm);
        frame();
        for (std::string_view text : c.shown) EXPECT_TRUE(gui_.shows(text)) << text;
        for (std::string_view text : c.hidden) EXPECT_FALSE(gui_.shows(text)) << text;
        // An empty confirmation is not yet a mismatch: "password" with nothing confirmed shows no
        // hint, while the new passphrase confirmed as "plum" does.
        EXPECT_EQ(gui_.shows(kMismatch), !c.confirm.empty() && c.confirm != c.fresh);
        EXPECT_EQ(submit_enabled(), c.can_submit);
    }
}

TEST_F(ChangePassphrase, EnterMovesThroughTheFieldsAndSubmits) {
    open_dialog();
    type_into(kOldField, kOld);
    press(ImGuiKey_Enter);
    gui_.frames(2, body());  // the focus request, then the field taking it
    EXPECT_TRUE(gui_.find(kNewField)->active);
    // No click before typing: the text reaches this field only if Enter really moved the focus.
    // The vault opening with the new passphrase at the end confirms that both entries landed where
    // they should.
    gui_.type(kNew, body());
    press(ImGuiKey_Enter);
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.find(kConfirmField)->active);
    gui_.type(kNew, body());
    press(ImGuiKey_Enter);
    wait_for_derivation();
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
    storage::testing::forget_session_kdf();
    EXPECT_TRUE(opens_with(kNew));
}

TEST_F(ChangePassphrase, PendingChangesBlockTheChangeEvenByEnter) {
    open_dialog();
    // Unsaved edits with their save running, held so that it never ends.
    app_->save_running->store(true);
    // One behind the vault's own stamp, for example 99 against 100, which makes the session count
    // as unsaved.
    session_->saved_updated_at = session_->vault.updated_at - 1;
    fill(kOld, kNew, kNew);
    EXPECT_TRUE(gui_.shows("Wait for pending changes to finish saving."));
    EXPECT_FALSE(submit_enabled());
    // Enter in the last field submits without going through the button, so a disabled button alone
    // would not prove that the change is blocked.
    gui_.click(kConfirmField, body());
    press(ImGuiKey_Enter);
    frame();
    EXPECT_NE(dialog(), nullptr);
    app_->save_running->store(false);
    storage::testing::forget_session_kdf();
    EXPECT_TRUE(opens_with(kOld));
}

TEST_F(ChangePassphrase, ToggleRevealsEveryFieldAndCancelWipes) {
    open_dialog();
    // The confirmation does not match on purpose: revealing and cancelling must work whatever
    // state the entries are in.
    fill(kOld, kNew, "x");
    EXPECT_FALSE(session_->form.show_password);
    gui_.click("\xF0\x9F\x94\x92", body());  // the first of the three lock toggles
    // One flag on the session's form serves all three fields, so any one toggle switches them
    // together.
    EXPECT_TRUE(session_->form.show_password);
    EXPECT_TRUE(gui_.shows("\xF0\x9F\x91\x81"));
    gui_.click(kCancelButton, body());
    EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
}

TEST(PassphraseErrors, CodesAndSentences) {
    struct Case {
        StorageError error;
        std::string_view code;
        // Owns its text because many rows build it by joining strings; a view would point at a
        // temporary already destroyed.
        std::string sentence;
    };
    const std::string generic = "Could not complete the change (";
    // Both decryption failures read as a wrong passphrase, but a failed key derivation does not,
    // although its code also speaks of decryption. Too short and too weak share one code and
    // differ in their sentence. Kinds without a sentence of their own put the code into the
    // generic one, as in "Could not complete the change (DIFFERENT_VAULT). Your vault is
    // unchanged."
    const Case cases[] = {
        {StorageError::from(CryptoError::decryption_failed()), "WRONG_PASSPHRASE", "That passphrase is incorrect."},
        {StorageError::from(CryptoError::master_decryption_failed(2)), "WRONG_PASSPHRASE",
         "That passphrase is incorrect."},
        {StorageError::wrong_passphrase(), "WRONG_PASSPHRASE", "That passphrase is incorrect."},
        {StorageError::same_passphrase(), "SAME_PASSPHRASE",
         "The new passphrase must be different from the current one."},
        {StorageError::pending_sync_decision(), "PENDING_SYNC_DECISION",
         "Resolve the pending Google Drive decision first."},
        {StorageError::read_only_location(), "READ_ONLY", "This vault is on read-only media and cannot be changed."},
        // A Format error with a refusal's very words is still only a Format error: meaning comes from the kind.
        {StorageError::format("The vault location is read-only"), "format/parse error",
         generic + "format/parse error). Your vault is unchanged."},
        {StorageError::passphrase_too_short(), "PASSPHRASE_POLICY",
         "Passphrase too short: minimum 10 characters required"},
        {StorageError::passphrase_too_weak(1), "PASSPHRASE_POLICY", StorageError::passphrase_too_weak(1).fmt()},
        {StorageError::different_vault(), "DIFFERENT_VAULT", generic + "DIFFERENT_VAULT). Your vault is unchanged."},
        {StorageError::session_superseded(), "SESSION_SUPERSEDED",
         generic + "SESSION_SUPERSEDED). Your vault is unchanged."},
        {StorageError::unsupported_format(9), "UNSUPPORTED_FORMAT",
         generic + "UNSUPPORTED_FORMAT). Your vault is unchanged."},
        {StorageError::from(CryptoError::key_derivation_failed()),
         "decryption failed (wrong key or corrupted ciphertext)",
         generic + "decryption failed (wrong key or corrupted ciphertext)). Your vault is unchanged."},
        {StorageError::from(fsutil::IoError{}), "I/O error", generic + "I/O error). Your vault is unchanged."},
        {StorageError::from(drive::DriveError::not_found()), "drive error",
         generic + "drive error). Your vault is unchanged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.fmt());
        EXPECT_EQ(error_code(c.error), c.code);
        EXPECT_EQ(error_user_message(c.error), c.sentence);
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
