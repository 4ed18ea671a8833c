#include "views/vault/cloud_decisions.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "biometric.h"
#include "clipboard.h"
#include "core/paths.h"
#include "gui/kit.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "jobs/cloud_decision.h"
#include "jobs/rekey.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "sync/sync.h"

namespace tarnwick::views::vault {
namespace {

using gui::premultiplied;
using gui::rgb;

constexpr float kRollbackWidth = 440.0F;
constexpr float kRekeyedWidth = 450.0F;

const ImU32 kWarningAmber = rgb(0xFFBE50);

void label(std::string_view text, ImU32 colour, float width) {
    gui::TextStyle style;
    style.points = ImGui::GetFontSize();
    style.colour = colour;
    style.wrap_width = width;
    gui::styled_text(text, style);
}

void post(ModalContext& ctx, std::string text) { ctx.session.toast = state::Toast{std::move(text), state::now()}; }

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
    ImGui::PushStyleColor(ImGuiCol_Border, gui::theme::kLightRed);
    const bool clicked = filled_button(text, min_size, fill, gui::theme::kLightRed, enabled);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return clicked;
}

void waiting_line(float width) {
    label(kDecisionWaiting, gui::theme::kYellow, width);
    ImGui::Dummy(ImVec2(0, 6));
}

// A staged decision stays on disk until resolved: the tree and every other writer keep off the
// vault meanwhile (no background save starts while the job runs), so the session's own pending
// edits, which the job saves first, are the only save that can land before the decision.
std::shared_ptr<jobs::CloudDecisionJob> start_job(ModalContext& ctx, jobs::CloudDecisionKind kind,
                                                  SecretString passphrase = {}, bool skip_identity_check = false) {
    jobs::CloudDecisionWork work;
    work.kind = kind;
    if (!ctx.session.read_only && ctx.session.unsaved()) work.unsaved = ctx.session.vault;
    work.key = ctx.session.key;
    work.passphrase = std::move(passphrase);
    work.skip_identity_check = skip_identity_check;
    work.runtime = ctx.runtime;
    // Read before the work: an adoption turns biometric login off, and its success turns it back on.
    const bool biometric_was_on = biometric::is_enabled();
    auto job = jobs::start_cloud_decision(std::move(work));
    job->biometric_was_on = biometric_was_on;
    return job;
}

// The job's outcome for this session, with the pending edits it saved booked; nothing while it
// runs or when it belongs to a session or key that is gone.
std::optional<jobs::CloudDecisionOutcome> take_outcome(ModalContext& ctx,
                                                       std::shared_ptr<jobs::CloudDecisionJob>& slot) {
    const std::shared_ptr<jobs::CloudDecisionJob> job = slot;
    auto out = jobs::poll_cloud_decision(slot);
    if (!out || job->key_at_start != ctx.session.key) return std::nullopt;
    if (!out->save_error && job->saves_updated_at) {
        ctx.session.saved_updated_at = std::max(ctx.session.saved_updated_at, *job->saves_updated_at);
    }
    return out;
}

std::string save_failure(std::string_view prefix, const storage::StorageError& e) {
    return std::string(prefix) + std::string(e.summary()) + ").";
}

void sync_if_offline(ModalContext& ctx) {
    if (ctx.session.drive_client || ctx.session.read_only || !ctx.facts.drive.token_cache_present) return;
    sync::request_sync(ctx.shared_state, ctx.session.sync_activity, ctx.runtime, ctx.session.key,
                       std::string(ctx.session.vault.salt.view()));
}

void end_session(ModalContext& ctx) {
    (void)clipboard::clear_if_unchanged();
    ctx.next_state = state::Starting{};
    ctx.effects.wipe_secrets = true;
    gui::request_gui_memory_reset();
}

// Lock Vault: the pending edits are saved first, on the job when there are any.
void lock_now(ModalContext& ctx, std::shared_ptr<jobs::CloudDecisionJob>& slot) {
    if (!ctx.session.read_only && ctx.session.unsaved()) {
        slot = start_job(ctx, jobs::CloudDecisionKind::SaveOnly);
        return;
    }
    end_session(ctx);
}

// After a kept copy: the next background save uploads it over the cloud copy.
void after_kept(ModalContext& ctx, const jobs::CloudDecisionOutcome& out, std::string_view toast) {
    ctx.session.etag = out.local_etag.value_or(std::string());
    ctx.session.saved_updated_at = 0;
    post(ctx, std::string(toast));
    ctx.session.modal = modal::None{};
    sync_if_offline(ctx);
}

void accepted(ModalContext& ctx, jobs::CloudDecisionOutcome& out) {
    if (!out.reopened) {
        // The file now holds the accepted vault but the session still holds the rejected one, which
        // its next save would write back over it. The session ends instead; unlocking again opens
        // the accepted file. Nothing is saved on the way out.
        ctx.session.saved_updated_at = ctx.session.vault.updated_at;
        ctx.effects.app_toast = std::string(kAcceptedRemote);
        end_session(ctx);
        return;
    }
    storage::OpenedVault& reopened = *out.reopened;
    ctx.session.vault = std::move(reopened.vault);
    ctx.session.saved_updated_at = ctx.session.drive_client && out.pending_upload ? 0 : ctx.session.vault.updated_at;
    if (reopened.etag.has_value()) ctx.session.etag = *reopened.etag;
    post(ctx, std::string(kAcceptedRemote));
    ctx.session.modal = modal::None{};
    sync_if_offline(ctx);
}

void take_rollback_outcome(ModalContext& ctx, modal::RollbackWarning& d) {
    const jobs::CloudDecisionKind kind = d.job->kind;
    auto out = take_outcome(ctx, d.job);
    if (!out) return;
    if (out->save_error) {
        const std::string_view prefix = kind == jobs::CloudDecisionKind::KeepLocal      ? kKeepLocalSaveFailed
                                        : kind == jobs::CloudDecisionKind::AcceptRemote ? kAcceptSaveFailed
                                                                                        : kDecisionLockFailed;
        post(ctx, save_failure(prefix, *out->save_error));
        return;
    }
    switch (kind) {
        case jobs::CloudDecisionKind::SaveOnly:
            end_session(ctx);
            return;
        case jobs::CloudDecisionKind::Adopt:  // not this dialog's
            return;
        case jobs::CloudDecisionKind::KeepLocal:
            if (!out->resolved) {
                post(ctx, std::string(kKeepLocalFailed));
                return;
            }
            after_kept(ctx, *out, kKeptLocal);
            return;
        case jobs::CloudDecisionKind::AcceptRemote:
            if (!out->resolved) {
                post(ctx, std::string(kAcceptRemoteFailed));
                return;
            }
            accepted(ctx, *out);
            return;
    }
}

void adopted(ModalContext& ctx, modal::RemoteRekeyed& d, Result<storage::AdoptedVault, storage::StorageError>& result,
             bool pending_upload, bool biometric_was_on) {
    state::VaultSession& s = ctx.session;
    if (!result.has_value()) {
        const storage::StorageError& e = result.error();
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
    storage::AdoptedVault& adoption = *result;
    s.vault = std::move(adoption.vault);
    s.key = std::move(adoption.master_key);
    s.saved_updated_at = s.drive_client && pending_upload ? 0 : s.vault.updated_at;
    if (adoption.etag.has_value()) s.etag = *adoption.etag;
    // Passes started under the old key must drop what they bring back.
    jobs::after_rekey(s.drive_client, s.key, std::string(s.vault.salt.view()), ctx.runtime);
    if (!s.drive_client) sync_if_offline(ctx);
    std::string toast(adoption.merged ? kSwitchedAndMerged : kSwitchedToRemote);
    if (biometric_was_on) {
        const storage::KdfParams params = storage::session_kdf_params().value_or(storage::KdfParams::recommended());
        if (!biometric::enable(*s.key, params).has_value()) toast += kBiometricOffAfterSwitch;
    }
    post(ctx, std::move(toast));
    d.new_passphrase.clear();
    s.modal = modal::None{};
}

void take_rekeyed_outcome(ModalContext& ctx, modal::RemoteRekeyed& d) {
    const jobs::CloudDecisionKind kind = d.job->kind;
    const bool biometric_was_on = d.job->biometric_was_on;
    auto out = take_outcome(ctx, d.job);
    if (!out) return;
    if (out->save_error) {
        if (kind == jobs::CloudDecisionKind::SaveOnly) {
            post(ctx, save_failure(kDecisionLockFailed, *out->save_error));
        } else {
            d.error = save_failure(kKeepLocalSaveFailed, *out->save_error);
        }
        return;
    }
    switch (kind) {
        case jobs::CloudDecisionKind::SaveOnly:
            end_session(ctx);
            return;
        case jobs::CloudDecisionKind::AcceptRemote:  // not this dialog's
            return;
        case jobs::CloudDecisionKind::KeepLocal:
            if (!out->resolved) {
                d.error = std::string(kKeepDeviceFailed);
                return;
            }
            d.new_passphrase.clear();
            after_kept(ctx, *out, kKeptDevice);
            return;
        case jobs::CloudDecisionKind::Adopt:
            adopted(ctx, d, *out->adopted, out->pending_upload, biometric_was_on);
            return;
    }
}

}  // namespace

std::string rollback_serials_text(std::uint64_t remote_serial, std::uint64_t local_serial) {
    return "The vault on Google Drive has a lower revision counter (serial #" + std::to_string(remote_serial) +
           ") than your recorded local state (serial #" + std::to_string(local_serial) + ").";
}

RollbackChoice rollback_decision_buttons(bool busy) {
    RollbackChoice choice = RollbackChoice::None;
    if (filled_button(kKeepLocalButton, ImVec2(190, 34), rgb(0x1565C0), gui::theme::kWhite, !busy)) {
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
    label(kRollbackExplanation, gui::theme::kWhite, kRollbackWidth);
    ImGui::Dummy(ImVec2(0, 14));
    if (view.busy) waiting_line(kRollbackWidth);
    ImGui::BeginDisabled(view.working);
    const RollbackChoice choice = rollback_decision_buttons(view.busy || view.working);
    ImGui::EndDisabled();
    if (view.working) {
        ImGui::SameLine();
        gui::spinner("##rollback_working");
    }
    return view.working ? RollbackChoice::None : choice;
}

void apply_rollback_choice(ModalContext& ctx, RollbackChoice choice) {
    auto* d = std::get_if<modal::RollbackWarning>(&ctx.session.modal);
    if (d == nullptr) return;
    if (d->job) {
        take_rollback_outcome(ctx, *d);
        return;
    }
    switch (choice) {
        case RollbackChoice::None:
            return;
        case RollbackChoice::KeepLocal:
            d->job = start_job(ctx, jobs::CloudDecisionKind::KeepLocal);
            return;
        case RollbackChoice::AcceptRemote:
            d->job = start_job(ctx, jobs::CloudDecisionKind::AcceptRemote);
            return;
        case RollbackChoice::Lock:
            lock_now(ctx, d->job);
            return;
    }
}

RekeyedAction rekeyed_remote_buttons(bool enabled, bool busy, const PassphraseFieldResponse& field) {
    RekeyedAction action;
    const bool clicked = filled_button(kUseNewButton, ImVec2(165, 34), enabled ? rgb(0x1565C0) : rgb(0x2D323C),
                                       enabled ? gui::theme::kWhite : rgb(0xA0A0A0), enabled);
    action.use_new = enabled && (clicked || field.entered);
    ImGui::SameLine();
    action.keep = outlined_danger_button(kKeepDeviceButton, ImVec2(250, 34), !busy);
    ImGui::SameLine();
    action.lock = row_button(kLockVaultButton);
    return action;
}

RekeyedAction different_vault_buttons(bool enabled) {
    RekeyedAction action;
    action.use_new = filled_button(kReplaceDeviceButton, ImVec2(200, 34), rgb(0xC62828), gui::theme::kWhite, enabled);
    ImGui::SameLine();
    action.go_back = sized_button(kGoBackButton, ImVec2(90, 34));
    return action;
}

void different_vault_warning() {
    framed_box(kRekeyedWidth, {10.0F, premultiplied(90, 12, 12, 45), gui::theme::kLightRed, 1.5F},
               [](float inner_width) { label(kDifferentVaultWarning, gui::theme::kLightRed, inner_width); });
}

RekeyedAction draw_remote_rekeyed(const RekeyedView& view, modal::RemoteRekeyed& st, std::uint8_t& focus_frames,
                                  bool& show) {
    const bool working = st.job != nullptr;
    ImGui::Dummy(ImVec2(kRekeyedWidth, 0));
    label(kRekeyedHeadline, kWarningAmber, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 6));
    label(kRekeyedExplanation, gui::theme::kWhite, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 10));

