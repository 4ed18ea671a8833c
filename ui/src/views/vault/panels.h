// The frame's calls into the panels and the dialog window, in one place so that each panel's own
// inputs stay its module's business.
#pragma once

#include "state.h"
#include "views/vault/modal.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::vault {

void draw_tree(app::App& app, state::VaultSession& session, ModalRequests& requests, float width);
void draw_inspector(app::App& app, state::VaultSession& session, ModalRequests& requests, float width);
void draw_dialog(ModalContext& ctx);

}  // namespace tarnwick::views::vault
