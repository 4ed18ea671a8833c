/*
 * Reduces the session and the frame's facts to one set of values, chooses the badge, the status
 * line and the buttons from it, and carries out the clicked action in a separate step after
 * drawing. Because all three are chosen from the same values, they describe the same moment.
 * Cancelling a sign-in and disconnecting both advance the shared sync generation, which makes the
 * results of running tasks stale. A disconnect goes on to the token cache, the session and, unless
 * it is read-only, the local vault.
 */
#include "components/drive_card.h"

#include <utility>

#include "clock.h"
#include "core/paths.h"
#include "drive/client.h"
#include "drive/oauth.h"
#include "drive/token_cache.h"
#include "drive/token_codec.h"
#include "jobs/drive_sign_out.h"
#include "storage/disconnect.h"
#include "storage/open.h"
#include "storage/save.h"
#include "sync/flags.h"
#include "sync/sync.h"

namespace tarnwick::components::dialogs {

using gui::ButtonStyle;
using gui::IconKind;
using gui::rgb;
using gui::space;
using gui::StatusBadge;
using gui::styled_button;
using gui::styled_button_size;
using gui::styled_text;
using gui::TextStyle;

namespace {

const ImU32 kActivityYellow = rgb(0xFACC15);

// The token sign_out would revoke: the first entry with a refresh or an access token gives its
// refresh token when it has one.
std::optional<SecretString> token_to_revoke(const drive::DecodedTokenCache& cache) {
    // Example: an entry whose refresh token is empty but which has an access token gives the
    // access token; an entry with neither is passed over. The result is a clone, so the decoded
    // cache keeps its own.
    for (const auto& [scopes, token] : cache.tokens) {
        const bool refresh = token.refresh_token.has_value() && !token.refresh_token->empty();
        const bool access = token.access_token.has_value() && !token.access_token->empty();
        if (!refresh && !access) continue;
        return refresh ? token.refresh_token->clone() : token.access_token->clone();
    }
    return std::nullopt;
}

// Without a live client the cached grant is still revoked, from the file, before it is deleted.
void revoke_cached_grant(const hardening::LockedKey& key, const app::Runtime& runtime) {
    // Has to run while the token cache file still exists. A file that cannot be read or decoded,
    // or that holds no token, ends the attempt silently, and the disconnect goes on without a
    // revocation.
    auto bytes = storage::read_vault_file(core::token_cache_path());
    if (!bytes.has_value()) return;
    auto decoded = drive::decode_token_cache(bytes->span(), key);
    if (!decoded.has_value()) return;
    std::optional<SecretString> token = token_to_revoke(*decoded);
    if (!token) return;
    jobs::start_token_revocation(std::move(*token), runtime);
}

}  // namespace

// The first match wins, so the order is the priority: a sync that runs while a conflict is pending
// shows "Syncing...", and an expired sign-in shows only when there is neither a client nor a token
// file.
StatusBadge drive_card_badge(const DriveCardValues& v) {
    if (v.busy()) return StatusBadge{"Syncing...", kActivityYellow, false, true};
    if (v.pending) return StatusBadge{"Conflict Pending", kActivityYellow, true, false};
    if (v.has_client) return StatusBadge{"Connected", rgb(0x34D399), true, false};
    if (v.token_file) return StatusBadge{"Offline", rgb(0xF87171), true, false};
    if (v.sign_in_expired) return StatusBadge{"Sign-In Expired", rgb(0xF87171), true, false};
    return StatusBadge{"Not Connected", rgb(0xFBBF24), true, false};
}

// Follows the badge's order but splits its busy case in two: a save hides the text of an activity
// that runs beside it. A client without a known e-mail address gets the general "Connected" line.
StatusLine drive_card_status(const DriveCardValues& v) {
    if (v.saving) return {"Saving encrypted vault to Google Drive...", kActivityYellow};
    if (!v.activity.empty()) return {v.activity, kActivityYellow};
    if (v.pending) return {"Cloud conflict pending review. Resolve before resuming sync.", kActivityYellow};
    if (v.has_client && v.email && !v.email->empty()) return {"Connected as " + *v.email, rgb(0xCBD5E1)};
    if (v.has_client) return {"Connected to Google Drive (appDataFolder)", rgb(0xCBD5E1)};
    if (v.token_file) return {"Offline \u2014 changes are queued in local shadow copy.", rgb(0xFCA5A5)};
    if (v.sign_in_expired) return {std::string(sync::kSignInExpiredToast), rgb(0xFCA5A5)};
    return {"Not connected \u2014 vault is stored locally on this device.", rgb(0x94A3B8)};
}

DriveCardValues drive_card_values(const state::VaultSession& s, const facts::FrameFacts& facts, bool saving,
                                  bool read_only) {
    DriveCardValues v;
    v.has_client = s.drive_client != nullptr;
    v.pending = facts.pending_remote_present;
    v.token_file = facts.drive.token_cache_present;
    v.sign_in_expired = s.sign_in_expired;
    v.unsaved = s.unsaved();
    v.saving = saving;
    v.read_only = read_only;
    // Text and kind are taken from one snapshot, because google_drive_actions uses the kind to
    // decide what to offer for the activity that the text names.
    sync::SyncActivity::Snapshot activity = s.sync_activity->snapshot();
    v.activity = std::move(activity.text);
    v.activity_kind = activity.kind;
    if (s.vault.google_account_email) v.email = std::string(s.vault.google_account_email->view());
    return v;
}

DriveCardActions google_drive_actions(const DriveCardValues& v) {
    DriveCardActions actions;
    // A pending conflict comes before everything else: until it is decided, neither a sync nor a
    // disconnect is offered here.
    if (v.pending) {
        actions.review =
            styled_button(kReviewConflict, IconKind::Refresh, kReviewConflict, ButtonStyle::Warning, true).clicked;
        return actions;
    }
    if (!v.activity.empty()) {
        // An activity other than a sign-in leaves the row empty, and the returned actions are then
        // all false.
        if (v.activity_kind != sync::ActivityKind::Authorizing) return actions;
        actions.cancel_authorization =
            styled_button(kCancelAuthorization, IconKind::Close, kCancelAuthorization, ButtonStyle::Neutral, true)
                .clicked;
        return actions;
    }
    // A save need not come with an activity text, so this point can be reached while saving. The
    // buttons are then drawn but disabled.
    const bool enabled = !v.unsaved && !v.read_only && !v.saving;
    ImGui::BeginDisabled(!enabled);
    std::string_view primary = kConnectDrive;
    IconKind icon = IconKind::Launch;
    if (v.has_client) {
        primary = kSyncNow;
        icon = IconKind::Refresh;
    } else if (v.token_file || v.sign_in_expired) {
        primary = kReconnectDrive;
    }
    const bool primary_clicked = styled_button(primary, icon, primary, ButtonStyle::Accent, true).clicked;
    bool disconnect_clicked = false;
    if (v.has_client || v.token_file) {
        // The remaining width is measured after SameLine, so it is the space to the right of the
        // primary button. NewLine then takes the SameLine back when the button does not fit there.
        ImGui::SameLine();
        // The row wraps: a button that would pass the right edge starts the next line.
        if (ImGui::GetContentRegionAvail().x < styled_button_size(kDisconnectDrive).x) ImGui::NewLine();
        disconnect_clicked =
            styled_button(kDisconnectDrive, IconKind::Close, kDisconnectDrive, ButtonStyle::Danger, true).clicked;
    }
    ImGui::EndDisabled();
    // Masked once more with the condition that disabled the buttons, so a click counts only when
    // the row was enabled.
    actions.primary = enabled && primary_clicked;
    actions.disconnect = enabled && disconnect_clicked;
    return actions;
}

DriveCardActions draw_google_drive_section(const DriveCardValues& v, float width) {
    const StatusLine line = drive_card_status(v);
    TextStyle style;
    style.points = 12.0F;
    style.colour = line.colour;
    style.wrap_width = width;
    styled_text(line.text, style);
    space(6);
    return google_drive_actions(v);
}

void apply_drive_card_actions(DriveCardTarget& t, const DriveCardActions& actions) {
    state::VaultSession& s = t.session;
    if (actions.cancel_authorization) {
        // The generation moves on before the authorization is cancelled, so a sign-in that
        // finishes at this very moment already counts as stale.
        sync::SYNC_FLAGS.remote_newer_format.store(0);
        sync::SYNC_GENERATION.fetch_add(1);
        drive::cancel_authorization();
    }
    // At most one of these runs, with disconnect first. The check of t.saving keeps a sync from
    // being requested while a save is under way.
    if (actions.disconnect) {
        disconnect_drive(s, t.runtime);
        post_status_and_toast(t.app_toast, s.toast, kDisconnectedToast);
    } else if (actions.review) {
        s.modal = sync::load_pending_prompt(s.vault, *s.key);
    } else if (actions.primary && !t.saving) {
        sync::request_sync(t.shared_state, s.sync_activity, t.runtime, s.key, std::string(s.vault.salt.view()));
    }
}

void post_status_and_toast(std::optional<state::Toast>& app_toast, std::optional<state::Toast>& session_toast,
                           std::string_view message) {
    session_toast = state::Toast{std::string(message), app::now()};
    app_toast = state::Toast{std::string(message), app::now()};
}

void disconnect_drive(state::VaultSession& s, const app::Runtime& runtime) {
    // Running sync and sign-in tasks discard their results from here on.
    sync::SYNC_FLAGS.remote_newer_format.store(0);
    sync::SYNC_GENERATION.fetch_add(1);
    // The session has no client from here on; the sign-out job becomes the owner of the one taken
    // out.
    drive::SharedDriveClient client = std::exchange(s.drive_client, nullptr);
    if (client) {
        jobs::start_sign_out(std::move(client), runtime);
    } else {
        // Reads the token from the cache file, so it must stay ahead of delete_token_cache below.
        revoke_cached_grant(*s.key, runtime);
    }
    drive::delete_token_cache();
    s.etag.clear();
    // The vault is touched only when there was an address to remove, so a disconnect that changes
    // nothing in it leaves its time of change alone.
    if (s.vault.google_account_email) {
        s.vault.google_account_email.reset();
        s.vault.touch();
    }
    // A read-only session stops here: the client, the token cache and the address in memory are
    // gone, but the vault on disk is not written.
    if (s.read_only) return;
    // The saved mark moves only when the write succeeded. After a failure it stays at its old
    // value, behind a vault that was touched above.
    if (storage::save_vault_envelope(s.vault, *s.key).has_value()) s.saved_updated_at = s.vault.updated_at;
    storage::disconnect_sync(s.key.get());
}

}  // namespace tarnwick::components::dialogs
