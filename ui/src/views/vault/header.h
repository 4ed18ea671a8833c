// The top strip of the vault screen: the menu bar, the search box and the one status line that
// says whether the vault can be saved and how cloud sync stands. It keeps no state of its own.
#pragma once

#include <optional>

#include "facts.h"
#include "state.h"
#include "views/vault/modal.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::vault {

struct HeaderContext {
    app::App& app;
    state::VaultSession& session;
    ModalRequests& requests;
    std::optional<state::AppState>& next_state;
    const facts::FrameFacts& facts;
    bool busy = false;
    bool decision_pending = false;
};

void draw_header(HeaderContext& ctx);

}  // namespace tarnwick::views::vault
