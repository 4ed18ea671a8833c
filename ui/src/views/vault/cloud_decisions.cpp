#include "views/vault/cloud_decisions.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "app.h"
#include "biometric.h"
#include "clipboard.h"
#include "clock.h"
#include "drive/paths.h"
#include "gui/kit.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/widgets.h"
#include "lock.h"
#include "storage/adoption.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/upload.h"
#include "sync/drive_unlock.h"
#include "sync/flags.h"
#include "sync/sync.h"
#include "theme.h"

namespace tarnwick::views::vault {
namespace {

using gui::premultiplied;
using gui::rgb;

constexpr float kRollbackWidth = 440.0F;
constexpr float kRekeyedWidth = 450.0F;

const ImU32 kWarningAmber = rgb(0xFFBE50);

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& reopen_hook() {
    static std::function<void()> hook;
    return hook;
}
void run_reopen_hook() {
    std::function<void()> hook;
    {
        std::lock_guard guard(hook_mutex());
        hook = reopen_hook();
    }
    if (hook) hook();
}

void label(std::string_view text, ImU32 colour, float width) {
    gui::TextStyle style;
    style.points = ImGui::GetFontSize();
    style.colour = colour;
    style.wrap_width = width;
    gui::styled_text(text, style);
}

void post(ModalContext& ctx, std::string text) { ctx.session.toast = state::Toast{std::move(text), app::now()}; }

bool sized_button(std::string_view text, ImVec2 min_size) {
    const ImVec2 extent = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    const ImVec2 size(std::max(min_size.x, extent.x + ImGui::GetStyle().FramePadding.x * 2), min_size.y);
    return gui::button(text, size);
}

// The plain button of a decision row: as tall as the coloured buttons beside it, so that the row
// keeps one height and one top edge.
bool row_button(std::string_view text) { return sized_button(text, ImVec2(0, 34)); }

// A filled button that keeps its colours when disabled (ImGui would dim them).
bool filled_button(std::string_view text, ImVec2 min_size, ImU32 fill, ImU32 text_colour, bool enabled) {
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0F);
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = sized_button(text, min_size);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    return enabled && clicked;
}

// The light-red outlined button of the choices that give up one of the two copies.
bool outlined_danger_button(std::string_view text, ImVec2 min_size, bool enabled) {
    const ImU32 fill = premultiplied(85, 11, 11, 40);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.2F);
    ImGui::PushStyleColor(ImGuiCol_Border, theme::kLightRed);
    const bool clicked = filled_button(text, min_size, fill, theme::kLightRed, enabled);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return clicked;
}

void waiting_line(float width) {
    label(kDecisionWaiting, theme::kYellow, width);
    ImGui::Dummy(ImVec2(0, 6));
}

// A staged decision stays on disk until resolved: the tree and every other writer keep off the
// vault meanwhile, so the session's own save is the only one that can land before the decision.
bool save_pending_edits(state::VaultSession& s, std::string_view failure_prefix, std::optional<std::string>& failure) {
    auto saved = app::save_unsaved(s);
    if (saved.has_value()) return true;
    failure = std::string(failure_prefix) + std::string(saved.error().summary()) + ").";
    return false;
}

Result<std::string, storage::StorageError> resolve_pending(ModalContext& ctx, bool accept) {
    std::optional<Result<std::string, storage::StorageError>> result;
    // Resolving seals and opens vaults: the GUI thread's own stack must not keep the subkeys.
    hardening::run_on_wiped_stack([&] {
        result.emplace(
            app::block_on(*ctx.runtime, storage::resolve_pending_remote(std::nullopt, *ctx.session.key, accept)));
    });
    return std::move(*result);
}

void sync_if_offline(ModalContext& ctx) {
    if (ctx.session.drive_client || ctx.session.read_only || !ctx.facts.drive.token_cache_present) return;
    sync::request_sync(ctx.shared_state, ctx.session.sync_activity, ctx.runtime, ctx.session.key,
                       std::string(ctx.session.vault.salt.view()));
}

