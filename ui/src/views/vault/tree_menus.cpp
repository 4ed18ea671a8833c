/*
 * Runs the entry actions and draws the two right-click menus. A menu call returns flags for what
 * was clicked in that frame and does nothing else; an entry action comes back later as a command
 * holding an entry id, which is looked up in the vault and passed to the matching copy or open
 * function. These functions share no state of their own: each outcome worth telling goes into the
 * caller's `copied` slot, where the last writer wins. Passwords take a different clipboard path
 * from user names and URLs.
 */
#include "views/vault/tree_menus.h"

#include <imgui_internal.h>

#include <string_view>

#include "browser.h"
#include "clipboard.h"
#include "gui/registry.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "views/vault/tree.h"

namespace tarnwick::views::vault {
namespace {

namespace model = tarnwick::vault;

// BeginPopupEx takes a ready-made id and adds none of these flags itself, unlike BeginPopup.
// Without them the menu would get a title bar, stop fitting its items and be written to ImGui's
// settings.
constexpr ImGuiWindowFlags kMenuFlags =
    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings;

// "{prefix}\"{title}\"": the copy messages quote the entry's title.
std::string quoted_message(std::string_view prefix, std::string_view title) {
    std::string text;
    // The 2 is for the quotes: "Copied URL for " (15) with the title Mail (4) reserves 21, so the
    // appends need no second allocation.
    text.reserve(prefix.size() + title.size() + 2);
    text.append(prefix).append("\"").append(title).append("\"");
    return text;
}

void copy_to_gui_clipboard(std::string_view text) {
    // ImGui's clipboard takes the edit form of a text (gui/text.h maps it back on its way out).
    const gui::DisplayText shown(text);
    ImGui::SetClipboardText(shown.c_str());
}

}  // namespace

void copy_entry_password(const model::PasswordEntry& entry, const hardening::LockedKey& entry_key,
                         std::optional<state::toast::Note>& copied) {
    // Wiped when it goes out of scope, on every path.
    const std::optional<SecretString> password = entry.decrypt_password(entry_key);
    // Tests for a failed decryption, not for an empty password: an empty text that decrypted still
    // counts as a value and is copied.
    if (!password.has_value()) {
        copied = state::toast::Note{std::string(kUnableToDecryptText)};
        return;
    }
    const auto put = clipboard::copy_text(password->view());
    // Only a successful copy is marked PasswordCopied; both failure messages leave the note's kind
    // at its default.
    if (put.has_value()) {
        copied = state::toast::Note{quoted_message("Copied password for ", entry.title.view()),
                                    state::toast::Kind::PasswordCopied};
    } else {
        copied = state::toast::Note{"Clipboard copy failed: " + std::string(clipboard::user_text(put.error()))};
    }
}

void copy_entry_username(const model::PasswordEntry& entry, std::optional<state::toast::Note>& copied) {
    copy_to_gui_clipboard(entry.username.view());
    copied =
        state::toast::Note{quoted_message("Copied username for ", entry.title.view()), state::toast::Kind::TextCopied};
}

void copy_entry_url(const model::PasswordEntry& entry, std::optional<state::toast::Note>& copied) {
    copy_to_gui_clipboard(entry.url.has_value() ? entry.url->view() : std::string_view());
    copied = state::toast::Note{quoted_message("Copied URL for ", entry.title.view()), state::toast::Kind::TextCopied};
}

void open_entry_url(std::string_view url, std::optional<state::toast::Note>& copied) {
    const auto address = browser::normalize_entry_url(url);
    // What gets opened is the normalized address, not the stored text. On success `copied` is left
    // alone, so an earlier message of the frame survives.
    if (!address.has_value()) {
        copied = state::toast::Note{std::string(kRefusedUrlText)};
        return;
    }
    browser::open_url(*address);
}

void run_entry_command(const EntryCommand& command, const model::Vault& vault, const hardening::LockedKey& master_key,
                       std::optional<state::toast::Note>& copied) {
    // The command carries an id rather than a pointer, so an entry that has since gone from the
    // vault makes the command a silent no-op.
    const model::PasswordEntry* entry = vault.root.find_entry(command.entry_id);
    if (entry == nullptr) return;
    switch (command.kind) {
        case EntryCommand::Kind::CopyPassword:
            // Derived for this copy alone and released with it.
            copy_entry_password(*entry, *vault.entry_key(master_key), copied);
            break;
        case EntryCommand::Kind::CopyUsername:
            copy_entry_username(*entry, copied);
            break;
        case EntryCommand::Kind::CopyUrl:
            copy_entry_url(*entry, copied);
            break;
        case EntryCommand::Kind::OpenUrl:
            open_entry_url(entry->url.has_value() ? entry->url->view() : std::string_view(), copied);
            break;
    }
}

EntryMenuFlags draw_entry_context_menu(ImGuiID popup_id, const model::PasswordEntry& entry, bool read_only) {
    EntryMenuFlags flags;
    // The id must be the one the popup was opened with, as it is not hashed again here. When this
    // returns false EndPopup must not be called, hence the early return with every flag unset.
    if (!ImGui::BeginPopupEx(popup_id, kMenuFlags)) return flags;
    // The menu tests the stored text: a URL of spaces is offered, and refused when chosen.
    if (entry.url.has_value() && !entry.url->empty() && gui::menu_item("Launch URL"))
        flags.command = EntryCommand::Kind::OpenUrl;
    if (gui::menu_item("Copy Username")) flags.command = EntryCommand::Kind::CopyUsername;
    if (gui::menu_item("Copy Password")) flags.command = EntryCommand::Kind::CopyPassword;
    // A read-only vault keeps the launch and copy items, which leave the entry as it is, and loses
    // the three that would change it.
    if (!read_only) {
        if (gui::menu_item("Edit Entry")) flags.edit = true;
        if (gui::menu_item("Move Password")) flags.move = true;
        if (gui::menu_item("Delete Entry")) flags.remove = true;
    }
    ImGui::EndPopup();
    return flags;
}

// Takes no read-only flag, so holding the menu back for a read-only vault is up to the caller.
FolderMenuFlags folder_context_menu(ImGuiID popup_id, const model::Folder& folder) {
    FolderMenuFlags flags;
    if (!ImGui::BeginPopupEx(popup_id, kMenuFlags)) return flags;
    if (gui::menu_item("New Folder")) flags.new_folder = true;
    if (gui::menu_item("Add Password")) flags.add_password = true;
    if (gui::menu_item("Rename Folder")) flags.rename = true;
    if (gui::menu_item("Move Folder")) flags.move = true;
    // A folder with anything in it cannot be deleted from the tree at all.
    if (folder.subfolders.empty() && folder.entries.empty() && gui::menu_item("Delete Folder")) flags.remove = true;
    ImGui::EndPopup();
    return flags;
}

}  // namespace tarnwick::views::vault
