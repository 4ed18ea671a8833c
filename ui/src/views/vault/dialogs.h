// The folder and entry dialogs of the vault screen: New Folder, Rename Folder, the two delete
// confirmations and the two destination pickers. Each applies its one tree operation to the live
// vault in its apply step, after drawing, reports a failure as a toast (the deletes stay silent) and
// closes. The window around them (title, placement, Escape) is dialog_window's; nothing here opens
// a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"
#include "state/state.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kNameLabel = "Name: ";
inline constexpr std::string_view kNewNameLabel = "New Name: ";
// The label of the name dialogs' input and, as "dialog_focus_input", one of the sensitive ids
// whose editing state the frame forgets at each change of dialog.
inline constexpr std::string_view kNameFieldLabel = "##dialog_focus_input";
inline constexpr std::string_view kCreate = "Create";
inline constexpr std::string_view kSave = "Save";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kDelete = "Delete";
inline constexpr std::string_view kDeleteFolderQuestion = "Are you sure you want to delete this folder?";
inline constexpr std::string_view kDeleteEntryQuestion = "Are you sure you want to delete this password entry?";
inline constexpr std::string_view kSelectDestination = "Select a destination folder:";
inline constexpr std::string_view kRootLabel = "Root";
inline constexpr std::string_view kMoveHere = "\xE2\x9E\xA1\xEF\xB8\x8F";  // U+27A1 U+FE0F, the arrow emoji
// The destination list grows with its rows up to this height, then scrolls.
inline constexpr float kDestinationListMaxHeight = 300.0F;

// What a tree dialog's apply step changes: the live vault, the open dialog and the session's toast.
struct TreeDialogTarget {
    ::tarnwick::vault::Vault& vault;
    VaultModal& modal;
    std::optional<state::Toast>& toast;
};

// --- New Folder, Rename Folder -------------------------------------------------------------------

// The name dialogs edit the session's single-line buffer; the field takes the keyboard focus while
// `focus_frames` (the App's dialog focus counter) is below 5, counting it up.
struct NameDialogState {
    SecretString& name;
    std::uint8_t& focus_frames;
};
struct NameDialogAction {
    bool submit = false;  // "Create"/"Save", or Enter as the field gives up focus, with a name typed
    bool cancel = false;
};
// "Name: ", the field, "Create" and "Cancel".
[[nodiscard]] NameDialogAction draw_new_folder(NameDialogState st);
// "New Name: ", the field, "Save" and "Cancel".
[[nodiscard]] NameDialogAction draw_rename_folder(NameDialogState st);
// A submit runs the operation on the name as typed, a failure becomes the toast, and the dialog
// closes either way; Cancel only closes.
void apply_new_folder(TreeDialogTarget target, std::string_view parent_id, const SecretString& name,
                      const NameDialogAction& action);
void apply_rename_folder(TreeDialogTarget target, std::string_view folder_id, const SecretString& name,
                         const NameDialogAction& action);

// --- Delete confirmations ------------------------------------------------------------------------

enum class DeleteChoice : std::uint8_t { None, Delete, Cancel };
// The question and the centred "Delete" and "Cancel".
[[nodiscard]] DeleteChoice draw_confirm_delete_folder();
[[nodiscard]] DeleteChoice draw_confirm_delete_entry();
// "Delete" removes the folder (a refusal is dropped without a word); both buttons close.
void apply_delete_folder(::tarnwick::vault::Vault& vault, std::string_view folder_id, DeleteChoice choice,
                         VaultModal& modal);
// "Delete" removes the entry and ends any reveal; when the entry was the selection, the selection
// goes too. Both buttons close.
void apply_delete_entry(::tarnwick::vault::Vault& vault, std::string_view entry_id, DeleteChoice choice,
                        VaultModal& modal, EntrySlots slots);

// --- Select Destination --------------------------------------------------------------------------

struct DestinationView {
    const ::tarnwick::vault::Folder& tree;
    std::string_view moved_id;
    std::size_t moved_height = 0;  // the moved folder's height; 0 for an entry
};
struct MoveAction {
    std::optional<std::string> target;  // the folder whose row was clicked
    bool cancel = false;
};
// The label, the scrolling rows over the tree and "Cancel". The rows only name the target: the
// move runs in the apply step, so the tree never changes under the loop that walks it.
[[nodiscard]] MoveAction draw_move_folder(const DestinationView& view);
[[nodiscard]] MoveAction draw_move_entry(const DestinationView& view);
// A chosen row moves the item there (a refusal becomes the toast) and closes; Cancel closes.
void apply_move_folder(TreeDialogTarget target, std::string_view folder_id, const MoveAction& action);
void apply_move_entry(TreeDialogTarget target, std::string_view entry_id, const MoveAction& action);

// The rows of `folder` at `depth` and below, leaving out the moved folder with its subtree and every
// folder the moved one (of height `moved_height`) would push past the nesting limit; `tree` is the
// whole tree, for the subtree test. The id of the row whose button was clicked, if any.
std::optional<std::string> folder_destination_rows(const ::tarnwick::vault::Folder& tree,
                                                   const ::tarnwick::vault::Folder& folder, std::size_t depth,
                                                   std::string_view moved_id, std::size_t moved_height);
// Every folder of the tree, the entry's own folder included.
std::optional<std::string> entry_destination_rows(const ::tarnwick::vault::Folder& folder);
// The "➡️" button of the row of `target_id`; true when clicked.
bool move_here_button(std::string_view target_id);

}  // namespace tarnwick::views::vault
