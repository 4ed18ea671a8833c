// The password generator dialog in whole application frames over an unlocked session: the first
// proposal, the entry form's Generate button, the answers and what the App does with them, the
// typed length that Enter applies, the presets and the character-set rule.
#include "generator.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "support/app_fixture.h"
#include "views/vault/password_generator.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {
namespace {

using state::PasswordGeneratorState;
namespace modal = state::modal;

// An empty text passes too, so a caller that needs characters has to check the size separately.
bool only_from(std::string_view text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// Runs the dialog through whole frames: a test changes state or sends input through gui_, lets
// body() draw, and then reads the generator state, the session's form and the texts on screen.
class Generator : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock();
        gui_.frames(2, body());  // the session's first dialog change is behind us
    }
    PasswordGeneratorState& gen() { return app_->generator; }
    // The entry form of a new password, past the frames in which its title field keeps the focus.
    void open_form() {
        session_->modal = modal::NewEntry{"root"};
        gui_.frames(8, body());
    }
    // Sets the flag directly, without the form's button, so the dialog can also be opened when no
    // entry form is there.
    void open_generator() {
        gen().open = true;
        gui_.frames(2, body());
    }
    // Ctrl+click on the length's value field turns it into a text field with its text selected.
    void start_typing_length() {
        // A failed ASSERT leaves only this helper and not the test that called it, so the caller
        // checks for itself that a text field became active.
        ASSERT_TRUE(gui_.find(kLengthValue).has_value());
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = gui_.find(kLengthValue)->centre();
        // The mouse rests on the field for one frame before the button goes down, so that the
        // field is already hovered when the click arrives.
        gui_.frame(body());
        io.KeyCtrl = true;
        io.MouseDown[0] = true;
        gui_.frame(body());
        gui_.frame(body());
    }

    // Points into the session that unlock() returns by reference, and is null until SetUp has run.
    // The fixture does not own it.
    state::VaultSession* session_ = nullptr;
};

TEST_F(Generator, FirstFrameProposesTwelveCharactersFromTheChosenSets) {
    open_generator();
    ASSERT_TRUE(gen().open);
    EXPECT_EQ(gen().generated.size(), 12U);
    EXPECT_GE(gen().generated.capacity(), state::kSecretReserve);
    const std::string all = std::string(generator::kUpper) + std::string(generator::kLower) +
                            std::string(generator::kDigits) + std::string(generator::kSymbols);
    EXPECT_TRUE(only_from(gen().generated.view(), all));
    // The escaped bytes are an en dash in UTF-8. The digit label is split before "9" because 9 is
    // a hex digit and would otherwise be read as part of the \x93 escape.
    for (const char* label : {"Password Generator", "GENERATED PASSWORD", "LENGTH", "12 chars", "CHARACTER SETS",
                              "A\xE2\x80\x93Z", "a\xE2\x80\x93z",
                              "0\xE2\x80\x93"
                              "9",
                              "!@#$", "Use Password", "Cancel"}) {
        EXPECT_TRUE(gui_.shows(label)) << label;
    }
}

TEST_F(Generator, GenerateButtonOfTheFormOpensTheGeneratorWithAProposal) {
    open_form();
    ASSERT_TRUE(gui_.shows("Generate"));
    EXPECT_TRUE(gui_.find("Generate")->enabled);
    // The click alone has to open the dialog and fill in a proposal; no further frame is run
    // before the checks.
    gui_.click("Generate", body());
    EXPECT_TRUE(gen().open);
    EXPECT_EQ(gen().generated.size(), 12U);
    EXPECT_TRUE(gui_.shows("Password Generator"));
}

