/*
 * Turns the session's Google Drive state into the card's badge, status line and buttons, and
 * carries out the clicks afterwards. drive_card_values copies the session and the frame's facts
 * into one DriveCardValues; the badge, status and button functions read only that copy, so they
 * agree with each other within a frame. google_drive_actions returns flags, and
 * apply_drive_card_actions turns them into a disconnect job, a conflict prompt or a sync request.
 * The job is kept in the session's disconnect_job, which marks the card as saving until
 * poll_disconnect clears it.
 */
#include "views/vault/drive_card.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "jobs/drive_sign_out.h"
#include "state/clock.h"
#include "sync/sync.h"

namespace tarnwick::views::vault {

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

}  // namespace

// The first match wins, so the order is the rule: running work hides a pending conflict, which
// hides the state of the connection. With both a client and a token file the badge reads
// "Connected"; the file alone means "Offline".
StatusBadge drive_card_badge(const DriveCardValues& v) {
    if (v.busy()) return StatusBadge{"Syncing...", kActivityYellow, false, true};
    if (v.pending) return StatusBadge{"Conflict Pending", kActivityYellow, true, false};
    if (v.has_client) return StatusBadge{"Connected", rgb(0x34D399), true, false};
    if (v.token_file) return StatusBadge{"Offline", rgb(0xF87171), true, false};
    if (v.sign_in_expired) return StatusBadge{"Sign-In Expired", rgb(0xF87171), true, false};
    return StatusBadge{"Not Connected", rgb(0xFBBF24), true, false};
}

// Follows the badge's order with busy() split in two: the saving line wins over the text of a
// running activity. An email that is absent or empty falls through to the line that names
// appDataFolder.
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

DriveCardValues drive_card_values(const state::VaultSession& s, const state::facts::FrameFacts& facts, bool saving,
                                  bool read_only) {
    DriveCardValues v;
    v.has_client = s.drive_client != nullptr;
    v.pending = facts.pending_remote_present;
    v.token_file = facts.drive.token_cache_present;
    v.sign_in_expired = s.sign_in_expired;
    v.unsaved = s.unsaved();
    // A running disconnect counts as a save: the badge shows work in progress and the primary and
    // disconnect buttons stay disabled until the job is cleared.
    v.saving = saving || s.disconnect_job != nullptr;
    v.read_only = read_only;
    // Text and kind come from one snapshot, because two separate reads could pair the text of one
    // pass with the kind of the next.
    state::SyncActivity::Snapshot activity = s.sync_activity->snapshot();
    v.activity = std::move(activity.text);
    v.activity_kind = activity.kind;
    if (s.vault.google_account_email) v.email = std::string(s.vault.google_account_email->view());
    return v;
}

DriveCardActions google_drive_actions(const DriveCardValues& v) {
    DriveCardActions actions;
    // Tested before the activity, the reverse of the badge's order: while a pass runs with a copy
    // pending, the badge reads "Syncing..." and the review button is still offered.
    if (v.pending) {
        actions.review =
            styled_button(kReviewConflict, IconKind::Refresh, kReviewConflict, ButtonStyle::Warning, true).clicked;
        return actions;
    }
    if (!v.activity.empty()) {
        if (v.activity_kind != state::ActivityKind::Authorizing) return actions;
        actions.cancel_authorization =
            styled_button(kCancelAuthorization, IconKind::Close, kCancelAuthorization, ButtonStyle::Neutral, true)
                .clicked;
        return actions;
    }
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
    // Connect, reconnect and sync share this one button and one flag; only the label and icon
    // differ, and each ends in the same sync request.
    const bool primary_clicked = styled_button(primary, icon, primary, ButtonStyle::Accent, true).clicked;
    bool disconnect_clicked = false;
    if (v.has_client || v.token_file) {
        ImGui::SameLine();
        // The row wraps: a button that would pass the right edge starts the next line.
        if (ImGui::GetContentRegionAvail().x < styled_button_size(kDisconnectDrive).x) ImGui::NewLine();
        disconnect_clicked =
            styled_button(kDisconnectDrive, IconKind::Close, kDisconnectDrive, ButtonStyle::Danger, true).clicked;
    }
    ImGui::EndDisabled();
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
        jobs::cancel_drive_authorization();
    }
    // A job already in the session is left alone, since assigning a new one would drop the handle
    // that poll_disconnect waits on.
    if (actions.disconnect && !s.disconnect_job) {
        s.disconnect_job = jobs::start_disconnect_drive(s, t.shared_state, t.runtime);
        post_status_and_toast(t.app_toast, s.toast, kDisconnectedToast);
    } else if (actions.review) {
        s.modal = sync::load_pending_prompt(s.vault, *s.key);
    } else if (actions.primary && !t.saving) {
        sync::request_sync(t.shared_state, s.sync_activity, t.runtime, s.key, std::string(s.vault.salt.view()));
    }
}

void poll_disconnect(state::VaultSession& s) {
    if (!s.disconnect_job) return;
    std::optional<jobs::DisconnectSaved> arrived;
    if (jobs::poll(*s.disconnect_job, arrived) == jobs::Polled::Waiting) return;
    // Clearing the handle also ends the saving state that drive_card_values derives from it.
    s.disconnect_job.reset();
    // Two levels are tested: whether a result arrived and whether it holds a mark. The larger mark
    // is kept, so a newer save is not undone: with 120 saved and 100 arriving, it stays 120.
    if (arrived && *arrived) s.saved_updated_at = std::max(s.saved_updated_at, **arrived);
}

void post_status_and_toast(std::optional<state::Toast>& app_toast, std::optional<state::Toast>& session_toast,
                           std::string_view message) {
    session_toast = state::Toast{std::string(message), state::now()};
    app_toast = state::Toast{std::string(message), state::now()};
}

}  // namespace tarnwick::views::vault
