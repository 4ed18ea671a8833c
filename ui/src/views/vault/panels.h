// What the vault screen's two panels share: the entry actions both offer, named by the entry's id,
// and what applying their actions changes. The panels only draw and report; the frame applies
// their actions in one step after both are drawn, so no panel changes the vault or the App while
// it draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hardening.h"
#include "secret.h"
#include "state/toast.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault/state_names.h"

struct ImGuiWindow;

namespace tarnwick::views::vault {

struct TreeAction;
struct InspectorAction;

// One of the entry actions the tree shares with the inspector, on the entry with the id.
struct EntryCommand {
    enum class Kind : std::uint8_t { CopyPassword, CopyUsername, CopyUrl, OpenUrl };
    Kind kind = Kind::CopyPassword;
    std::string entry_id;
};

// What applying the panels' actions changes.
struct PanelTarget {
    ::tarnwick::vault::Vault& vault;  // sorted, and added to or updated by the entry form's submit
    const hardening::SharedKey& key;  // the master key: copies and submits derive the entry key from it
    VaultModal& modal;                // the entry form closes it (None) on cancel and on a successful submit
    const EntryFormBuffers& form;     // what a submit stores
    std::optional<SecretString>& selected_entry_id;
    std::optional<RevealedPassword>& revealed_password;
    TreeCache& tree_cache;    // learns which folders are in order
    ModalRequests& requests;  // requested_modal, delete_folder_id, delete_entry_id and copied
    // The inspector's scroll area, sent back to its top after a submit (the form scrolled it to
    // reach its buttons); none to leave every scroll alone.
    ImGuiWindow* inspector_window = nullptr;
};

// Runs the entry action on the entry with the id, when the vault still holds it; its message goes
// to `copied`. The entry key is derived from the master key only for a password.
void run_entry_command(const EntryCommand& command, const ::tarnwick::vault::Vault& vault,
                       const hardening::LockedKey& master_key, std::optional<state::toast::Note>& copied);

// The tree's action, then the inspector's: a later message or dialog request of the frame replaces
// an earlier one.
void apply_tree_action(TreeAction action, PanelTarget& target);
void apply_inspector_action(InspectorAction action, PanelTarget& target);
void apply_panel_actions(TreeAction tree, InspectorAction inspector, PanelTarget& target);

}  // namespace tarnwick::views::vault
