// The create-vault and vault unlock screens in headless frames: their messages, Enter and focus
// rules, the worker that unlocks, and what is left of a typed passphrase afterwards.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "core/paths.h"
#include "fsutil.h"
#include "gui/memory.h"
#include "gui/text.h"
#include "jobs/create_vault.h"
#include "jobs/vault_unlock.h"
#include "storage/attempts.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/unwritten.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/memory_scan.h"
#include "support/vault_files.h"
#include "views/auth/caution.h"
#include "views/auth/create.h"
#include "views/auth/unlock.h"

namespace tarnwick::views::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::App;
using jobs::unlock_failure_message;
using jobs::UnlockFailure;

constexpr std::string_view kGood = "velvet harbor quietly juggles seventeen lanterns";

// The caution drawn alone from its state, with no application behind it: the check box hides the
// box and reports the change in the frame of the click only, leaving the writing to the caller.
TEST(CautionAlone, CheckBoxHidesTheBoxAndReportsTheChangeOnce) {
    constexpr std::string_view kTitle = "\xE2\x9A\xA0 CAUTION: Portable Mode Active";
    test::GuiHarness gui;
    CautionState st;
    int changes = 0;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 400));
        ImGui::Begin("caution");
        if (!st.hide_checked && draw_caution_box(st).choice_changed) ++changes;
        ImGui::End();
    };
    gui.frame(body);
    EXPECT_TRUE(gui.shows(kTitle));
    gui.click("Don't display this caution again", body);
    EXPECT_TRUE(st.hide_checked);
    EXPECT_EQ(changes, 1);
    gui.frame(body);
    EXPECT_FALSE(gui.shows(kTitle));
    EXPECT_EQ(changes, 1);
}

// The unlock form drawn from its state and view alone: the frame's facts decide what shows, Enter
// submits only with a passphrase, and the passphrase stays in the state for whoever applies it.
TEST(UnlockFormAlone, FactsDecideWhatShowsAndEnterSubmitsTheTypedPassphrase) {
    test::GuiHarness gui;
    PreUnlockState st;
    UnlockFormView view;
    view.facts.portable = true;
    view.facts.caps_lock_on = true;
    view.facts.biometric_available = true;
    int submissions = 0;
    int caution_changes = 0;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 600));
        ImGui::Begin("unlock");
        const UnlockAction action = draw_unlock_screen(view, st);
        if (action.submitted) ++submissions;
        if (action.caution.choice_changed) ++caution_changes;
        ImGui::End();
    };
    gui.frames(3, body);
    EXPECT_TRUE(gui.shows("\xE2\x9A\xA0 CAUTION: Portable Mode Active"));
    EXPECT_TRUE(gui.shows("CAPS LOCK IS ON"));
    EXPECT_TRUE(gui.shows("Enable Biometric Login"));
    gui.click("Unlock", body);
    EXPECT_EQ(submissions, 0);  // nothing typed

    gui.click("Don't display this caution again", body);
    EXPECT_EQ(caution_changes, 1);
    EXPECT_TRUE(st.caution.hide_checked);
    gui.click("Enable Biometric Login", body);
    EXPECT_TRUE(st.enable_biometric);

    gui.click("##unlock_passphrase", body);
    gui.type("typed", body);
    gui.press(ImGuiKey_Enter, body);
    EXPECT_EQ(submissions, 1);
    EXPECT_EQ(st.passphrase.view(), "typed");

    view.facts.caps_lock_on = false;
    view.facts.biometric_enabled = true;  // a key is enrolled already
    gui.frame(body);
    EXPECT_FALSE(gui.shows("\xE2\x9A\xA0 CAUTION: Portable Mode Active"));
    EXPECT_FALSE(gui.shows("CAPS LOCK IS ON"));
    EXPECT_FALSE(gui.shows("Enable Biometric Login"));
}