void lock_now(ModalContext& ctx) {
    std::optional<std::string> failure;
    if (!save_pending_edits(ctx.session, kDecisionLockFailed, failure)) {
        post(ctx, std::move(*failure));
        return;
    }
    (void)clipboard::clear_if_unchanged();
    ctx.next_state = state::Starting{};
    ctx.effects.wipe_secrets = true;
    gui::request_gui_memory_reset();
}

// After a kept copy: the next background save uploads it over the cloud copy.
void after_kept(ModalContext& ctx, std::string_view toast) {
    ctx.session.etag = storage::read_local_etag().value_or(std::string());
    ctx.session.saved_updated_at = 0;
    post(ctx, std::string(toast));
    ctx.session.modal = modal::None{};
    sync_if_offline(ctx);
}

void keep_local(ModalContext& ctx) {
    std::optional<std::string> failure;
    if (!save_pending_edits(ctx.session, kKeepLocalSaveFailed, failure)) {
        post(ctx, std::move(*failure));
        return;
    }
    if (!resolve_pending(ctx, false).has_value()) {
        post(ctx, std::string(kKeepLocalFailed));
        return;
    }
    after_kept(ctx, kKeptLocal);
}

void accept_remote(ModalContext& ctx) {
    std::optional<std::string> failure;
    if (!save_pending_edits(ctx.session, kAcceptSaveFailed, failure)) {
        post(ctx, std::move(*failure));
        return;
    }
    if (!resolve_pending(ctx, true).has_value()) {
        post(ctx, std::string(kAcceptRemoteFailed));
        return;
    }
    run_reopen_hook();
    std::optional<Result<storage::OpenedVault, storage::StorageError>> opened;
    hardening::run_on_wiped_stack([&] {
        auto bytes = storage::read_vault_file(drive::local_vault_path());
        if (bytes.has_value()) opened.emplace(storage::open_vault_envelope(std::move(*bytes), *ctx.session.key));
    });
    if (!opened.has_value() || !opened->has_value()) {
        // The file now holds the accepted vault but the session still holds the rejected one, which
        // its next save would write back over it. The session ends instead; unlocking again opens
        // the accepted file. Nothing is saved on the way out.
        ctx.session.saved_updated_at = ctx.session.vault.updated_at;
        ctx.effects.app_toast = std::string(kAcceptedRemote);
        (void)clipboard::clear_if_unchanged();
        ctx.next_state = state::Starting{};
        ctx.effects.wipe_secrets = true;
        gui::request_gui_memory_reset();
        return;
    }
    storage::OpenedVault& accepted = **opened;
    ctx.session.vault = std::move(accepted.vault);
    ctx.session.saved_updated_at =
        ctx.session.drive_client && storage::has_pending_upload() ? 0 : ctx.session.vault.updated_at;
    if (accepted.etag.has_value()) ctx.session.etag = *accepted.etag;
    post(ctx, std::string(kAcceptedRemote));
    ctx.session.modal = modal::None{};
    sync_if_offline(ctx);
}

