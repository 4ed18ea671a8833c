// The screens of the authentication flow: the dispatcher over the token-cache unlock, Google
// authorization, vault unlock, create-vault, busy and error screens, and the mode badge under the
// unlock and create forms. It holds no state of its own: the screens draw from the AppState, the
// App's PreUnlockState and the frame's view, and return what the user asked for, which the App
// applies after drawing; a screen change is returned, never stored.
#pragma once

#include <optional>
#include <string_view>

#include "state/state.h"
#include "views/auth/connect.h"
#include "views/auth/create.h"
#include "views/auth/pre_unlock.h"
#include "views/auth/unlock.h"

namespace tarnwick::views::auth {

inline constexpr std::string_view kLogTarget = "Tarnwick::views::auth";
inline constexpr std::string_view kVersionText = "Tarnwick v1.0.40";

// What the frame knows for the screen drawn, gathered before drawing.
struct AuthView {
    ScreenFacts facts;
    ConnectView connect;                 // ConnectDrive's authorization URL, read once
    bool factory_reset_running = false;  // no "Exit Now" while a factory reset runs
};

// What the user asked for on the screen drawn in this frame; the other screens' parts stay empty.
struct AuthAction {
    UnlockAction unlock;  // the vault unlock or the token-cache unlock form
    CreateAction create;
    ConnectAction connect;
    bool exit_now = false;  // the closing busy screen's "Exit Now"
    bool retry = false;     // the error screen's "Retry Connection" or "Try Again"
};

// Draws the screen of `current` (one of UnlockTokenCache to Error) inside the central panel.
[[nodiscard]] AuthAction draw_auth_screen(const AuthView& view, const state::AppState& current, PreUnlockState& st);

// True when "Exit Now" was pressed.
[[nodiscard]] bool draw_busy(const state::Busy& busy, bool factory_reset_running);
// The error screen's button: after a failed connection to Google Drive, and after anything else.
inline constexpr std::string_view kRetryConnection = "Retry Connection";
inline constexpr std::string_view kTryAgain = "Try Again";
// True when the button ("Retry Connection" or "Try Again") was pressed.
[[nodiscard]] bool draw_error_screen(const state::Error& error);

// "Portable Mode" or "Local Vault Mode", at the bottom of the panel.
void draw_mode_badge_panel(bool portable);
void draw_mode_badge(bool portable);

}  // namespace tarnwick::views::auth
