/*
 * Draws the passphrase change dialog and applies what the user chose in it. The draw step edits
 * the three fields in the modal state and returns an action, leaving the session alone; the apply
 * step takes that action and starts, polls or abandons the job. The job handle in the modal state
 * is the switch between the two phases: null means the form can be edited, set means a change is
 * running. A refusal puts its message in the modal state for the next draw, while success updates
 * the session and closes the dialog.
 */
#include "views/vault/change_passphrase.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "biometric.h"
#include "gui/kit.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "jobs/passphrase_change.h"
#include "jobs/rekey.h"
#include "state/clock.h"
#include "storage/create.h"
#include "storage/kdf.h"

namespace tarnwick::views::vault {
namespace {

using gui::rgb;

constexpr float kMinContentWidth = 440.0F;
constexpr float kBarWidth = 340.0F;

// Which field Enter hands the focus to in the next frame, kept in ImGui's storage of the window.
enum class NextFocus : int { None = 0, New = 1, Confirm = 2 };

// The hash depends on ImGui's current ID stack, so the request and the check must run in the same
// window at the same stack depth to reach one slot.
ImGuiID next_focus_id() { return ImGui::GetID("twk_cp_next_focus"); }

// Must be called directly before its field is drawn, because ImGui gives the focus to the next
// widget submitted. The slot is reset first, so one request moves the focus once and doesn't pull
// it back in later frames.
void focus_if_requested(NextFocus field) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    if (storage->GetInt(next_focus_id(), 0) != static_cast<int>(field)) return;
    storage->SetInt(next_focus_id(), 0);
    ImGui::SetKeyboardFocusHere();
}

void request_focus(NextFocus field) {
    ImGui::GetStateStorage()->SetInt(next_focus_id(), static_cast<int>(field));
    // The target field has already been drawn when the request is stored, so another frame is
    // needed to honour it.
    gui::request_repaint();
}

void small_text(std::string_view text, ImU32 colour) {
    gui::TextStyle style;
    style.points = 12.0F;
    style.colour = colour;
    style.wrap_width = kMinContentWidth;
    gui::styled_text(text, style);
}

void label(std::string_view text, ImU32 colour) {
    gui::TextStyle style;
    style.points = ImGui::GetFontSize();
    style.colour = colour;
    style.wrap_width = kMinContentWidth;
    gui::styled_text(text, style);
}

void strength_bar(const PassphraseStrengthLevel& level) {
    const ImVec4 fill = ImGui::ColorConvertU32ToFloat4(level.colour);
    // Black text, since the level colours behind it are bright.
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(0x000000));
    gui::progress_bar(level.fraction, ImVec2(kBarWidth, 0), level.label, fill);
    ImGui::PopStyleColor();
}

bool pressed_button(std::string_view text, ImVec2 min_size) {
    const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    // The width grows with the text while the height stays fixed. With a minimum of 90 and padding
    // of 8, a 40 wide text gives max(90, 56) = 90 and a 100 wide text gives 116.
    const ImVec2 size(std::max(min_size.x, extent.x + ImGui::GetStyle().FramePadding.x * 2), min_size.y);
    return gui::button(text, size);
}

void wipe_all(modal::ChangePassphrase& d) {
    d.current.clear();
    d.new_passphrase.clear();
    d.confirm.clear();
}

void show_refusal(ModalContext& ctx, modal::ChangePassphrase& d, const storage::StorageError& e) {
    if (refusal_of(e) == PassphraseRefusal::WrongPassphrase) {
        // A wrong current passphrase empties only that field, and resetting the counter makes the
        // next draw focus it again. Other refusals leave the typed text in place.
        d.current.clear();
        ctx.focus_frames = 0;
    }
    d.error = error_user_message(e);
}

// A refusal known at once leaves the job null, so the form stays editable for another try.
// Otherwise the stored job is what disables the form from the next frame on.
void start_derivation(ModalContext& ctx, modal::ChangePassphrase& d) {
    auto job = jobs::start_passphrase_change(d.current, d.new_passphrase, ctx.session, ctx.shared_state);
    if (!job.has_value()) {
        show_refusal(ctx, d, job.error());
        return;
    }
    d.job = std::move(job).value();
}

