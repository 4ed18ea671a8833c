// The folder and entry dialogs of the vault screen: New Folder, Rename Folder, the two delete
// confirmations and the two destination pickers. Each applies its one tree operation to the live
// vault itself, reports a failure as a toast (the deletes stay silent) and closes. The window
// around them (title, placement, Escape) is dialog_window's; nothing here opens a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"
#include "state.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault_modal.h"

namespace tarnwick::app {
class App;
}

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

// The arms the dialog window runs; each takes the dialog's id as a copy, since it may close the
// dialog (and so release the payload) while it draws.
void new_folder_dialog(ModalContext& ctx, std::string_view parent_id);
void rename_folder_dialog(ModalContext& ctx, std::string_view folder_id);
void confirm_delete_folder_dialog(ModalContext& ctx, std::string_view folder_id);
void confirm_delete_entry_dialog(ModalContext& ctx, std::string_view entry_id);
void move_folder_dialog(ModalContext& ctx, std::string_view folder_id);
void move_entry_dialog(ModalContext& ctx, std::string_view entry_id);

// The parts of those arms.

// "Name: " (New Folder) or "New Name: " (Rename Folder) and the field on `name`, which takes the
// keyboard focus while `focus_frames` is below 5 (counting it up). True when Enter left the field.
bool new_folder_name_field(SecretString& name, std::uint8_t& focus_frames);
bool rename_folder_field(SecretString& name, std::uint8_t& focus_frames);
// "Create"/"Save" and "Cancel". A submit (the first button, or `entered`) with an empty name does
// nothing; otherwise the operation runs on the name as typed, a failure becomes the toast, and the
// dialog closes either way.
void new_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view parent_id, const SecretString& name,
                        bool entered, VaultModal& modal, std::optional<state::Toast>& toast);
void rename_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view folder_id, const SecretString& name,
                           bool entered, VaultModal& modal, std::optional<state::Toast>& toast);

void confirm_delete_folder_body();
// "Delete" removes the folder (a refusal is dropped without a word); both buttons close.
void confirm_delete_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view folder_id, VaultModal& modal);
void confirm_delete_entry_body();
// "Delete" removes the entry and ends any reveal; when the entry was the selection, the selection
// goes too. Both buttons close.
void confirm_delete_entry_buttons(::tarnwick::vault::Vault& vault, std::string_view entry_id, VaultModal& modal,
                                  app::App& app);

// The label, the scrolling rows over the tree and "Cancel"; a chosen row moves the folder there
// (a refusal becomes the toast) and closes.
void move_folder_list(::tarnwick::vault::Vault& vault, std::string_view folder_id, VaultModal& modal,
                      std::optional<state::Toast>& toast);
// The rows of `folder` at `depth` and below, leaving out the moved folder with its subtree and every
// folder the moved one (of height `moved_height`) would push past the nesting limit; `tree` is the
// whole tree, for the subtree test. The id of the row whose button was clicked, if any.
std::optional<std::string> folder_destination_rows(const ::tarnwick::vault::Folder& tree,
                                                   const ::tarnwick::vault::Folder& folder, std::size_t depth,
                                                   std::string_view moved_id, std::size_t moved_height);
// The "➡️" button of the row of `target_id`; true when clicked.
bool move_folder_here_button(std::string_view target_id);

void move_entry_list(::tarnwick::vault::Vault& vault, std::string_view entry_id, VaultModal& modal,
                     std::optional<state::Toast>& toast);
// Every folder of the tree, the entry's own folder included.
std::optional<std::string> entry_destination_rows(const ::tarnwick::vault::Folder& folder);
bool move_entry_here_button(std::string_view target_id);

}  // namespace tarnwick::views::vault
