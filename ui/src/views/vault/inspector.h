// The right-hand panel of the vault screen: the entry form while a NewEntry or EditEntry dialog is
// open, else the details of the selected entry with its copy, peek, launch, edit, move and delete
// actions, else a placeholder. It changes nothing while it draws: the form's submit, the reveal and
// the buttons come back as an InspectorAction that the frame applies. It keeps no state of its own;
// a password is decrypted only for the frame that shows or copies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "secret.h"
#include "state/toast.h"
#include "vault.h"
#include "views/vault/entry_form.h"
#include "views/vault/panels.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

// What the inspector reads in one frame; nothing is kept after the call.
struct InspectorView {
    const VaultModal& modal;  // NewEntry and EditEntry show the entry form
    const tarnwick::vault::Vault& vault;
    const hardening::SharedKey& key;  // the master key: a revealed password is decrypted with it
    const SecretString& search_text;
    const std::optional<SecretString>& selected_entry_id;
    const std::optional<RevealedPassword>& revealed_password;
    bool read_only = false;
    float width = 280;  // W: the central panel's available width minus 8
};

// What the user asked of the inspector in one frame, in the order it is applied.
struct InspectorAction {
    // The reveal ends: Hide, time up, the details of another entry or the placeholder drawn.
    bool end_reveal = false;
    std::optional<std::string> peek;            // Peek on the entry with the id
    std::vector<EntryCommand> commands;         // the copy and launch buttons
    std::optional<VaultModal> requested_modal;  // Edit, Move
    std::optional<std::string> delete_entry_id;
    FormResult form = FormResult::Nothing;  // the entry form's submit or cancel
};

// Drawn once a frame in the central panel's scroll area, inside an ImGui::BeginDisabled scope
// while the vault screen disables the panel (it then draws but does not react). The details of an
// entry live under ImGui::PushID(entry id); the entry form's fields under no pushed id. The state
// is the entry form's: it edits the session's form buffers while the form is open.
[[nodiscard]] InspectorAction draw_inspector_panel(const InspectorView& view, EntryFormState form);

// "Root" for the root's id (or "root"); else the folder names from the root's child down to the
// folder, joined by " / "; none when no folder has the id.
std::optional<std::string> folder_path_by_id(const tarnwick::vault::Folder& root, std::string_view folder_id);
// "Root" for an entry of the root itself; else the path of the folder holding it; none when absent.
std::optional<std::string> entry_folder_path(const tarnwick::vault::Folder& root, std::string_view entry_id);

}  // namespace tarnwick::views::vault
