// The folder tree's two right-click menus, as the tree's rows attach them. A menu changes nothing:
// it raises a flag that its row turns into an entry action or a request.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

#include "vault.h"
#include "views/vault/panels.h"

namespace tarnwick::views::vault {

struct EntryMenuFlags {
    std::optional<EntryCommand::Kind> command;  // Launch URL, Copy Username, Copy Password
    bool edit = false;
    bool move = false;
    bool remove = false;
};

struct FolderMenuFlags {
    bool new_folder = false;
    bool add_password = false;
    bool rename = false;
    bool move = false;
    bool remove = false;
};

// Draws the entry menu while the popup `popup_id` is open.
[[nodiscard]] EntryMenuFlags draw_entry_context_menu(ImGuiID popup_id, const tarnwick::vault::PasswordEntry& entry,
                                                     bool read_only);

// Draws the folder menu while the popup `popup_id` is open.
[[nodiscard]] FolderMenuFlags folder_context_menu(ImGuiID popup_id, const tarnwick::vault::Folder& folder);

}  // namespace tarnwick::views::vault
