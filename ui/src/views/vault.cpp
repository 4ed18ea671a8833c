#include "views/vault.h"

#include <imgui.h>

#include "app.h"
#include "gui/widgets.h"

namespace tarnwick::views::vault {

std::optional<state::AppState> draw_vault_screen(app::App& /*app*/, state::Unlocked& /*unlocked*/,
                                                 bool /*save_running*/) {
    // The vault screen proper comes with its own module; until then the unlocked state offers
    // only the way out.
    if (gui::button("Lock Vault")) return state::AppState(state::Starting{});
    return std::nullopt;
}

}  // namespace tarnwick::views::vault
