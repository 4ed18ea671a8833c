#include "views/vault/panels.h"

#include "views/vault/dialog_window.h"

namespace tarnwick::views::vault {

void draw_tree(app::App& /*app*/, state::VaultSession& /*session*/, ModalRequests& /*requests*/, float /*width*/) {}
void draw_inspector(app::App& /*app*/, state::VaultSession& /*session*/, ModalRequests& /*requests*/,
                    float /*width*/) {}
void draw_dialog(ModalContext& ctx) { show_dialog_window(ctx); }

}  // namespace tarnwick::views::vault
