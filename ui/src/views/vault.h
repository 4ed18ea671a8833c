// The unlocked vault screen: the header, the folder tree on the left, the entry inspector on the
// right, the toast, the "Unsaved Changes" prompt and the dialog window. It applies what its parts
// asked for in the frame after they are drawn, and returns the next screen when it ends the
// session (Starting to lock, Busy to close).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "state.h"
#include "views/vault_modal.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::vault {

// The caller holds the screen-state mutex; `unlocked` is the current state.
std::optional<state::AppState> draw_vault_screen(app::App& app, state::Unlocked& unlocked, bool save_running);

// (variant index, id or path text) of a dialog: only to notice that the dialog changed.
std::pair<std::uint64_t, std::optional<std::string>> modal_key(const VaultModal& m);

// Removes ImGui's stored editing state (text, cursor, undo) of the 12 sensitive text fields.
void forget_sensitive_field_states();

// The vault screen's toast lifetime: 1.5 s below 31 bytes, else 4.5 s.
std::chrono::steady_clock::duration session_toast_lifetime(std::string_view text);

}  // namespace tarnwick::views::vault