// The success bookkeeping once the re-keyed vault is saved.
void finish_change(ModalContext& ctx, modal::ChangePassphrase& d, const storage::PassphraseChangeResult& changed,
                   bool biometric_was_on) {
    state::VaultSession& s = ctx.session;
    // Running sync jobs belong to the old key. The change saved the re-keyed vault locally; with
    // Google Drive the session counts as unsaved, so the save job writes it again and uploads it.
    s.saved_updated_at = ctx.session.drive_client ? 0 : s.vault.updated_at;
    jobs::after_rekey(s.drive_client, s.key, std::string(s.vault.salt.view()), ctx.runtime);

    // The suffixes bring their own leading space and can be combined: with biometric login on, a
    // failed re-enable and one backup left, the toast holds three sentences.
    std::string toast(kPassphraseChanged);
    if (biometric_was_on) {
        const storage::KdfParams params = storage::session_kdf_params().value_or(storage::KdfParams::recommended());
        toast += biometric::enable(*s.key, params).has_value() ? kBiometricReenabled : kBiometricTurnedOff;
    }
    if (changed.failed > 0) toast += kBackupsLeft;
    ctx.session.toast = state::Toast{std::move(toast), state::now()};
    // The state lives inside the session's modal, so it must be wiped before the assignment below
    // destroys it.
    wipe_all(d);
    ctx.session.modal = modal::None{};
}

// The job's result: the vault re-keyed and saved, or why not. A key that changed meanwhile, or a
// session that ended, refused it as superseded.
void take_result(ModalContext& ctx, modal::ChangePassphrase& d) {
    std::optional<ChangeHandle::Message> arrived;
    if (jobs::poll(*d.job, arrived) == jobs::Polled::Waiting) return;
    // Clearing the handle before looking at the outcome makes the form editable again after a
    // refusal. The handle returned by the exchange keeps the job alive until the flag is copied.
    const bool biometric_was_on = std::exchange(d.job, nullptr)->biometric_was_on;
    // A worker that ended without a word, or a result from an ended session, is refused as superseded.
    if (!arrived) {
        show_refusal(ctx, d, storage::StorageError::session_superseded());
        return;
    }
    if (!arrived->has_value()) {
        show_refusal(ctx, d, arrived->error());
        return;
    }
    finish_change(ctx, d, arrived->value(), biometric_was_on);
}

}  // namespace

// Scores of 4 and above share the last level, so an unexpected high score still gives a full bar.
// A score of 3, for example, fills three quarters.
PassphraseStrengthLevel passphrase_strength_level(std::uint8_t score) {
    switch (score) {
        case 0:
            return {"Very Weak", 0.10F, rgb(0xFF0000)};
        case 1:
            return {"Weak", 0.30F, rgb(0xFF8C00)};
        case 2:
            return {"Fair", 0.50F, rgb(0xFFFF00)};
        case 3:
            return {"Good", 0.75F, rgb(0x90EE90)};
        default:
            return {"Excellent", 1.0F, rgb(0x00FF00)};
    }
}

ChangePassphraseButtonFlags change_passphrase_buttons(bool can_submit, bool enter_pressed,
                                                      const PassphraseFieldResponse& confirm) {
    ChangePassphraseButtonFlags flags;
    ImGui::PushStyleColor(ImGuiCol_Text, gui::theme::kWhite);
    flags.cancel = pressed_button(kCancelButton, ImVec2(90, 34));
    ImGui::PopStyleColor();
    ImGui::SameLine();

    // Disabled keeps its own colours rather than ImGui's dimmed ones.
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0F);
    const ImU32 fill = can_submit ? rgb(0x1565C0) : rgb(0x2D323C);
    // One fill for all three states, so the button doesn't change under the mouse.
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, can_submit ? gui::theme::kWhite : rgb(0xA0A0A0));
    ImGui::BeginDisabled(!can_submit);
    const bool clicked = pressed_button(kChangeButton, ImVec2(170, 34));
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    // The Enter path doesn't go through the disabled button, so it needs its own test of
    // can_submit.
    flags.submit = can_submit && (clicked || (enter_pressed && confirm.entered));
    return flags;
}