    ImGui::BeginDisabled(working);
    if (!st.different_vault && !working && focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
    const PassphraseFieldResponse field =
        labelled_password_field(kRekeyPassId, kRekeyPassCaption, st.new_passphrase, show);
    ImGui::EndDisabled();
    // A changed passphrase has not been tried yet: back to the normal row.
    if (st.different_vault && field.edited) st.different_vault = false;
    if (view.caps_lock) {
        ImGui::Dummy(ImVec2(0, 2));
        gui::strong_text(kCapsLockOn, gui::theme::kYellow, 12.0F);
    }
    if (st.different_vault) {
        ImGui::Dummy(ImVec2(0, 8));
        different_vault_warning();
    }
    if (st.error) error_box(*st.error, kRekeyedWidth);
    ImGui::Dummy(ImVec2(0, 12));
    if (view.busy) waiting_line(kRekeyedWidth);

    // While the job runs every button waits for it, Lock Vault too: the job may be writing the vault.
    const bool idle = !view.busy && !working;
    const bool enabled = !st.new_passphrase.empty() && idle;
    ImGui::BeginDisabled(working);
    const RekeyedAction action =
        st.different_vault ? different_vault_buttons(enabled) : rekeyed_remote_buttons(enabled, !idle, field);
    ImGui::EndDisabled();
    if (working) {
        ImGui::SameLine();
        gui::spinner("##rekeyed_working");
        return {};
    }
    return action;
}

void apply_rekeyed_action(ModalContext& ctx, const RekeyedAction& action) {
    auto* d = std::get_if<modal::RemoteRekeyed>(&ctx.session.modal);
    if (d == nullptr) return;
    if (d->job) {
        take_rekeyed_outcome(ctx, *d);
        return;
    }
    // Applied after this frame was drawn: without another frame the dialog would go on showing
    // the row and texts it had until the next input.
    if (action.lock || action.go_back || action.use_new || action.keep) gui::request_repaint();
    if (action.lock) {
        d->new_passphrase.clear();
        lock_now(ctx, d->job);
        return;
    }
    if (action.go_back) {
        d->different_vault = false;
        d->error.reset();
        ctx.focus_frames = 0;
        return;
    }
    if (action.use_new) {
        d->job = start_job(ctx, jobs::CloudDecisionKind::Adopt, d->new_passphrase.clone(), d->different_vault);
    } else if (action.keep) {
        d->job = start_job(ctx, jobs::CloudDecisionKind::KeepLocal);
    }
}

}  // namespace tarnwick::views::vault
