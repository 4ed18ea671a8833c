#include "views/vault/panels.h"

namespace tarnwick::views::vault {

void draw_tree(app::App& /*app*/, state::VaultSession& /*session*/, ModalRequests& /*requests*/, float /*width*/) {}
void draw_inspector(app::App& /*app*/, state::VaultSession& /*session*/, ModalRequests& /*requests*/,
                    float /*width*/) {}
void draw_dialog(ModalContext& /*ctx*/) {}

}  // namespace tarnwick::views::vault