TEST_F(Generator, AnswersFillTheFormOnlyWhenTheUserUsesThePassword) {
    struct Case {
        const char* name;
        bool uses;
        // Gives one answer to the open dialog. It receives the harness and the frame body because
        // each click or key press has to draw frames.
        std::function<void(test::GuiHarness&, const std::function<void()>&)> act;
    };
    const Case cases[] = {
        {"Use Password", true, [](auto& g, const auto& b) { g.click("Use Password", b); }},
        {"Enter", true, [](auto& g, const auto& b) { g.press(ImGuiKey_Enter, b); }},
        {"Cancel", false, [](auto& g, const auto& b) { g.click(kGeneratorCancelId, b); }},
        {"close button", false, [](auto& g, const auto& b) { g.click(kGeneratorClose, b); }},
        {"Escape", false, [](auto& g, const auto& b) { g.press(ImGuiKey_Escape, b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_form();
        // A known text in both fields tells the outcomes apart: an accepted proposal replaces it,
        // and a cancelled one must leave it as it was.
        session_->form.password.assign("typed", 5);
        session_->form.confirm.assign("typed", 5);
        open_generator();
        // A copy is needed, since closing the dialog empties generated and a view into it would no
        // longer show the proposal.
        const std::string proposal(gen().generated.view());
        c.act(gui_, body());
        EXPECT_FALSE(gen().open);
        EXPECT_TRUE(gen().generated.empty());
        EXPECT_EQ(session_->form.password.view(), c.uses ? proposal : "typed");
        EXPECT_EQ(session_->form.confirm.view(), c.uses ? proposal : "typed");
        if (c.uses) {
            EXPECT_GE(session_->form.password.capacity(), state::kSecretReserve);
        }
        // Only the generator closes. Escape in particular must not take the entry form below it
        // away as well.
        EXPECT_TRUE(state::is_entry_form(session_->modal));
    }
}

TEST_F(Generator, EnterUsesTheShownPasswordWhileAButtonHoldsTheKeyboardFocus) {
    open_form();
    open_generator();
    // Moves down until the New Password button has the focus, in at most eight steps; the
    // assertion after the loop catches a button that was never reached. The extra frame is there
    // because ImGui applies a navigation move in the frame after the key press.
    for (int i = 0; i < 8 && !gui_.find(kNewPassword)->focused; ++i) {
        gui_.press(ImGuiKey_DownArrow, body());
        gui_.frame(body());
    }
    ASSERT_TRUE(gui_.find(kNewPassword)->focused);
    // Taken once the focus is on the button. If Enter pressed that button, the form would get a
    // different password or none.
    const std::string proposal(gen().generated.view());
    gui_.press(ImGuiKey_Enter, body());
    EXPECT_FALSE(gen().open);
    EXPECT_EQ(session_->form.password.view(), proposal);
}

TEST_F(Generator, UsePasswordWithoutAnEntryFormOnlyCloses) {
    open_generator();
    gui_.click("Use Password", body());
    EXPECT_FALSE(gen().open);
    EXPECT_TRUE(gen().generated.empty());
    // With no form open the proposal must be dropped, not stored in the session's form, where a
    // form opened later could pick it up.
    EXPECT_TRUE(session_->form.password.empty());
    EXPECT_TRUE(session_->form.confirm.empty());
}

// Enter answers before the dialog would act on a length still being typed; the typed length must
// win either way, whether its digits came in an earlier frame or in the same one as Enter.
TEST_F(Generator, EnterUsesAPasswordOfTheTypedLength) {
    for (const bool same_frame : {false, true}) {
        SCOPED_TRACE(same_frame ? "digits and Enter in one frame" : "digits, then Enter");
        open_form();
        open_generator();
        start_typing_length();
        // A nonzero ActiveId that equals the text input's ID means the field is in typing mode.
        // Without this check the digits could go nowhere and the failure would show up only at the
        // length.
        ASSERT_NE(GImGui->ActiveId, 0U);
        ASSERT_EQ(GImGui->ActiveId, GImGui->InputTextState.ID) << "the value field takes typing";
        // The old length is selected, so the digits replace it: the field reads 20, not 1220.
        gui::add_typed_text("20");
        if (!same_frame) gui_.frame(body());
        gui_.press(ImGuiKey_Enter, body());
        EXPECT_FALSE(gen().open);
        EXPECT_EQ(gen().length, 20U);
        EXPECT_EQ(session_->form.password.size(), 20U);
        EXPECT_EQ(session_->form.password.view(), session_->form.confirm.view());
        // Back to twelve for the second pass, which would otherwise start at 20 and succeed even
        // if the typed digits were ignored.
        gen().length = 12;
    }
}

TEST_F(Generator, PresetChipsSetTheLengthAndAlwaysMakeANewPassword) {
    open_generator();
    // The second 32 is deliberate: the length no longer changes there, yet the click must still
    // make a new password.
    const std::pair<const char*, std::uint32_t> presets[] = {{"12", 12}, {"32", 32}, {"32", 32}, {"16", 16}};
    for (const auto& [label, length] : presets) {
        SCOPED_TRACE(label);
        const std::string before(gen().generated.view());
        gui_.click(label, body());
        gui_.frame(body());
        EXPECT_EQ(gen().length, length);
        EXPECT_EQ(gen().generated.size(), length);
        EXPECT_NE(gen().generated.view(), before);
        EXPECT_TRUE(gui_.shows(std::to_string(length) + " chars"));
    }
}

TEST_F(Generator, TheLastCharacterSetStaysOn) {
    // Leaves digits as the only set switched on, the state in which its chip must refuse to go
    // off.
    gen().upper = gen().lower = gen().symbols = false;
    open_generator();
    EXPECT_TRUE(only_from(gen().generated.view(), generator::kDigits));
    const std::string digits_chip =
        "0\xE2\x80\x93"
        "9";
    // A click on the last remaining set changes nothing; hovering over the chip then shows the
    // reason.
    gui_.click(digits_chip, body());
    EXPECT_TRUE(gen().digits);
    gui_.move_mouse(gui_.find(digits_chip)->centre());
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows(kKeepOneSet));

    // Switching a set on also has to replace the proposal, so the old one is copied for
    // comparison.
    const std::string before(gen().generated.view());
    gui_.click("a\xE2\x80\x93z", body());
    EXPECT_TRUE(gen().lower);
    EXPECT_NE(gen().generated.view(), before);
    gui_.click(digits_chip, body());  // two sets on: this one may go
    EXPECT_FALSE(gen().digits);
    EXPECT_TRUE(only_from(gen().generated.view(), generator::kLower));
}

TEST_F(Generator, StrengthLabelFollowsTheProposal) {
    const std::pair<const char*, const char*> proposals[] = {{"password", "Very Weak"},
                                                             {"xK9#mP2$vL5@qR8!", "Excellent"}};
    for (const auto& [proposal, label] : proposals) {
        SCOPED_TRACE(proposal);
        // The proposal is set before the dialog opens, and the labels hold only if opening keeps a
        // proposal that is already there instead of making a new one.
        gen().generated.assign(proposal, std::char_traits<char>::length(proposal));
        open_generator();
        EXPECT_TRUE(gui_.shows(label));
        gen().close();
        gui_.frame(body());
    }
}

// Calls regenerate_password directly, without a dialog. Lengths are held between 4 and 64: asking
// for 2 gives 4 characters and asking for 100 gives 64, while both limits themselves pass
// unchanged.
TEST(GeneratorRegenerate, KeepsTheLengthInRangeAndReservesRoom) {
    const std::pair<std::uint32_t, std::size_t> lengths[] = {{12, 12}, {4, 4}, {64, 64}, {2, 4}, {100, 64}};
    for (const auto& [asked, made] : lengths) {
        SCOPED_TRACE(asked);
        PasswordGeneratorState state;
        state.length = asked;
        regenerate_password(state);
        EXPECT_EQ(state.generated.size(), made);
        EXPECT_GE(state.generated.capacity(), state::kSecretReserve);
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
