/*
 * Draws the reset dialog and takes it from a button press to the start of the reset job. Drawing
 * only returns flags; apply_factory_reset acts on them and has to run each frame while the dialog
 * is open, because it also polls the running check. The dialog's modal state carries everything
 * between frames: a non-null check means a worker is busy, while error and cloud_unreachable shape
 * the next draw.
 */
#include "views/vault/factory_reset.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "clipboard.h"
#include "drive/oauth.h"
#include "gui/kit.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "state/sync_flags.h"

namespace tarnwick::views::vault {
namespace {

using gui::rgb;

constexpr float kTextWidth = 420.0F;

void wrapped(std::string_view text, ImU32 colour) {
    gui::TextStyle style;
    style.points = ImGui::GetFontSize();
    style.colour = colour;
    style.wrap_width = kTextWidth;
    gui::styled_text(text, style);
}

// A token cache on disk but no live client: the vault was set up for Google Drive and cannot
// reach it now, so only this device can be wiped.
bool offline_with_token_cache(const ModalContext& ctx) {
    return !ctx.session.drive_client && ctx.facts.drive.token_cache_present;
}

// Takes the Drive client out of the session for the job, then asks for the busy screen. With
// delete_cloud false the job gets the client for signing out but none for deletion; without a
// connection both stay null, even after Confirm Reset.
void start_reset(ModalContext& ctx, modal::FactoryReset& d, bool delete_cloud) {
    (void)clipboard::clear_if_unchanged();
    // Every running sync job and session task drops its result from here on.
    (void)state::invalidate_sync_sessions();
    drive::cancel_authorization();
    jobs::FactoryResetJob job;
    drive::SharedDriveClient client = std::exchange(ctx.session.drive_client, nullptr);
    // Copied first, since the next line moves the client away.
    if (delete_cloud) job.delete_client = client;
    job.sign_out_client = std::move(client);
    job.vault_copy = ctx.session.vault;
    job.etag = ctx.session.etag;
    job.key = ctx.session.key;
    job.shared_state = ctx.shared_state;
    job.runtime = ctx.runtime;
    job.sync_activity = ctx.session.sync_activity;
    job.saved_updated_at = ctx.session.saved_updated_at;
    d.passphrase.clear();
    // Set before the screen changes, so no close request slips in between.
    state::FACTORY_RESET_RUNNING.exchange(true);
    ctx.next_state = state::Busy{std::string(kDeletingAllData), true};
    jobs::start_factory_reset(std::move(job));
}

// Both flags are kept as they stood at the press, whatever changes while the worker runs. The
// worker gets its own clone of the passphrase, so Cancel can clear the field meanwhile.
void start_check(modal::FactoryReset& d, bool offline, bool delete_cloud) {
    auto check = std::make_shared<ResetPassphraseCheck>();
    check->delete_cloud = delete_cloud;
    check->offline = offline;
    // Assigns just the base part of the job, leaving the two flags set above untouched.
    static_cast<jobs::PassphraseCheckJob&>(*check) = jobs::start<ResetCheckAnswer>(
        [passphrase = d.passphrase.clone()]() mutable { return jobs::check_reset_passphrase_thread(passphrase); });
    d.check = std::move(check);
}

// The check's answer: nothing goes before the passphrase has opened the file on disk.
void take_check_result(ModalContext& ctx, modal::FactoryReset& d) {
    std::optional<ResetCheckAnswer> answer;
    if (jobs::poll(*d.check, answer) == jobs::Polled::Waiting) return;
    // Emptied before the answer is read, so each refusal below leaves the dialog ready for another
    // try.
    const std::shared_ptr<ResetPassphraseCheck> check = std::exchange(d.check, nullptr);
    // A worker that ended without a word could not verify.
    if (!answer) answer.emplace(ResetCheckAnswer{fail(CryptoError::decryption_failed()), false});
    const Result<bool, CryptoError>& verified = answer->verified;
    if (!verified.has_value()) {
        // From the next frame the dialog offers the device-only wipe, even if a client has
        // appeared since the press.
        if (check->offline) d.cloud_unreachable = true;
        d.error = std::string(kCouldNotVerify);
        return;
    }
    // An error above means no verdict and keeps the typed text; false means a wrong passphrase, so
    // the field is emptied and the zeroed counter makes the next draws focus it again.
    if (!*verified) {
        d.passphrase.clear();
        ctx.focus_frames = 0;
        d.error = std::string(kIncorrectPassphrase);
        return;
    }
    if (!answer->writable) {
        d.passphrase.clear();
        d.error = std::string(kWriteProtected);
        return;
    }
    start_reset(ctx, d, check->delete_cloud);
}

}  // namespace

FactoryResetButtonFlags factory_reset_buttons(bool cloud_unreachable, bool busy, const PassphraseFieldResponse& field) {
    FactoryResetButtonFlags flags;
    flags.cancel = gui::button(kCancelButton);
    ImGui::SameLine();
    const std::string_view action = cloud_unreachable ? kWipeDeviceOnly : kConfirmReset;
    const ImU32 fill = rgb(0xC62828);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(0xFFFFFF));
    ImGui::BeginDisabled(busy);
    const bool clicked = gui::button(action);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    // Enter arrives through the field, which disabling the button does not stop, so busy is tested
    // again here.
    const bool pressed = !busy && (clicked || field.entered);
    (cloud_unreachable ? flags.wipe_device_only : flags.confirm_reset) = pressed;
    return flags;
}

