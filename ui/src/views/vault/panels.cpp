#include "views/vault/panels.h"

#include "app.h"
#include "views/vault/dialog_window.h"
#include "views/vault/inspector.h"
#include "views/vault/tree.h"

namespace tarnwick::views::vault {

void draw_tree(app::App& app, state::VaultSession& session, ModalRequests& requests, float width) {
    const TreePanelInputs in{
        session.vault,      *session.key, app.search_text,    app.selected_entry_id, app.revealed_password,
        requests,           width,        app.tree_expansion, session.read_only,     false,
        &session.tree_cache};
    draw_tree_panel(in);
}
void draw_inspector(app::App& app, state::VaultSession& session, ModalRequests& requests, float width) {
    draw_inspector_panel(inspector_inputs(app, session, width, requests));
}
void draw_dialog(ModalContext& ctx) { show_dialog_window(ctx); }

}  // namespace tarnwick::views::vault
