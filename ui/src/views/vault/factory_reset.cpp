#include "views/vault/factory_reset.h"

#include <imgui.h>

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "app.h"
#include "clipboard.h"
#include "core/attempts.h"
#include "core/audit_log.h"
#include "drive/client.h"
#include "drive/files.h"
#include "drive/paths.h"
#include "drive/wipe.h"
#include "fsutil.h"
#include "gui/kit.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "scope_guard.h"
#include "sync/flags.h"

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

void start_reset(ModalContext& ctx, modal::FactoryReset& d, bool delete_cloud) {
    (void)clipboard::clear_if_unchanged();
    // Every running sync job and session task drops its result from here on.
    (void)sync::invalidate_sync_sessions();
    drive::cancel_authorization();
    FactoryResetJob job;
    job.session_generation = sync::SESSION_GENERATION.load();
    drive::SharedDriveClient client = std::exchange(ctx.session.drive_client, nullptr);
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
    sync::FACTORY_RESET_RUNNING.exchange(true);
    ctx.next_state = state::Busy{std::string(kDeletingAllData), true};
    state::spawn_detached([job = std::move(job)]() mutable { factory_reset_thread(std::move(job)); });
}

void start_check(modal::FactoryReset& d, bool offline, bool delete_cloud) {
    auto check = std::make_shared<ResetPassphraseCheck>();
    check->delete_cloud = delete_cloud;
    check->offline = offline;
    static_cast<PassphraseCheckJob&>(*check) = jobs::start<ResetCheckAnswer>(
        [passphrase = d.passphrase.clone()]() mutable { return check_reset_passphrase_thread(passphrase); });
    d.check = std::move(check);
}

// The check's answer: nothing goes before the passphrase has opened the file on disk.
void take_check_result(ModalContext& ctx, modal::FactoryReset& d) {
    std::optional<ResetCheckAnswer> answer;
    if (jobs::poll(*d.check, answer) == jobs::Polled::Waiting) return;
    const std::shared_ptr<ResetPassphraseCheck> check = std::exchange(d.check, nullptr);
    // A worker that ended without a word could not verify.
    if (!answer) answer.emplace(ResetCheckAnswer{fail(CryptoError::decryption_failed()), false});
    const Result<bool, CryptoError>& verified = answer->verified;
    if (!verified.has_value()) {
        if (check->offline) d.cloud_unreachable = true;
        d.error = std::string(kCouldNotVerify);
        return;
    }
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

namespace {

// Every listed file goes, in the listing's order; the first failure leaves the rest.
asio::awaitable<Result<void, drive::DriveError>> delete_cloud_files(drive::DriveClient& client) {
    using R = Result<void, drive::DriveError>;
    auto files = co_await drive::list_vault_files(client);
    if (!files.has_value()) co_return R(fail(std::move(files.error())));
    client.vault_file_id.reset();
    if (auto fresh = co_await drive::ensure_fresh_access_token(client); !fresh.has_value()) {
        co_return R(fail(std::move(fresh.error())));
    }
    for (const drive::DriveFile& f : *files) {
        auto deleted = co_await drive::delete_file(client, f.id);
        if (!deleted.has_value()) co_return R(fail(std::move(deleted.error())));
    }
    co_return R();
}

// The client is shut down here, under its lock, once the sign-out has read its tokens: the
// session that used to do it no longer holds the client.
asio::awaitable<Result<void, drive::DriveError>> cloud_steps(FactoryResetJob& job) {
    using R = Result<void, drive::DriveError>;
    if (job.delete_client) {
        auto guard = co_await job.delete_client->mutex.lock();
        auto deleted = co_await delete_cloud_files(job.delete_client->client);
        if (!deleted.has_value()) co_return deleted;
        co_await drive::sign_out(job.delete_client->client.store);
        (void)drive::try_reset_client_state(job.delete_client->client);
        co_return R();
    }
    if (job.sign_out_client) {
        auto guard = co_await job.sign_out_client->mutex.lock();
        co_await drive::sign_out(job.sign_out_client->client.store);
        (void)drive::try_reset_client_state(job.sign_out_client->client);
    }
    co_return R();
}

// Nothing local was removed: the vault screen comes back with the client handed back and the
// dialog in its wipe-only form.
void return_after_failed_delete(FactoryResetJob& job, const drive::DriveError& e) {
    sync::FACTORY_RESET_RUNNING.store(false);
    const bool writable = drive::vault_location_writable();
    std::unique_lock lock(job.shared_state->mutex);
    if (sync::SESSION_GENERATION.load() == job.session_generation) {
        auto session = state::session_from_job({std::move(job.vault_copy), std::move(job.etag), std::move(job.key),
                                                std::move(job.sign_out_client), std::move(job.sync_activity),
                                                job.saved_updated_at, !writable});
        modal::FactoryReset reopened;
        reopened.cloud_unreachable = true;
        reopened.error = cloud_delete_failed_text(e);
        session->modal = std::move(reopened);
        job.shared_state->state = state::Unlocked{std::move(session)};
    }
    lock.unlock();
    // No session took the client back: it is shut down as a session's release would.
    if (job.sign_out_client) state::shutdown_drive_client(std::exchange(job.sign_out_client, nullptr));
    gui::request_repaint();
}

}  // namespace

std::string_view drive_error_kind_text(drive::DriveError::Kind kind) {
    switch (kind) {
        case drive::DriveError::Kind::AuthError:
            return "authorization failed";
        case drive::DriveError::Kind::NetworkError:
            return "network error";
        case drive::DriveError::Kind::Conflict:
            return "cloud copy changed (conflict)";
        case drive::DriveError::Kind::NotFound:
            return "not found";
        case drive::DriveError::Kind::Other:
            return "drive error";
    }
    return "drive error";
}

std::string cloud_delete_failed_text(const drive::DriveError& e) {
    return "Could not delete cloud vault (" + std::string(drive_error_kind_text(e.kind)) +
           "). Reconnect to delete both, or choose Wipe This Device Only.";
}

void factory_reset_thread(FactoryResetJob job) {
    if (job.delete_client || job.sign_out_client) {
        const Result<void, drive::DriveError> cloud = app::block_on(*job.runtime, cloud_steps(job));
        if (!cloud.has_value()) {
            return_after_failed_delete(job, cloud.error());
            return;
        }
    }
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

ResetCheckAnswer check_reset_passphrase_thread(SecretString& passphrase) {
    const ScopeGuard wiping([&] { passphrase.clear(); });
    ResetCheckAnswer answer{core::verify_passphrase(passphrase.view()), false};
    if (answer.verified.has_value() && *answer.verified) answer.writable = drive::vault_location_writable();
    return answer;
}

FactoryResetButtonFlags draw_factory_reset(const FactoryResetView& view, modal::FactoryReset& d,
                                           std::uint8_t& focus_frames, bool& show) {
    const bool checking = d.check != nullptr;
    const bool cloud_unreachable = d.cloud_unreachable || view.offline_with_token_cache;
    const bool local_only = !view.drive_connected || d.cloud_unreachable;
    std::string_view text = kResetCloudText;
    if (local_only) text = cloud_unreachable ? kResetUnreachableText : kResetDeviceText;
    wrapped(text, rgb(0xFFFFFF));
    ImGui::Dummy(ImVec2(0, 10));
    gui::strong_text(kCannotBeUndone, rgb(0xFF6E6E));
    ImGui::Dummy(ImVec2(0, 10));

    ImGui::BeginDisabled(checking);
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
