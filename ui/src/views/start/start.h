// The welcome screen with its two ways to begin: it returns the button pressed, which the App
// applies (app/auth_steps.h); the start decision before it is the App's (app/start_steps.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/state.h"

namespace tarnwick::views::start {

inline constexpr std::string_view kVersionLabel = "v1.0.40";

struct WelcomeView {
    bool portable_allowed = false;  // "Use Portable Mode" in place of "Use Local Vault"
};

struct WelcomeAction {
    enum class Choice { None, SyncWithDrive, PortableMode, LocalVault };
    Choice choice = Choice::None;
};

[[nodiscard]] WelcomeAction draw_welcome(const WelcomeView& view);

// What a choice leads to: the next screen and, for Google Drive, the slot of the connect worker
// to start once the frame has released the screen state (the worker's own result, or the error
// screen of a thread that could not start, needs it).
struct WelcomeOutcome {
    std::optional<state::AppState> next;
    state::SharedAuthUrlSlot connect_slot;
};

}  // namespace tarnwick::views::start
