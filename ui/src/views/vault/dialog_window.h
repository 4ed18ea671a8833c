// The vault screen's dialog window: the title, frame and placement of the one open dialog, the
// Escape rule, and the dispatch of the window's contents to the dialog that draws them. Drawing
// returns what the dialog asked, tagged by its dialog; apply_vault_dialog_action applies it after
// the window has ended. It opens no window for the entry form or the settings modal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gui/markdown.h"
#include "views/vault/change_passphrase.h"
#include "views/vault/cloud_decisions.h"
#include "views/vault/dialogs.h"
#include "views/vault/factory_reset.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/import_dialogs.h"
#include "views/vault/modal.h"
#include "views/vault/state_names.h"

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

// What drawing the open dialog reads besides its own state.
struct DialogView {
    const ::tarnwick::vault::Vault& vault;  // the destination lists of the move dialogs
    bool busy = false;                      // a save or a sync pass runs
    bool caps_lock_on = false;              // as the frame's input scan guessed it
    bool read_only = false;
    bool drive_connected = false;
    bool offline_with_token_cache = false;  // no live client, a token cache on disk
    std::optional<std::string_view> passphrase_change_block;
    const gui::markdown::Document* user_guide = nullptr;  // parsed before drawing, while the User Guide is open
};

// What drawing may change: the open dialog's own record, the single-line and password buffers the
// folder and import dialogs type into, the dialogs' focus counter (the first field takes the focus
// while it is below kFocusFrames) and the shared passphrase visibility flag.
struct DialogState {
    VaultModal& modal;
    EntryFormBuffers& form;
    std::uint8_t& focus_frames;
};

// What the open dialog asked in one frame. The dialogs that carry an id or a path carry a copy:
// applying may close the dialog, which releases its record.
namespace asked {
struct Close {};  // Escape, where the dialog allows it
struct NewFolder {
    std::string parent_id;
    NameDialogAction action;
};
struct RenameFolder {
    std::string folder_id;
    NameDialogAction action;
};
struct DeleteFolder {
    std::string folder_id;
    DeleteChoice choice = DeleteChoice::None;
};
struct DeleteEntry {
    std::string entry_id;
    DeleteChoice choice = DeleteChoice::None;
};
struct MoveFolder {
    std::string folder_id;
    MoveAction action;
};
struct MoveEntry {
    std::string entry_id;
    MoveAction action;
};
struct Help {
    HelpAction action;
};
struct ImportCsvFolderName {
    std::filesystem::path path;
    ImportPromptAction action;
};
struct ImportPasswordSafePassword {
    std::filesystem::path path;
    ImportPromptAction action;
};
struct Importing {
    ImportingAction action;
};
struct FactoryReset {
    FactoryResetButtonFlags flags;
};
struct Rollback {
    RollbackChoice choice = RollbackChoice::None;
};
struct ChangePassphrase {
    ChangePassphraseAction action;
};
struct RemoteRekeyed {
    RekeyedAction action;
};
}  // namespace asked

// Nothing drawn (no dialog, or one without a window) or what the drawn dialog asked. A dialog that
// waits for a job asks every frame, so that applying polls it.
using VaultDialogAction =
    std::variant<std::monostate, asked::Close, asked::NewFolder, asked::RenameFolder, asked::DeleteFolder,
                 asked::DeleteEntry, asked::MoveFolder, asked::MoveEntry, asked::Help, asked::ImportCsvFolderName,
                 asked::ImportPasswordSafePassword, asked::Importing, asked::FactoryReset, asked::Rollback,
                 asked::ChangePassphrase, asked::RemoteRekeyed>;

// The frame's dialog step: for any open dialog with a title, a window centred on the screen that
// cannot be moved, collapsed, resized or closed by a title-bar button, sized to its contents, with
// draw_modal_contents inside. Called with the screen-state lock held; takes no lock itself.
[[nodiscard]] VaultDialogAction show_dialog_window(const DialogView& view, DialogState& st);

// The contents of the open dialog's window: Escape closes a dialog that allows it, otherwise the
// dialog draws and says what it asked.
[[nodiscard]] VaultDialogAction draw_modal_contents(const DialogView& view, DialogState& st);

// After the window: the dialog's action on the session (and, through the context, the next screen
// and what the App is asked). An action whose dialog is no longer open does nothing.
void apply_vault_dialog_action(ModalContext& ctx, VaultDialogAction action);

}  // namespace tarnwick::views::vault
