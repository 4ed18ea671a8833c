/*
 * Consumes both panels' reported actions by move, the tree's first, so the inspector's changes
 * land on the tree's result.
 */
#include "views/vault/panels.h"

#include "views/vault/inspector.h"
#include "views/vault/tree.h"

namespace tarnwick::views::vault {

void apply_panel_actions(TreeAction tree, InspectorAction inspector, PanelTarget& target) {
    apply_tree_action(std::move(tree), target);
    apply_inspector_action(std::move(inspector), target);
}

}  // namespace tarnwick::views::vault
