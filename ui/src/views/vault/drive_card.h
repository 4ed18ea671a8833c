// The settings dialog's GOOGLE DRIVE CLOUD SYNC card: the badge and status line that say where the
// connection stands, the action row that asks for a connect, a sync, a conflict review, a sign-in
// cancel or a disconnect, and the disconnect itself. Drawing only reports the request; the
// settings dialog's apply step carries it out after drawing.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "gui/kit.h"
#include "hardening.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kDriveCardTitle = "GOOGLE DRIVE CLOUD SYNC";
inline constexpr std::string_view kReviewConflict = "Review Conflict...";
inline constexpr std::string_view kCancelAuthorization = "Cancel Authorization";
inline constexpr std::string_view kSyncNow = "Sync Now";
inline constexpr std::string_view kReconnectDrive = "Reconnect Google Drive";
inline constexpr std::string_view kConnectDrive = "Connect Google Drive";
inline constexpr std::string_view kDisconnectDrive = "Disconnect Google Drive";
inline constexpr std::string_view kDisconnectedToast = "Disconnected from Google Drive (local vault preserved).";

// What the card shows, computed once per frame from the session, the frame's facts and the flags.
struct DriveCardValues {
    bool has_client = false;
    bool pending = false;          // a staged remote copy waits for the user's decision
    bool token_file = false;       // tokencache.enc exists
    bool sign_in_expired = false;  // Google refused the sign-in; its tokens were discarded
    bool unsaved = false;
    bool saving = false;
    bool read_only = false;
    std::string activity;                                               // the session's sync activity text
    state::ActivityKind activity_kind = state::ActivityKind::Checking;  // what that pass does
    std::optional<std::string> email;

    bool busy() const { return saving || !activity.empty(); }
};

// The values of one frame, read from the session (its activity under its own lock) and the
// frame's facts before anything is drawn.
DriveCardValues drive_card_values(const state::VaultSession& session, const state::facts::FrameFacts& facts,
                                  bool saving, bool read_only);

// What the user asked of the card in this frame.
struct DriveCardActions {
    bool review = false;
    bool primary = false;
    bool disconnect = false;
    bool cancel_authorization = false;
};

struct StatusLine {
    std::string text;
    ImU32 colour = gui::rgb(0xFFFFFF);
};

// The first matching row of the badge table and of the status table.
gui::StatusBadge drive_card_badge(const DriveCardValues& v);
StatusLine drive_card_status(const DriveCardValues& v);

// The status line, 6 points of space, then the action row.
[[nodiscard]] DriveCardActions draw_google_drive_section(const DriveCardValues& v, float width);
// "Review Conflict..." alone while a remote copy is pending; "Cancel Authorization" alone while a
// sign-in waits; nothing during another activity; else the primary button and, once the vault has
// a Drive connection or a token cache, "Disconnect Google Drive". A click on a disabled button
// asks for nothing.
[[nodiscard]] DriveCardActions google_drive_actions(const DriveCardValues& v);

// What the card's actions change: the session, the App's own toast, and the handles a sync pass
// or a sign-out needs.
struct DriveCardTarget {
    state::VaultSession& session;
    std::optional<state::Toast>& app_toast;
    const state::SharedAppState& shared_state;
    const state::Runtime& runtime;
    bool saving = false;  // a sync pass is not asked for while a save runs
};
// After drawing, in the frame of the click: a sign-in cancelled at once; then at most one of the
// disconnect, the review (the settings dialog replaced by the cloud decision) and the sync pass.
void apply_drive_card_actions(DriveCardTarget& target, const DriveCardActions& actions);
// Every frame while a disconnect's job runs, with the settings dialog open or not: its end, and the
// saved mark of the vault it saved.
void poll_disconnect(state::VaultSession& session);

// Both toasts, the session's and the App's, stamped now.
void post_status_and_toast(std::optional<state::Toast>& app_toast, std::optional<state::Toast>& session_toast,
                           std::string_view message);

}  // namespace tarnwick::views::vault