void adopt(ModalContext& ctx, modal::RemoteRekeyed& d) {
    state::VaultSession& s = ctx.session;
    const bool biometric_was_on = biometric::is_enabled();
    std::optional<Result<storage::AdoptedVault, storage::StorageError>> result;
    // The typed passphrase and both keys pass through these frames.
    hardening::run_on_wiped_stack([&] {
        result.emplace(storage::adopt_rekeyed_remote(d.new_passphrase.bytes(), *ctx.session.key, d.different_vault));
    });
    if (!result->has_value()) {
        const storage::StorageError& e = result->error();
        if (e.kind() == storage::StorageError::Kind::DifferentVault) {
            d.different_vault = true;
            d.error.reset();
            return;
        }
        d.different_vault = false;
        d.new_passphrase.clear();
        ctx.focus_frames = 0;
        // The staged copy is the only thing that passphrase was tried on, so a copy damaged on the
        // way fails exactly as a wrong passphrase does: the text must not blame the passphrase.
        d.error = refusal_of(e) == PassphraseRefusal::WrongPassphrase ? std::string(kCloudCopyUnopened)
                                                                      : error_user_message(e);
        return;
    }
    storage::AdoptedVault& adopted = **result;
    s.vault = std::move(adopted.vault);
    s.key = std::move(adopted.master_key);
    ctx.session.saved_updated_at = ctx.session.drive_client && storage::has_pending_upload() ? 0 : s.vault.updated_at;
    if (adopted.etag.has_value()) ctx.session.etag = *adopted.etag;
    // Passes started under the old key must drop what they bring back.
    sync::SYNC_FLAGS.remote_newer_format.store(0);
    const std::uint64_t sync_generation = sync::SYNC_GENERATION.fetch_add(1) + 1;
    if (ctx.session.drive_client) {
        TokenCacheResaveJob job{ctx.session.drive_client,         s.key,
                                std::string(s.vault.salt.view()), ctx.runtime,
                                sync::SESSION_GENERATION.load(),  sync_generation};
        state::spawn_detached(
            [job = std::move(job)]() mutable { resave_token_cache_after_adopt_thread(std::move(job)); });
    } else {
        sync_if_offline(ctx);
    }
    std::string toast(adopted.merged ? kSwitchedAndMerged : kSwitchedToRemote);
    if (biometric_was_on) {
        const storage::KdfParams params = core::session_kdf_params().value_or(storage::KdfParams::recommended());
        if (!biometric::enable(*s.key, params).has_value()) toast += kBiometricOffAfterSwitch;
    }
    post(ctx, std::move(toast));
    d.new_passphrase.clear();
    ctx.session.modal = modal::None{};
}

void keep_device(ModalContext& ctx, modal::RemoteRekeyed& d) {
    if (!resolve_pending(ctx, false).has_value()) {
        d.error = std::string(kKeepDeviceFailed);
        return;
    }
    d.new_passphrase.clear();
    after_kept(ctx, kKeptDevice);
}

}  // namespace

std::string rollback_serials_text(std::uint64_t remote_serial, std::uint64_t local_serial) {
    return "The vault on Google Drive has a lower revision counter (serial #" + std::to_string(remote_serial) +
           ") than your recorded local state (serial #" + std::to_string(local_serial) + ").";
}

RollbackChoice rollback_decision_buttons(bool busy) {
    RollbackChoice choice = RollbackChoice::None;
    if (filled_button(kKeepLocalButton, ImVec2(190, 34), rgb(0x1565C0), theme::kWhite, !busy)) {
        choice = RollbackChoice::KeepLocal;
    }
    ImGui::SameLine();
    if (outlined_danger_button(kAcceptRemoteButton, ImVec2(130, 34), !busy)) choice = RollbackChoice::AcceptRemote;
    ImGui::SameLine();
    if (row_button(kLockVaultButton)) choice = RollbackChoice::Lock;
    return choice;
}

RollbackChoice draw_rollback_warning(const RollbackView& view) {
    ImGui::Dummy(ImVec2(kRollbackWidth, 0));
    label(rollback_serials_text(view.remote_serial, view.local_serial), kWarningAmber, kRollbackWidth);
    ImGui::Dummy(ImVec2(0, 6));
    label(kRollbackExplanation, theme::kWhite, kRollbackWidth);
    ImGui::Dummy(ImVec2(0, 14));
    if (view.busy) waiting_line(kRollbackWidth);
    return rollback_decision_buttons(view.busy);
}

void apply_rollback_choice(ModalContext& ctx, RollbackChoice choice) {
    switch (choice) {
        case RollbackChoice::None:
            return;
        case RollbackChoice::KeepLocal:
            keep_local(ctx);
            return;
        case RollbackChoice::AcceptRemote:
            accept_remote(ctx);
            return;
        case RollbackChoice::Lock:
            lock_now(ctx);
            return;
    }
}

RekeyedAction rekeyed_remote_buttons(bool enabled, bool busy, const PassphraseFieldResponse& field) {
    RekeyedAction action;
    const bool clicked = filled_button(kUseNewButton, ImVec2(165, 34), enabled ? rgb(0x1565C0) : rgb(0x2D323C),
                                       enabled ? theme::kWhite : rgb(0xA0A0A0), enabled);
    action.use_new = enabled && (clicked || field.entered);
    ImGui::SameLine();
    action.keep = outlined_danger_button(kKeepDeviceButton, ImVec2(250, 34), !busy);
    ImGui::SameLine();
    action.lock = row_button(kLockVaultButton);
    return action;
}

