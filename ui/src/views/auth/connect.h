// The Google authorization screen: it waits with the user while the connect worker signs in,
// offers the authorization URL once the worker has published it, and abandons the sign-in on
// "Cancel". It never finishes the sign-in itself: the worker replaces the screen when it ends.
#pragma once

#include <optional>
#include <string>

#include "state/facts.h"
#include "state/state.h"

namespace tarnwick::views::auth {

inline constexpr std::string_view kConnectingText = "Connecting to Google Drive...";
inline constexpr std::string_view kCopyAuthUrl = "Or copy authorization URL to clipboard";
inline constexpr std::string_view kAuthUrlCopiedToast = "Authorization URL copied to clipboard.";

struct ConnectView {
    std::optional<std::string> auth_url;  // a copy of the slot, taken before drawing
};

struct ConnectAction {
    bool open_browser = false;
    bool copy_url = false;
    bool cancel = false;
};

[[nodiscard]] ConnectAction draw_connect_drive(const ConnectView& view);

// The view of a ConnectDrive screen: its slot read once, before drawing.
ConnectView connect_view(const state::ConnectDrive& screen);

}  // namespace tarnwick::views::auth
