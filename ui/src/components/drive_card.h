// The settings dialog's GOOGLE DRIVE CLOUD SYNC card: the badge and status line that say where the
// connection stands, the action row that asks for a connect, a sync, a conflict review, a sign-in
// cancel or a disconnect, and the disconnect itself. The card's body only reports the request;
// the settings dialog carries it out after drawing.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "gui/kit.h"
#include "hardening.h"
#include "runtime.h"
#include "state.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::components::dialogs {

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
    bool pending = false;     // a staged remote copy waits for the user's decision
    bool token_file = false;  // tokencache.enc exists
    bool unsaved = false;
    bool saving = false;
    bool read_only = false;
    std::string activity;  // the session's sync activity text
    std::optional<std::string> email;

    bool busy() const { return saving || !activity.empty(); }
};

struct DriveCardActions {
    bool review = false;
    bool primary = false;
    bool disconnect = false;
};

struct StatusLine {
    std::string text;
    ImU32 colour = gui::rgb(0xFFFFFF);
};

// The first matching row of the badge table and of the status table.
gui::StatusBadge drive_card_badge(const DriveCardValues& v);
StatusLine drive_card_status(const DriveCardValues& v);

// The status line, 6 points of space, then the action row.
void draw_google_drive_section(const DriveCardValues& v, float width, DriveCardActions& actions);
// "Review Conflict..." alone while a remote copy is pending; "Cancel Authorization" alone while a
// sign-in waits (it cancels at once); nothing during another activity; else the primary button and,
// once the vault has a Drive connection or a token cache, "Disconnect Google Drive".
void google_drive_actions(const DriveCardValues& v, DriveCardActions& actions);

// The session's toast and the App's own, both stamped now.
void post_status_and_toast(app::App& app, std::optional<state::Toast>& session_toast, std::string_view message);

// What a disconnect changes: the session (client, version tag, e-mail address, saved mark) and,
// unless read-only, the local vault and the sync files beside it. The sign-out or the revocation
// runs on a detached thread; every failure is silent.
void disconnect_drive(state::VaultSession& session, const app::Runtime& runtime);

}  // namespace tarnwick::components::dialogs