FactoryResetButtonFlags draw_factory_reset(const FactoryResetView& view, modal::FactoryReset& d,
                                           std::uint8_t& focus_frames, bool& show) {
    const bool checking = d.check != nullptr;
    const bool cloud_unreachable = d.cloud_unreachable || view.offline_with_token_cache;
    const bool local_only = !view.drive_connected || d.cloud_unreachable;
    // Connected gives the cloud text. No client but a token cache gives the unreachable text and
    // the device-only button, as does a failed offline check. Neither client nor cache gives the
    // device text with Confirm Reset.
    std::string_view text = kResetCloudText;
    if (local_only) text = cloud_unreachable ? kResetUnreachableText : kResetDeviceText;
    wrapped(text, rgb(0xFFFFFF));
    ImGui::Dummy(ImVec2(0, 10));
    gui::strong_text(kCannotBeUndone, rgb(0xFF6E6E));
    ImGui::Dummy(ImVec2(0, 10));

    ImGui::BeginDisabled(checking);
    // Focus is requested over the first kFocusFrames frames, each asking for a repaint so the
    // count finishes without input.
    if (focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
    const PassphraseFieldResponse field =
        labelled_password_field(kFactoryResetPassId, kFactoryResetCaption, d.passphrase, show);
    ImGui::EndDisabled();
    if (view.caps_lock) gui::strong_text(kCapsLockOn, rgb(0xFFFF00), 12.0F);
    if (d.error) {
        ImGui::Dummy(ImVec2(0, 4));
        wrapped(*d.error, rgb(0xFF6E6E));
    }
    ImGui::Dummy(ImVec2(0, 8));

    const FactoryResetButtonFlags flags = factory_reset_buttons(cloud_unreachable, view.busy || checking, field);
    if (checking) {
        ImGui::SameLine();
        gui::spinner("##factory_reset_checking");
    }
    return flags;
}

void apply_factory_reset(ModalContext& ctx, const FactoryResetButtonFlags& flags) {
    auto& d = std::get<modal::FactoryReset>(ctx.session.modal);
    if (flags.cancel) {
        // Dropping the check abandons it; the worker's end wipes its copy of the passphrase.
        d.passphrase.clear();
        // Destroys what d refers to, so d must not be used after this.
        ctx.session.modal = modal::None{};
        return;
    }
    if (d.check) {
        take_check_result(ctx, d);
    } else if (flags.confirm_reset || flags.wipe_device_only) {
        start_check(d, offline_with_token_cache(ctx), flags.confirm_reset);
    }
}

}  // namespace tarnwick::views::vault