// The create form alone: the strength comes from the state's passphrase, the refusal from the
// view, and Enter in the confirmation submits whatever the fields hold (the checks are the apply
// step's).
TEST(CreateFormAlone, StrengthFollowsTheStateAndEnterInTheConfirmationSubmits) {
    test::GuiHarness gui;
    PreUnlockState st;
    const std::string refusal = "Passphrases do not match!";
    CreateView view;
    view.error = &refusal;
    bool submitted = false;
    const auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(640, 600));
        ImGui::Begin("create");
        submitted = submitted || draw_create_vault(view, st).submitted;
        ImGui::End();
    };
    gui.frames(3, body);
    EXPECT_TRUE(gui.shows(refusal));
    EXPECT_FALSE(gui.shows("Very Weak"));
    gui.click("##create_passphrase", body);
    gui.type("aaaaaaaaaaaa", body);
    gui.frame(body);
    EXPECT_TRUE(gui.shows("Very Weak"));
    EXPECT_EQ(st.passphrase.view(), "aaaaaaaaaaaa");
    EXPECT_FALSE(submitted);
    gui.click("##create_confirm", body);
    gui.type("b", body);
    gui.press(ImGuiKey_Enter, body);
    EXPECT_TRUE(submitted);
    EXPECT_EQ(st.confirm.view(), "b");
}

class Auth : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        storage::reset_failed_decryptions();
    }
    void TearDown() override {
        wait_while_busy();
        AppTest::TearDown();
    }
    // Frames until the unlock job behind the Busy screen has handed back its next screen.
    void wait_while_busy() {
        for (int i = 0; i < 600 && screen() == 6; ++i) {
            gui_.frame(body());
            if (screen() == 6) std::this_thread::sleep_for(10ms);
        }
    }
    // Types into the field labelled `label` (clicked first) and leaves it with Tab.
    void fill(std::string_view label, std::string_view text) {
        gui_.click(label, body());
        gui_.type(text, body());
    }
    // Frames until the create screen has taken its job's result (or is gone).
    void wait_for_creation() {
        const auto creating = [this] {
            std::lock_guard lock(app_->state->mutex);
            const auto* s = std::get_if<state::CreateVault>(&app_->state->state);
            return s != nullptr && s->job != nullptr;
        };
        bool waited = false;
        for (int i = 0; i < 3000 && creating(); ++i, waited = true) {
            std::this_thread::sleep_for(10ms);
            gui_.frame(body());
        }
        EXPECT_FALSE(creating());
        // The frame that took the result drew before it: the next one shows it.
        if (waited) gui_.frame(body());
    }
    std::optional<std::string> create_error() {
        wait_for_creation();
        std::lock_guard lock(app_->state->mutex);
        const auto* s = std::get_if<state::CreateVault>(&app_->state->state);
        return s != nullptr ? s->error : std::nullopt;
    }
    // A vault created through the screen, then locked: the unlock screen over its file.
    void create_and_lock() {
        create_and_leave_for_start(kGood);
        gui_.frames(2, body());
        ASSERT_EQ(screen(), 4U);  // the start decision found the new vault
    }
    // The same up to the lock, without a frame of Starting yet.
    void create_and_leave_for_start(std::string_view passphrase) {
        set_state(state::CreateVault{});
        gui_.frames(3, body());
        fill("##create_passphrase", passphrase);
        fill("##create_confirm", passphrase);
        gui_.click("Create Vault", body());
        wait_for_creation();
        ASSERT_EQ(screen(), state::kUnlockedIndex);
        set_state(state::Starting{});
    }
};

TEST_F(Auth, StrengthDisplayByScore) {
    const std::pair<std::uint8_t, std::string_view> cases[] = {{0, "Very Weak"}, {1, "Weak"},      {2, "Fair"},
                                                               {3, "Good"},      {4, "Excellent"}, {9, "Excellent"}};
    for (const auto& [score, label] : cases) EXPECT_EQ(strength_display(score).label, label) << int(score);
    EXPECT_FLOAT_EQ(strength_display(2).fill, 0.5F);
}

