// The right-hand panel of the vault screen: the entry form while a NewEntry or EditEntry dialog is
// open (applying its submit to the vault), else the details of the selected entry with its copy,
// peek, launch, edit, move and delete actions, else a placeholder. It keeps no state of its own;
// a password is decrypted only for the frame that shows or copies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hardening.h"
#include "secret.h"
#include "toast.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault_modal.h"

namespace tarnwick::app {
class App;
}
namespace tarnwick::state {
class VaultSession;
}

namespace tarnwick::views::vault {

// What the inspector reads and writes in one frame; nothing is kept after the call.
struct InspectorInputs {
    VaultModal& modal;                // read; the entry form closes it (None) on cancel and on a successful submit
    tarnwick::vault::Vault& vault;    // the entry form's submit adds or updates an entry
    const hardening::SharedKey& key;  // the master key
    const SecretString& search_text;
    std::optional<SecretString>& selected_entry_id;
    std::optional<RevealedPassword>& revealed_password;
    bool read_only = false;
    float width = 280;        // W: the central panel's available width minus 8, at least 280
    ModalRequests& requests;  // requested_modal, delete_entry_id and copied
    EntryFormBuffers& form;
    std::uint8_t& focus_frames;  // the App's dialog focus counter
    PasswordGeneratorState& generator;
};

// The inputs from the App and the unlocked session.
InspectorInputs inspector_inputs(app::App& app, state::VaultSession& session, float width, ModalRequests& requests);

// Drawn once a frame in the central panel's scroll area, inside an ImGui::BeginDisabled scope
// while the vault screen disables the panel (it then draws but does not react). The details of an
// entry live under ImGui::PushID(entry id); the entry form's fields under no pushed id.
void draw_inspector_panel(const InspectorInputs& in);

// "Root" for the root's id (or "root"); else the folder names from the root's child down to the
// folder, joined by " / "; none when no folder has the id.
std::optional<std::string> folder_path_by_id(const tarnwick::vault::Folder& root, std::string_view folder_id);
// "Root" for an entry of the root itself; else the path of the folder holding it; none when absent.
std::optional<std::string> entry_folder_path(const tarnwick::vault::Folder& root, std::string_view entry_id);

}  // namespace tarnwick::views::vault