RekeyedAction different_vault_buttons(bool enabled) {
    RekeyedAction action;
    action.use_new = filled_button(kReplaceDeviceButton, ImVec2(200, 34), rgb(0xC62828), theme::kWhite, enabled);
    ImGui::SameLine();
    action.go_back = sized_button(kGoBackButton, ImVec2(90, 34));
    return action;
}

void different_vault_warning() {
    framed_box(kRekeyedWidth, {10.0F, premultiplied(90, 12, 12, 45), theme::kLightRed, 1.5F},
               [](float inner_width) { label(kDifferentVaultWarning, theme::kLightRed, inner_width); });
}

RekeyedAction draw_remote_rekeyed(const RekeyedView& view, modal::RemoteRekeyed& st, std::uint8_t& focus_frames,
                                  bool& show) {
    ImGui::Dummy(ImVec2(kRekeyedWidth, 0));
    label(kRekeyedHeadline, kWarningAmber, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 6));
    label(kRekeyedExplanation, theme::kWhite, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 10));

    if (!st.different_vault && focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
    const PassphraseFieldResponse field =
        labelled_password_field(kRekeyPassId, kRekeyPassCaption, st.new_passphrase, show);
    // A changed passphrase has not been tried yet: back to the normal row.
    if (st.different_vault && field.edited) st.different_vault = false;
    if (view.caps_lock) {
        ImGui::Dummy(ImVec2(0, 2));
        gui::strong_text(kCapsLockOn, theme::kYellow, 12.0F);
    }
    if (st.different_vault) {
        ImGui::Dummy(ImVec2(0, 8));
        different_vault_warning();
    }
    if (st.error) error_box(*st.error, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 12));
    if (view.busy) waiting_line(kRekeyedWidth);

    const bool enabled = !st.new_passphrase.empty() && !view.busy;
    return st.different_vault ? different_vault_buttons(enabled) : rekeyed_remote_buttons(enabled, view.busy, field);
}

void apply_rekeyed_action(ModalContext& ctx, const RekeyedAction& action) {
    auto* d = std::get_if<modal::RemoteRekeyed>(&ctx.session.modal);
    if (d == nullptr) return;
    // Applied after this frame was drawn: without another frame the dialog would go on showing
    // the row and texts it had until the next input.
    if (action.lock || action.go_back || action.use_new || action.keep) gui::request_repaint();
    if (action.lock) {
        d->new_passphrase.clear();
        lock_now(ctx);
        return;
    }
    if (action.go_back) {
        d->different_vault = false;
        d->error.reset();
        ctx.focus_frames = 0;
        return;
    }
    if (!action.use_new && !action.keep) return;
    std::optional<std::string> failure;
    if (!save_pending_edits(ctx.session, kKeepLocalSaveFailed, failure)) {
        d->error = std::move(failure);
        return;
    }
    if (action.use_new) {
        adopt(ctx, *d);
    } else {
        keep_device(ctx, *d);
    }
}

void rollback_warning_dialog(ModalContext& ctx) {
    const auto& d = std::get<modal::RollbackWarning>(ctx.session.modal);
    const RollbackView view{d.remote_serial, d.local_serial, ctx.busy};
    apply_rollback_choice(ctx, draw_rollback_warning(view));
}

void remote_rekeyed_dialog(ModalContext& ctx) {
    auto& d = std::get<modal::RemoteRekeyed>(ctx.session.modal);
    const RekeyedView view{ctx.busy, ctx.caps_lock_on};
    const RekeyedAction action = draw_remote_rekeyed(view, d, ctx.focus_frames, ctx.session.form.show_password);
    apply_rekeyed_action(ctx, action);
}

void resave_token_cache_after_adopt_thread(TokenCacheResaveJob job) {
    sync::save_token_cache_blocking(job.runtime, job.client, job.key, std::move(job.salt), job.session_generation,
                                    job.sync_generation);
}

namespace testing {
void set_before_reopen_hook(std::function<void()> hook) {
    std::lock_guard guard(hook_mutex());
    reopen_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tarnwick::views::vault