TEST_F(Auth, CreateScreenRefusesWithTheExactMessagesAndKeepsTheInputs) {
    set_state(state::CreateVault{});
    gui_.frames(3, body());
    EXPECT_FALSE(gui_.shows("Very Weak"));
    gui_.click("Create Vault", body());
    wait_for_creation();
    EXPECT_EQ(create_error(), "Passphrase too short: minimum 10 characters required");

    fill("##create_passphrase", "aaaaaaaaaaaa");
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("Very Weak"));
    EXPECT_TRUE(
        gui_.shows("Too easy to guess. Use a longer phrase of several unrelated words that you compose yourself."));
    fill("##create_confirm", "aaaaaaaaaaab");
    gui_.click("Create Vault", body());
    wait_for_creation();
    EXPECT_EQ(create_error(), "Passphrases do not match!");
    EXPECT_EQ(app_->pre_unlock.passphrase.view(), "aaaaaaaaaaaa");
    EXPECT_EQ(app_->pre_unlock.confirm.view(), "aaaaaaaaaaab");

    // Leaving the confirmation field without Enter does not submit (the edit took the refusal
    // about the old text away); Enter in it does.
    gui_.click("##create_confirm", body());
    gui_.press(ImGuiKey_Backspace, body());
    gui_.type("a", body());
    gui_.click("##create_passphrase", body());
    EXPECT_EQ(create_error(), std::nullopt);
    gui_.click("##create_confirm", body());
    gui_.press(ImGuiKey_Enter, body());
    EXPECT_EQ(create_error(),
              "Passphrase is too easy to guess (strength 0/4, at least 3/4 required). Try a longer "
              "phrase made of several unrelated words that you compose yourself.");
    EXPECT_FALSE(fs::exists(core::local_vault_path()));
}

TEST_F(Auth, CreateScreenTakesItsRefusalAwayWhenEitherPassphraseChanges) {
    constexpr std::string_view kTooShort = "Passphrase too short: minimum 10 characters required";
    set_state(state::CreateVault{});
    gui_.frames(3, body());
    fill("##create_passphrase", "short");
    fill("##create_confirm", "short");
    gui_.click("Create Vault", body());
    wait_for_creation();
    gui_.frame(body());
    EXPECT_EQ(create_error(), kTooShort);
    EXPECT_TRUE(gui_.shows(kTooShort));

    // Typed on to a strong passphrase: the bar says so, and the red text about the short one goes.
    gui_.click("##create_passphrase", body());
    gui_.type(" velvet harbor quietly juggles seventeen lanterns", body());
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("Excellent"));
    EXPECT_FALSE(gui_.shows(kTooShort));
    EXPECT_EQ(create_error(), std::nullopt);

    // A mismatch, then an edit of the confirmation alone.
    fill("##create_confirm", " else");
    gui_.click("Create Vault", body());
    wait_for_creation();
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("Passphrases do not match!"));
    gui_.click("##create_confirm", body());
    gui_.press(ImGuiKey_Backspace, body());
    gui_.frame(body());
    EXPECT_FALSE(gui_.shows("Passphrases do not match!"));

    // Clicking into a field, or frames going by, change nothing: a refusal stays until an edit.
    gui_.click("Create Vault", body());
    wait_for_creation();
    gui_.click("##create_passphrase", body());
    gui_.frames(3, body());
    EXPECT_TRUE(gui_.shows("Passphrases do not match!"));
    EXPECT_FALSE(fs::exists(core::local_vault_path()));
}

TEST_F(Auth, ReadOnlyLocationIsReportedBeforeAMismatch) {
    test::put_file(root_ / "a-file", "x");
    core::set_data_dir_override(root_ / "a-file" / "sub");
    set_state(state::CreateVault{});
    gui_.frames(3, body());
    fill("##create_passphrase", "one thing");
    fill("##create_confirm", "another");
    gui_.click("Create Vault", body());
    wait_for_creation();
    EXPECT_EQ(create_error(), "Cannot create vault: Target USB drive or folder is read-only / write-protected.");
    core::clear_data_dir_override();
}

