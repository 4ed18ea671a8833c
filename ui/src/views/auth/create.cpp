/*
 * Draws the create-vault form and reports what the user did with it, creating nothing itself. Both
 * fields edit the passphrases held in PreUnlockState and share one reveal toggle, while the
 * strength is worked out anew in each frame from the first field. While the creation job runs, the
 * form is disabled and a spinner shows below it.
 */
#include "views/auth/create.h"

#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "storage/create.h"
#include "views/secret_row.h"

namespace tarnwick::views::auth {
namespace {

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0F, g / 255.0F, b / 255.0F, 1); }

}  // namespace

// Maps a score to its label, bar fill and colour: 2 gives "Fair", a half-full bar and yellow.
// Scores of 4 and above all count as "Excellent", so no value is left without a result.
Strength strength_display(std::uint8_t score) {
    switch (score) {
        case 0:
            return {"Very Weak", 0.10F, rgb(255, 0, 0)};
        case 1:
            return {"Weak", 0.30F, rgb(255, 140, 0)};
        case 2:
            return {"Fair", 0.50F, rgb(255, 255, 0)};
        case 3:
            return {"Good", 0.75F, rgb(144, 238, 144)};
        default:
            return {"Excellent", 1.0F, rgb(0, 255, 0)};
    }
}

CreateAction draw_create_vault(const CreateView& view, PreUnlockState& st) {
    CreateAction action;
    gui::centred_text("Welcome to Tarnwick", gui::kHeadingSize, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::centred_text("v1.0.40", 13.5F, &gui::theme::kGreyVec4);
    gui::space(4);
    gui::centred_text("Let's create your secure vault.", 0, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::space(16);
    if (view.error != nullptr) {
        gui::centred_text(*view.error, 0, &gui::theme::kRedVec4);
        gui::space(10);
    }
    if (view.caution && caution_shown(view.facts, st.caution)) action.caution = draw_caution_box(st.caution);
    // Stops edits and clicks while the job runs; the matching EndDisabled comes after the button,
    // so the spinner is drawn at full strength.
    ImGui::BeginDisabled(view.creating);
    gui::centred_text("Create a Master Passphrase (10+ characters, strength Good or better):", 0,
                      &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    const gui::FieldResult pass = gui::centered_row("create_vault_pass_row", 236, [&] {
        // Asks for the focus in the first five frames, with the counter going from 0 to 5, and
        // requests a repaint each time so that these frames come without user input. The counter
        // lives in the shared state, so the field gets the focus only if it is below 5 when the
        // screen appears.
        if (st.focus_frames < 5) {
            ImGui::SetKeyboardFocusHere();
            ++st.focus_frames;
            gui::request_repaint();
        }
        return secret_field_row("##create_passphrase", st.passphrase, st.revealed,
                                ImGuiInputTextFlags_EnterReturnsTrue);
    });
    if (view.facts.caps_lock_on)
        gui::centred_text("CAPS LOCK IS ON", 12, &gui::theme::kYellowVec4, gui::FontStyle::Bold);
    gui::space(5);
    // An empty field shows neither bar nor advice, so the user is not warned before typing.
    if (!st.passphrase.empty()) {
        const storage::PassphraseAssessment policy = storage::assess_passphrase(st.passphrase.bytes());
        const Strength s = strength_display(policy.score);
        gui::centered_row("create_vault_strength_bar", 200, [&] { gui::strength_bar_row(s.fill, s.colour, s.label); });
        gui::space(5);
        if (!policy.strong_enough) {
            gui::centred_text(
                "Too easy to guess. Use a longer phrase of several unrelated words that you compose yourself.", 12,
                &gui::theme::kYellowVec4);
            gui::space(5);
        }
    }
    gui::centred_text("Confirm Master Passphrase:", 0, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    const gui::FieldResult confirm = gui::centered_row("create_vault_confirm_row", 200, [&] {
        return secret_field_only("##create_confirm", st.confirm, st.revealed, ImGuiInputTextFlags_EnterReturnsTrue);
    });
    gui::space(10);
    const bool clicked = gui::centred_button("Create Vault", ImVec2(150, 40), 18, gui::FontStyle::Bold);
    ImGui::EndDisabled();
    if (view.creating) gui::centered_row("create_vault_spinner", 20, [] { gui::spinner("##create_vault_creating"); });
    // Weak or unequal passphrases are still reported as submitted; a refusal comes back through
    // view.error.
    action.submitted = !view.creating && (clicked || pass.entered || confirm.entered);
    action.edited = pass.changed || confirm.changed;
    return action;
}

}  // namespace tarnwick::views::auth
