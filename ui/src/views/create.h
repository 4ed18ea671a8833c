// The create-vault screen: a new Master Passphrase typed twice, its strength, and the vault
// created and opened on the GUI thread in the frame that submits.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "state.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

struct Strength {
    std::string_view label;
    float fill;
    ImVec4 colour;
};
Strength strength_display(std::uint8_t score);

std::optional<state::AppState> show_create_vault(app::App& app, state::CreateVault& screen);

}  // namespace tarnwick::views::auth