TEST_F(Auth, CreatingOpensTheVaultSavedAndKeepsAVaultItWouldReplace) {
    test::put_file(core::local_vault_path(), "an older vault that did not open");
    set_state(state::CreateVault{});
    gui_.frames(3, body());
    // The passphrase field holds the keyboard focus from the start.
    EXPECT_NE(ImGui::GetCurrentContext()->ActiveId, 0U);
    gui_.type(kGood, body());
    fill("##create_confirm", kGood);
    gui_.press(ImGuiKey_Enter, body());
    wait_for_creation();
    ASSERT_EQ(screen(), state::kUnlockedIndex);
    {
        std::lock_guard lock(app_->state->mutex);
        EXPECT_FALSE(state::session_of(app_->state->state)->unsaved());
    }
    EXPECT_TRUE(app_->pre_unlock.passphrase.empty());
    EXPECT_TRUE(app_->pre_unlock.confirm.empty());
    const auto backups = storage::list_conflict_backups(core::data_dir());
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(test::read_file(backups[0]), "an older vault that did not open");
}

// The creation runs as a job: the screen keeps drawing with its fields and button disabled, takes
// no second submission, and a result from before a change of session is dropped.
TEST_F(Auth, WhileCreatingTheScreenDrawsBusyAndDropsAResultFromAnEndedSession) {
    set_state(state::CreateVault{});
    gui_.frames(3, body());
    fill("##create_passphrase", kGood);
    fill("##create_confirm", kGood);
    for (const bool same_session : {false, true}) {
        SCOPED_TRACE(same_session);
        auto job = std::make_shared<jobs::CreateVaultJob>();
        job->channel = std::make_shared<jobs::Channel<jobs::CreateVaultOutcome>>();  // a worker that never answers
        job->session_generation = state::SESSION_GENERATION.load() - (same_session ? 0 : 1);
        {
            std::lock_guard lock(app_->state->mutex);
            std::get<state::CreateVault>(app_->state->state).job = job;
        }
        gui_.frames(2, body());
        EXPECT_TRUE(gui_.find("##create_vault_creating").has_value());
        for (std::string_view widget : {"Create Vault", "##create_passphrase", "##create_confirm"}) {
            ASSERT_TRUE(gui_.find(widget).has_value()) << widget;
            EXPECT_FALSE(gui_.find(widget)->enabled) << widget;
        }
        gui_.click("Create Vault", body());
        gui_.press(ImGuiKey_Enter, body());
        EXPECT_FALSE(fs::exists(core::local_vault_path()));

        job->channel->send(
            jobs::CreateVaultOutcome(std::make_unique<state::VaultSession>(test::sample_vault(), test::random_key())));
        job->channel->close();
        gui_.frame(body());
        EXPECT_EQ(screen(), same_session ? state::kUnlockedIndex : 5U);
    }
}

TEST_F(Auth, UnlockRunsOnAWorkerCountsWrongTriesAndOpens) {
    create_and_lock();
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("Unlock Tarnwick"));
    EXPECT_TRUE(gui_.shows("Local Vault Mode"));
    gui_.press(ImGuiKey_Enter, body());  // an empty field never submits
    EXPECT_EQ(screen(), 4U);

    // Two guesses, then the second again: a repeat is not counted.
    for (int attempt : {1, 2, 2}) {
        SCOPED_TRACE(attempt);
        gui_.type("not it at all #" + std::to_string(attempt), body());
        gui_.press(ImGuiKey_Enter, body());
        // The first round's typing came while Enter on the empty field had ended its edit: it
        // waited for the field, which takes it, with its Enter, in the next frame.
        gui_.frame(body());
        EXPECT_TRUE(app_->pre_unlock.passphrase.empty());  // taken by the job
        wait_while_busy();
        gui_.frames(2, body());
        EXPECT_TRUE(gui_.shows("Incorrect Master Passphrase. (" + std::to_string(attempt) + "/5)"));
        gui_.click("##unlock_passphrase", body());
    }
    gui_.type(kGood, body());
    gui_.click("Unlock", body());
    EXPECT_EQ(screen(), 6U);  // Busy while the key is derived
    gui_.frame(body());
    EXPECT_TRUE(gui_.shows("Decrypting..."));
    wait_while_busy();
    EXPECT_EQ(screen(), state::kUnlockedIndex);
}

