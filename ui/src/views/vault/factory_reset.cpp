#include "views/vault/factory_reset.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "app.h"
#include "clipboard.h"
#include "components/widgets.h"
#include "core/attempts.h"
#include "core/audit_log.h"
#include "drive/client.h"
#include "drive/paths.h"
#include "drive/wipe.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "sync/flags.h"

namespace tarnwick::views::vault {
namespace {

using components::rgb;

constexpr std::uint8_t kFocusFrames = 5;
constexpr float kTextWidth = 420.0F;

void wrapped(std::string_view text, ImU32 colour) {
    components::TextStyle style;
    style.points = ImGui::GetFontSize();
    style.colour = colour;
    style.wrap_width = kTextWidth;
    components::styled_text(text, style);
}

// A token cache on disk but no live client: the vault was set up for Google Drive and cannot
// reach it now, so only this device can be wiped.
bool offline_with_token_cache(const ModalContext& ctx) {
    return !ctx.drive_client && !ctx.facts.portable && ctx.facts.drive.token_cache_present;
}

void start_reset(ModalContext& ctx, modal::FactoryReset& d) {
    (void)clipboard::clear_if_unchanged();
    // Every running sync job and session task drops its result from here on.
    (void)sync::invalidate_sync_sessions();
    drive::cancel_authorization();
    FactoryResetJob job{ctx.shared_state, sync::SESSION_GENERATION.load()};
    d.passphrase.clear();
    // Set before the screen changes, so no close request slips in between.
    sync::FACTORY_RESET_RUNNING.exchange(true);
    ctx.next_state = state::Busy{std::string(kDeletingAllData), true};
    state::spawn_detached([job = std::move(job)]() mutable { factory_reset_thread(std::move(job)); });
}

// The action button's press: check the passphrase against the file on disk before anything goes.
void act(ModalContext& ctx, modal::FactoryReset& d, bool offline) {
    const Result<bool, CryptoError> verified = core::verify_passphrase(d.passphrase.view());
    if (!verified.has_value()) {
        if (offline) d.cloud_unreachable = true;
        d.error = std::string(kCouldNotVerify);
        return;
    }
    if (!*verified) {
        d.passphrase.clear();
        ctx.app.focus_frames = 0;
        d.error = std::string(kIncorrectPassphrase);
        return;
    }
    if (!drive::vault_location_writable()) {
        d.passphrase.clear();
        d.error = std::string(kWriteProtected);
        return;
    }
    start_reset(ctx, d);
}

}  // namespace

std::string factory_reset_wipe_failed_text(std::string_view wipe_error) {
    return "Factory reset could not delete all local files (" + std::string(wipe_error) +
           "). Check file permissions and remove local data manually.";
}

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
    const bool pressed = !busy && (clicked || field.entered);
    (cloud_unreachable ? flags.wipe_device_only : flags.confirm_reset) = pressed;
    return flags;
}

Result<void, std::string> wipe_local_data_locked() {
    std::lock_guard guard(sync::SYNC_FLAGS.lock);
    return drive::wipe_local_data();
}

void factory_reset_thread(FactoryResetJob job) {
    const Result<void, std::string> wiped = wipe_local_data_locked();
    if (!wiped.has_value()) {
        core::append_audit_log(core::kAuditWarn, kResetWipeWarning, false);
        sync::FACTORY_RESET_RUNNING.store(false);
        (void)state::store_screen_if_current(*job.shared_state, job.session_generation,
                                             state::Error{factory_reset_wipe_failed_text(wiped.error())});
        gui::request_repaint();
        return;
    }
    core::append_audit_log(core::kAuditSecurity, kResetAuditText, true);
    sync::FACTORY_RESET_RUNNING.store(false);
    gui::request_close();
}

void factory_reset_dialog(ModalContext& ctx) {
    auto& d = std::get<modal::FactoryReset>(ctx.modal);
    const bool offline = offline_with_token_cache(ctx);
    const bool cloud_unreachable = d.cloud_unreachable || offline;

    wrapped(cloud_unreachable ? kResetUnreachableText : kResetDeviceText, rgb(0xFFFFFF));
    ImGui::Dummy(ImVec2(0, 10));
    components::strong_text(kCannotBeUndone, rgb(0xFF6E6E));
    ImGui::Dummy(ImVec2(0, 10));

    if (ctx.app.focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++ctx.app.focus_frames;
        gui::request_repaint();
    }
    const PassphraseFieldResponse field =
        labelled_password_field(kFactoryResetPassId, kFactoryResetCaption, d.passphrase, ctx.show_password);
    if (ctx.app.caps_lock_on) components::strong_text(kCapsLockOn, rgb(0xFFFF00), 12.0F);
    if (d.error) {
        ImGui::Dummy(ImVec2(0, 4));
        wrapped(*d.error, rgb(0xFF6E6E));
    }
    ImGui::Dummy(ImVec2(0, 8));

    const FactoryResetButtonFlags buttons = factory_reset_buttons(cloud_unreachable, ctx.busy, field);
    if (buttons.confirm_reset || buttons.wipe_device_only) {
        act(ctx, d, offline);
    } else if (buttons.cancel) {
        d.passphrase.clear();
        ctx.modal = modal::None{};
    }
}

}  // namespace tarnwick::views::vault
