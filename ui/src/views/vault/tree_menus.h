// The folder tree's two right-click menus, as the tree's rows attach them. A menu never changes
// the vault: it runs an entry action or raises a flag that its row turns into a request.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

#include "hardening.h"
#include "toast.h"
#include "vault.h"
#include "views/vault_modal.h"

namespace tarnwick::views::vault {

// The entry key, derived from the master key the first time a row needs it in a frame and released
// with this object, so frames that copy nothing derive nothing.
class EntryKeyOnDemand {
  public:
    EntryKeyOnDemand(const tarnwick::vault::Vault& vault, const hardening::LockedKey& master_key)
        : vault_(vault), master_key_(master_key) {}
    const hardening::LockedKey& get() {
        if (!key_) key_ = vault_.entry_key(master_key_);
        return *key_;
    }

  private:
    const tarnwick::vault::Vault& vault_;
    const hardening::LockedKey& master_key_;
    hardening::SharedKey key_;
};

struct EntryMenuFlags {
    bool edit = false;
    bool remove = false;
};

struct FolderMenuFlags {
    bool new_folder = false;
    bool add_password = false;
    bool rename = false;
    bool remove = false;
};

// Draws the entry menu while the popup `popup_id` is open. Move Password writes its request into
// `requested_modal` itself; Edit Entry and Delete Entry raise the flags.
EntryMenuFlags draw_entry_context_menu(ImGuiID popup_id, const tarnwick::vault::PasswordEntry& entry,
                                       EntryKeyOnDemand& entry_key, bool read_only, std::optional<toast::Note>& copied,
                                       std::optional<VaultModal>& requested_modal);

// Draws the folder menu while the popup `popup_id` is open. Move Folder writes its request into
// `requested_modal` itself; the other items raise the flags.
FolderMenuFlags folder_context_menu(ImGuiID popup_id, const tarnwick::vault::Folder& folder,
                                    std::optional<VaultModal>& requested_modal);

}  // namespace tarnwick::views::vault