// Typing as soon as the window shows: the characters and the Enter of the frames before the field
// has the focus wait for it, and the passphrase arrives whole.
TEST_F(Auth, APassphraseTypedBeforeTheFieldHasTheFocusArrivesWholeWithItsEnter) {
    // Characters outside ASCII go through the slots of the typed-character map.
    const std::string wide = "velvet h\xC3\xA4rbor \xF0\x9F\x90\x8E quietly juggles lanterns";
    struct Case {
        const char* name;
        std::string passphrase;
        // Run from the first frame of Starting; each step one frame.
        std::function<void(const std::string&)> steps;
    };
    const auto halves = [&](const std::string& p) {
        gui_.type(p.substr(0, 10), body());  // the frame of Starting
        gui_.type(p.substr(10), body());     // the unlock screen's first frame
        gui_.press(ImGuiKey_Enter, body());  // the frame in which the field takes the focus
    };
    const Case cases[] = {
        {"half in the start frame, half in the first", std::string(kGood), halves},
        {"the same with characters outside ASCII", wide, halves},
        {"all of it and Enter before the first frame", std::string(kGood),
         [&](const std::string& p) {
             gui::add_typed_text(p);
             gui_.press(ImGuiKey_Enter, body());
         }},
        {"one character a frame", std::string(kGood),
         [&](const std::string& p) {
             for (char c : p) gui_.type(std::string(1, c), body());
             gui_.press(ImGuiKey_Enter, body());
         }},
        {"after Enter on the empty field", std::string(kGood),
         [&](const std::string& p) {
             gui_.frames(4, body());
             gui_.press(ImGuiKey_Enter, body());  // ends the field's edit
             gui_.type(p, body());
             gui_.press(ImGuiKey_Enter, body());
         }},
        {"across a reset of the GUI memory", std::string(kGood),
         [&](const std::string& p) {
             gui_.type(p.substr(0, 10), body());
             gui::request_gui_memory_reset();
             gui_.type(p.substr(10), body());  // typed before the reset the frame applies
             gui_.press(ImGuiKey_Enter, body());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(core::data_dir());
        storage::reset_failed_decryptions();
        create_and_leave_for_start(c.passphrase);
        c.steps(c.passphrase);
        // Bounded: the typing that waited reaches the field within a frame or two.
        for (int i = 0; i < 5 && screen() == 4U; ++i) gui_.frame(body());
        wait_while_busy();
        ASSERT_EQ(screen(), state::kUnlockedIndex) << (screen() == 4U ? "still on the unlock screen" : "");
        EXPECT_EQ(storage::failed_decryptions(), 0U);
        EXPECT_TRUE(app_->pre_unlock.passphrase.empty());
        EXPECT_TRUE(app_->pre_unlock.held_typing.empty());
    }
}

// Both unlock screens hand the derivation to a job the Busy screen holds: the window keeps drawing
// while it runs, its result opens the session in a later frame, and one from before a lock (or
// held by a screen that moved on) opens nothing.
TEST_F(Auth, WhileAnUnlockDerivesTheWindowDrawsAndALockDropsItsResult) {
    const auto session_result = [] {
        jobs::UnlockOutcome outcome;
        outcome.next = state::Unlocked{std::make_unique<state::VaultSession>(test::sample_vault(), test::random_key())};
        return outcome;
    };
    struct Case {
        std::string_view name;
        std::string_view busy_text;
        enum class Meanwhile { Nothing, Lock, ScreenMovedOn } meanwhile;
        std::size_t end_screen;
    };
    using M = Case::Meanwhile;
    const Case cases[] = {
        {"vault unlock", "Decrypting...", M::Nothing, state::kUnlockedIndex},
        {"token-cache unlock", "Decrypting Token Cache...", M::Nothing, state::kUnlockedIndex},
        {"vault unlock, locked meanwhile", "Decrypting...", M::Lock, 6U},
        {"token-cache unlock, locked meanwhile", "Decrypting Token Cache...", M::Lock, 6U},
        {"vault unlock, screen moved on", "Decrypting...", M::ScreenMovedOn, 7U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = std::make_shared<jobs::UnlockJob>();
        job->channel = std::make_shared<jobs::Channel<jobs::UnlockOutcome>>();  // a derivation still running
        state::Busy busy{std::string(c.busy_text), false};
        busy.unlock = job;
        set_state(std::move(busy));
        gui_.frame(body());  // the end of the last round's session, if it opened one
        job->session_generation = state::SESSION_GENERATION.load();
        for (int frame = 0; frame < 3; ++frame) {
            gui_.frame(body());
            EXPECT_TRUE(gui_.shows(c.busy_text));
            EXPECT_TRUE(gui_.find("busy_spinner").has_value());
            EXPECT_EQ(screen(), 6U);
        }

        if (c.meanwhile == M::Lock) state::invalidate_sync_sessions();
        if (c.meanwhile == M::ScreenMovedOn) set_state(state::Error{"moved on"});
        job->channel->send(session_result());
        job->channel->close();
        gui_.frames(2, body());
        EXPECT_EQ(screen(), c.end_screen);
        // Whoever held it let go: the worker's end wipes a result nobody took.
        if (c.meanwhile != M::Nothing) {
            EXPECT_EQ(job.use_count(), 1);
        }
    }
}

TEST_F(Auth, EditsAnIdleLockCouldNotWriteComeBackAtTheNextUnlockAndAreSaved) {
    create_and_lock();
    const auto unlock_typed = [&] {
        gui_.frames(2, body());
        gui_.click("##unlock_passphrase", body());
        gui_.type(kGood, body());
        gui_.press(ImGuiKey_Enter, body());
        wait_while_busy();
        gui_.frames(2, body());
    };
    unlock_typed();
    ASSERT_EQ(screen(), state::kUnlockedIndex);
    {
        std::lock_guard lock(app_->state->mutex);
        state::VaultSession* s = state::session_of(app_->state->state);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->vault.add_folder("root", "Written while the disk was full").has_value());
        s->read_only = true;  // holds the background save off: only the lock tries to write
    }
    gui_.frame(body());
    {
        std::lock_guard lock(app_->state->mutex);
        state::session_of(app_->state->state)->read_only = false;
    }
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, ENOSPC);
    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    gui_.frames(2, body());
    ASSERT_EQ(screen(), 4U);
    const auto notice_shown = [] {
        for (const gui::ItemRecord& r : gui::frame_items())
            if (r.label.find("; they will be saved after you unlock again") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(notice_shown());
    EXPECT_TRUE(storage::has_unwritten_envelope());
    fsutil::testing::clear_faults();

    unlock_typed();
    ASSERT_EQ(screen(), state::kUnlockedIndex);
    EXPECT_FALSE(storage::has_unwritten_envelope());
    {
        std::lock_guard lock(app_->state->mutex);
        const state::VaultSession* s = state::session_of(app_->state->state);
        ASSERT_EQ(s->vault.root.subfolders.size(), 1U);
        EXPECT_EQ(s->vault.root.subfolders[0].name.view(), "Written while the disk was full");
        // Whether the background save has already run here depends on timing; the file read below
        // is what shows the kept edit was written.
    }
    // The ordinary background save writes it now that the disk has room.
    for (int i = 0; i < 100; ++i) {
        gui_.frame(body());
        std::lock_guard lock(app_->state->mutex);
        const state::VaultSession* s = state::session_of(app_->state->state);
        if (s != nullptr && !s->unsaved() && !app_->save_running->load()) break;
        std::this_thread::sleep_for(20ms);
    }
    const state::VaultSession* s = state::session_of(app_->state->state);
    ASSERT_NE(s, nullptr);
    const auto saved = saved_vault(*s);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->vault.root.subfolders.size(), 1U);
    EXPECT_EQ(saved->vault.root.subfolders[0].name.view(), "Written while the disk was full");
}

TEST_F(Auth, AKeptVaultIsTakenOnlyWhenItOpensIsTheSameVaultAndIsNewer) {
    const hardening::SharedKey key = test::master_key_for();
    const hardening::SharedKey other_key = test::master_key_for(test::EnvelopeParts().with_passphrase("another one"));
    const tarnwick::vault::Vault file = test::sample_vault();
    tarnwick::vault::Vault newer = test::sample_vault();
    ASSERT_TRUE(newer.add_folder("root", "newer").has_value());
    tarnwick::vault::Vault other_vault = newer;
    other_vault.vault_id = tarnwick::vault::WipedText("a-different-vault");
    const auto sealed = [](const tarnwick::vault::Vault& v, const hardening::SharedKey& k) {
        SecretBytes unwritten;
        fsutil::testing::set_fault(fsutil::testing::Step::Rename, ENOSPC);
        EXPECT_FALSE(storage::save_vault_envelope(v, *k, &unwritten).has_value());
        fsutil::testing::clear_faults();
        EXPECT_FALSE(unwritten.empty());
        return unwritten;
    };
    struct Case {
        const char* name;
        const tarnwick::vault::Vault* kept;
        const hardening::SharedKey* sealed_with;
        bool taken;
        bool still_kept;
    };
    const Case cases[] = {
        {"newer, same vault, same key", &newer, &key, true, false},
        {"not newer than the file", &file, &key, false, false},
        {"another vault", &other_vault, &key, false, true},
        {"sealed under another key", &newer, &other_key, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::keep_unwritten_envelope(sealed(*c.kept, *c.sealed_with));
        const auto taken = storage::take_unwritten_vault(file, *key);
        EXPECT_EQ(taken.has_value(), c.taken);
        EXPECT_EQ(storage::has_unwritten_envelope(), c.still_kept);
        storage::drop_unwritten_envelope();
    }
}

TEST_F(Auth, UnlockFailureMessages) {
    using storage::StorageError;
    struct Case {
        StorageError error;
        bool portable;
        UnlockFailure expected;
    };
    const Case cases[] = {
        {StorageError::from(CryptoError::master_decryption_failed(3)),
         false,
         {"Incorrect Master Passphrase. (3/5)", false}},
        {StorageError::from(CryptoError::master_decryption_failed(3)),
         true,
         {"Incorrect Master Passphrase. (3/5)", false}},
        {StorageError::from(CryptoError::self_destruct_triggered(5)),
         false,
         {"Too many failed attempts. Local data has been securely wiped.", true}},
        {StorageError::from(CryptoError::self_destruct_triggered(5)),
         true,
         {"Too many failed attempts. Unlocking is blocked until Tarnwick restarts; no data was deleted.", true}},
        {StorageError::from(CryptoError::decryption_failed()), false, {"Incorrect Master Passphrase.", false}},
        {StorageError::format("bad payload"), false, {"Corrupted vault format: bad payload", false}},
        {StorageError::unsupported_format(7),
         false,
         {"This vault uses a newer Tarnwick format (v7). Please update Tarnwick before opening it.", false}},
        {StorageError::wrong_passphrase(), false, {"Incorrect Master Passphrase.", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.message + (c.portable ? " (portable)" : ""));
        const UnlockFailure got = unlock_failure_message(c.error, c.portable);
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.fatal, c.expected.fatal);
    }
}

TEST_F(Auth, UnlockErrorWithAWarningShowsBothParts) {
    const struct Case {
        const char* name;
        std::function<state::AppState()> screen;
    } cases[] = {
        {"vault",
         [] {
             return state::UnlockVault{SecretBytes(), "", " Cloud vault corrupted.  WARNING: check the other device ",
                                       nullptr};
         }},
        {"token cache",
         [] { return state::UnlockTokenCache{"Cloud vault corrupted. WARNING: check the other device"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_state(c.screen());
        gui_.frames(2, body());
        // Each part trimmed; the second under its own heading, below the first.
        const auto error = gui_.find("Cloud vault corrupted.");
        const auto warning = gui_.find("WARNING:\ncheck the other device");
        ASSERT_TRUE(error.has_value());
        ASSERT_TRUE(warning.has_value());
        EXPECT_LT(error->max.y, warning->min.y);
    }
    // Only the first "WARNING: " splits; an error without one is shown whole.
    set_state(state::UnlockVault{SecretBytes(), "", "a WARNING: b WARNING: c", nullptr});
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows("WARNING:\nb WARNING: c"));
    set_state(state::UnlockVault{SecretBytes(), "", "Cloud vault corrupted. WARNING:check", nullptr});
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows("Cloud vault corrupted. WARNING:check"));
}

TEST_F(Auth, ErrorTextsOfTheScreensBeforeUnlockWrapWithinThePanel) {
    constexpr std::string_view kPolicy =
        "Passphrase is too easy to guess (strength 0/4, at least 3/4 required). Try a longer phrase made of several "
        "unrelated words that you compose yourself.";
    constexpr std::string_view kReadOnly =
        "Cannot create vault: Target USB drive or folder is read-only / write-protected.";
    constexpr std::string_view kWiped =
        "Too many failed attempts. Unlocking is blocked until Tarnwick restarts; no "
        "data was deleted.";
    struct Case {
        std::string_view shown;
        std::function<state::AppState()> screen;
    };
    const Case cases[] = {
        {kPolicy,
         [&] {
             return state::AppState(state::CreateVault{std::string(kPolicy), nullptr, nullptr});
         }},
        {kReadOnly,
         [&] {
             return state::AppState(state::CreateVault{std::string(kReadOnly), nullptr, nullptr});
         }},
        {kWiped,
         [&] {
             return state::AppState(state::UnlockVault{SecretBytes(), "", std::string(kWiped), nullptr});
         }},
        {"WARNING:\nthe cloud copy was written by another vault; check the other device before you type anything "
         "here",
         [] {
             return state::AppState(state::UnlockVault{
                 SecretBytes(), "",
                 "Cloud vault corrupted. WARNING: the cloud copy was written by another vault; check the other device "
                 "before you type anything here",
                 nullptr});
         }},
        {kPolicy,
         [&] {
             return state::AppState(state::Busy{std::string(kPolicy), false});
         }},
        {kWiped, [&] { return state::AppState(state::Error{std::string(kWiped)}); }},
    };
    // Widths inside, screens outside: every change of screen costs a reset of the GUI memory.
    for (const Case& c : cases) {
        set_state(c.screen());
        for (const float width : {640.0F, 480.0F}) {
            SCOPED_TRACE(::testing::Message() << width << " px: " << c.shown);
            ImGui::GetIO().DisplaySize = ImVec2(width, 600);
            gui_.frames(2, body());
            const auto text = gui_.find(c.shown);
            ASSERT_TRUE(text.has_value());
            const float one_line = ImGui::GetTextLineHeight();
            EXPECT_GE(text->min.x, ImGui::GetStyle().WindowPadding.x);
            EXPECT_LE(text->max.x, width - ImGui::GetStyle().WindowPadding.x);
            if (ImGui::CalcTextSize(c.shown.data(), c.shown.data() + c.shown.size()).x > width) {
                EXPECT_GT(text->max.y - text->min.y, one_line * 1.5F) << "not wrapped";
            }
        }
    }
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST_F(Auth, NoCopyOfTheTypedPassphraseRemainsAfterUnlock) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow mappings span terabytes; the plain build runs the search.
    GTEST_SKIP() << "memory search skipped under AddressSanitizer";
#endif
    create_and_lock();
    // Built at run time so that the test's own constants hold no copy of it.
    std::string typed(kGood);
    typed[0] = 'V';
    {
        // Re-create with the altered passphrase so that it is what unlocks.
        fs::remove(core::local_vault_path());
        set_state(state::CreateVault{});
        gui_.frames(3, body());
        gui_.type(typed, body());
        fill("##create_confirm", typed);
        gui_.click("Create Vault", body());
        wait_for_creation();
        ASSERT_EQ(screen(), state::kUnlockedIndex);
        set_state(state::Starting{});
        gui_.frames(2, body());
    }
    gui_.frames(2, body());
    gui_.type(typed, body());
    gui_.press(ImGuiKey_Enter, body());
    wait_while_busy();
    ASSERT_EQ(screen(), state::kUnlockedIndex);
    gui_.frames(3, body());
    const std::string probe_utf8 = typed.substr(0, 24);
    const std::string probe_utf16 = utf16le(probe_utf8);
    // The only copy left is `typed` itself (and its substring probes).
    for (char& c : typed) c = '\0';
    EXPECT_EQ(test::copies_in_memory(probe_utf8), 1U);   // probe_utf8 itself
    EXPECT_EQ(test::copies_in_memory(probe_utf16), 1U);  // probe_utf16 itself
}

}  // namespace
}  // namespace tarnwick::views::auth