// Fields come first and the checks after them, so hints and the button reflect this frame's
// typing. The caller passes the returned action to apply_change_passphrase, which does the work.
ChangePassphraseAction draw_change_passphrase(const ChangePassphraseView& view, modal::ChangePassphrase& d,
                                              std::uint8_t& focus_frames, bool& show) {
    const bool deriving = d.job != nullptr;
    ImGui::Dummy(ImVec2(kMinContentWidth, 0));
    label(kChangeIntro, gui::theme::kWhite);
    ImGui::Dummy(ImVec2(0, 10));

    ImGui::BeginDisabled(deriving);
    // The focus is asked for over several frames, until the counter reaches kFocusFrames; setting
    // the counter to 0 starts this again.
    if (focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
    const PassphraseFieldResponse current =
        labelled_password_field(kCurrentPassId, kCurrentPassCaption, d.current, show);

    ImGui::Dummy(ImVec2(0, 8));
    focus_if_requested(NextFocus::New);
    const PassphraseFieldResponse fresh = labelled_password_field(kNewPassId, kNewPassCaption, d.new_passphrase, show);
    // A view into the field's own text, valid below because nothing edits that field again in this
    // frame.
    const std::string_view typed = d.new_passphrase.view();
    const storage::PassphraseAssessment policy = storage::assess_passphrase(d.new_passphrase.bytes());
    const bool differs = typed != d.current.view();
    // Two empty fields count as equal, so without this test an untouched form would already
    // complain that the passphrases must differ.
    if (!typed.empty()) {
        ImGui::Dummy(ImVec2(0, 4));
        strength_bar(passphrase_strength_level(policy.score));
        if (!policy.long_enough || !policy.strong_enough) {
            ImGui::Dummy(ImVec2(0, 2));
            small_text(kTooEasyHint, gui::theme::kYellow);
        }
        if (!differs) {
            ImGui::Dummy(ImVec2(0, 2));
            small_text(kMustDiffer, gui::theme::kLightRed);
        }
    }

    ImGui::Dummy(ImVec2(0, 8));
    focus_if_requested(NextFocus::Confirm);
    const PassphraseFieldResponse confirm =
        labelled_password_field(kConfirmPassId, kConfirmPassCaption, d.confirm, show);
    ImGui::EndDisabled();
    // Silent until something is typed in the confirm field.
    if (!d.confirm.empty() && d.confirm.view() != typed) {
        ImGui::Dummy(ImVec2(0, 2));
        small_text(kMismatch, gui::theme::kLightRed);
    }
    if (view.caps_lock) {
        ImGui::Dummy(ImVec2(0, 2));
        gui::strong_text(kCapsLockOn, gui::theme::kYellow, 12.0F);
    }

    // Key repeat is off, so holding Enter can't run on through the fields.
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    if (enter && current.entered) {
        request_focus(NextFocus::New);
    } else if (enter && fresh.entered) {
        request_focus(NextFocus::Confirm);
    }

    ImGui::Dummy(ImVec2(0, 10));
    label(kOldCopiesNote, rgb(0xD7DCE4));
    if (d.error) {
        error_box(*d.error, kMinContentWidth);
    } else {
        ImGui::Dummy(ImVec2(0, 10));
    }

    // Stays false while a block stands, whatever the fields hold.
    bool can_submit = false;
    if (view.block) {
        label(*view.block, rgb(0xFFBE50));
        ImGui::Dummy(ImVec2(0, 6));
    } else {
        // All conditions must hold together: a strong new passphrase, confirmed correctly but
        // equal to the current one, still leaves the button disabled.
        can_submit = !deriving && !view.read_only && !d.current.empty() && policy.accepted() &&
                     typed == d.confirm.view() && differs;
    }

    // Cancel lies outside the disabled section, so a running change can still be abandoned.
    const ChangePassphraseButtonFlags buttons = change_passphrase_buttons(can_submit, enter, confirm);
    if (deriving) {
        ImGui::SameLine();
        gui::spinner("##cp_deriving");
    }
    return {buttons.cancel, buttons.submit};
}

void apply_change_passphrase(ModalContext& ctx, const ChangePassphraseAction& action) {
    // The modal must hold this dialog's state, or std::get throws. The reference dies when another
    // modal is assigned, hence the return straight after.
    auto& d = std::get<modal::ChangePassphrase>(ctx.session.modal);
    // Cancel is tested first, so it wins over a result that arrives in the same frame.
    if (action.cancel) {
        // Dropping the job abandons the derivation; the worker's end wipes what it derived.
        wipe_all(d);
        ctx.session.modal = modal::None{};
        return;
    }
    if (d.job) {
        // While a block stands the job isn't polled; its result is picked up in a later frame. A
        // submit is ignored as long as a job exists, so two changes can't run from this dialog at
        // once.
        if (!ctx.passphrase_change_block) take_result(ctx, d);
        return;
    }
    if (action.submit) start_derivation(ctx, d);
}

}  // namespace tarnwick::views::vault
