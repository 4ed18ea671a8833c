// The vault screen's dialog window: the title, frame and placement of the one open dialog, the
// Escape rule, and the dispatch of the window's contents to the dialog that draws them. It opens
// no window for the entry form or the settings modal, and it changes only what the dialog it runs
// may change through the ModalContext.
#pragma once

#include <string_view>

#include "views/vault/modal.h"
#include "views/vault_modal.h"

namespace tarnwick::views::vault {

// The window's title, which is also its identity to ImGui, so dialogs that share a title share
// the window's stored state. Empty for the dialogs that have no window (None, NewEntry, EditEntry,
// Settings).
std::string_view dialog_title(const VaultModal& modal);
// False only for the two cloud decisions, which end through their own buttons.
bool escape_closes(const VaultModal& modal);
// FactoryReset, RollbackWarning, ChangePassphrase and RemoteRekeyed sit in the dialog frame (wider
// margins, rounded, outlined, opaque); the others in ImGui's standard window frame.
bool uses_dialog_frame(const VaultModal& modal);

// The frame's dialog step: for any open dialog with a title, a window centred on the screen that
// cannot be moved, collapsed, resized or closed by a title-bar button, sized to its contents, with
// draw_modal_contents inside. Called with the screen-state lock held; takes no lock itself.
void show_dialog_window(ModalContext& ctx);

// The contents of the open dialog's window: Escape closes a dialog that allows it (the rest of
// that frame then draws nothing), otherwise the dialog's arm runs on a copy of its payload.
void draw_modal_contents(ModalContext& ctx);

}  // namespace tarnwick::views::vault
