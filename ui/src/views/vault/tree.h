// The folder tree on the left of the vault screen: the sorted folder tree, or the flat list of
// the entries a search matches, with selection, double-click copy and the two context menus; and
// the entry actions the tree shares with the inspector (copy password, copy user name or URL,
// open the URL). It changes nothing while it draws: what the user asked for, and which folders
// want their children sorted, come back as a TreeAction that the frame applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "secret.h"
#include "state/toast.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault/panels.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kNoMatchesText = "No matching entries found.";
inline constexpr std::string_view kUnableToDecryptText = "Unable to decrypt";
inline constexpr std::string_view kRefusedUrlText = "Refused to open a non-http(s) URL";

// What the panel reads in one frame; nothing is kept after the call.
struct TreeView {
    const tarnwick::vault::Vault& vault;
    const SecretString& search_text;
    const std::optional<SecretString>& selected_entry_id;
    float row_width = 110;               // W: the panel's available width minus 6, at least 110
    std::optional<bool> tree_expansion;  // Expand All (true) / Collapse All (false), this frame only
    bool read_only = false;
    bool disabled = false;  // rows drawn, but they do not react
    bool use_cache = true;  // false: drawing walks the vault afresh and neither reads nor refreshes the cache
};

// What the user asked of the panel in one frame, in the order it is applied. Within a frame a
// later request of the same slot replaces an earlier one.
struct TreeAction {
    // Drawn folders whose children are out of order: they were drawn in sorted order and are sorted
    // in the vault when the action is applied.
    std::vector<std::string> sort_folders;
    std::optional<std::string> select;   // a click or double-click on an entry that is not the selection
    bool end_reveal = false;             // a search hides the selection
    std::vector<EntryCommand> commands;  // a double-click's copy, the entry menu's actions
    std::optional<VaultModal> requested_modal;
    std::optional<std::string> delete_folder_id;
    std::optional<std::string> delete_entry_id;
};

// Draws the panel body into the current window (the frame's scroll area). The state is the
// session's cache, read and refreshed here.
[[nodiscard]] TreeAction draw_tree_panel(const TreeView& view, TreeCache& cache);

// True when the lower-cased query is part of the lower-cased title, user name, URL or notes, tested
// in that order. The query is lower-cased here.
bool entry_matches_query(const tarnwick::vault::PasswordEntry& entry, std::string_view query);

// Appends the folder's matching entries in order, then those of each subfolder, depth first.
void collect_search_matches(const tarnwick::vault::Folder& folder, std::string_view query,
                            std::vector<const tarnwick::vault::PasswordEntry*>& out);

// The entry actions. Each reports through `copied`, the toast the frame shows; a later
// message of the same frame replaces an earlier one.
//
// The password goes to the clearing clipboard; a password that does not decrypt is not copied at
// all and reports "Unable to decrypt" (copying an empty text under a success message would leave
// the user pasting nothing).
void copy_entry_password(const tarnwick::vault::PasswordEntry& entry, const hardening::LockedKey& entry_key,
                         std::optional<state::toast::Note>& copied);
// The user name, or the URL, goes to ImGui's clipboard, which neither clears nor hides it.
void copy_entry_username(const tarnwick::vault::PasswordEntry& entry, std::optional<state::toast::Note>& copied);
void copy_entry_url(const tarnwick::vault::PasswordEntry& entry, std::optional<state::toast::Note>& copied);
// Opens an http(s) address in the browser; anything else is refused without showing the text.
void open_entry_url(std::string_view url, std::optional<state::toast::Note>& copied);

}  // namespace tarnwick::views::vault
