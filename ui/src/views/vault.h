// The unlocked vault screen: the header, the folder tree on the left, the entry inspector on the
// right, the toast, the "Unsaved Changes" prompt and the dialog window, drawn over a view the
// App's step gathers (app/vault_steps.h) into what the user asked for, which that step applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/markdown.h"
#include "secret.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"
#include "views/vault/dialog_window.h"
#include "views/vault/header.h"
#include "views/vault/inspector.h"
#include "views/vault/modal.h"
#include "views/vault/settings.h"
#include "views/vault/state_names.h"
#include "views/vault/tree.h"
#include "views/vault/unsaved_prompt.h"

struct ImGuiWindow;

namespace tarnwick::views::vault {

// What the frame knows when it draws the screen, gathered after the prepare step and before
// drawing; the references point into the session and the App, which nothing changes until the
// apply step.
struct VaultScreenView {
    const state::VaultSession& session;  // the vault, the key, the open dialog, read-only
    const state::facts::FrameFacts& facts;
    const std::optional<SecretString>& selected_entry_id;
    const std::optional<RevealedPassword>& revealed_password;
    HeaderView header;
    std::optional<bool> tree_expansion;  // View > Expand All / Collapse All chosen in the last frame
    std::optional<std::string> passphrase_change_block;
    std::optional<views::vault::SettingsView> settings;   // while the settings dialog is open
    const gui::markdown::Document* user_guide = nullptr;  // while the User Guide is open
    bool save_running = false;
    bool busy = false;              // a save or a sync pass runs
    bool decision_pending = false;  // a cloud decision dialog is open: no dialog request is taken
    bool tree_disabled = false;     // the header and the tree draw but do not react
    bool inspector_disabled = false;
    bool exit_prompt = false;
    bool exit_saving = false;     // Save & Exit's local save runs
    bool upload_on_exit = false;  // Save & Exit would upload: a live client, no decision, no staged copy
    bool caps_lock_on = false;
};

// What the screen edits in place while it draws: the search box the tree filters by, the entry
// form's buffers and focus counter, the generator the form opens, the tree cache, and the open
// dialog with the selection slots, which a dialog's own apply step changes inside its window.
struct VaultScreenState {
    state::VaultSession& session;
    SecretString& search_text;
    std::uint8_t& focus_frames;
    PasswordGeneratorState& generator;
    EntrySlots selection;
};

// What the user asked of the screen in one frame.
struct VaultScreenAction {
    HeaderAction header;
    TreeAction tree;
    InspectorAction inspector;
    // The inspector's scroll area, which a submit sends back to its top.
    ImGuiWindow* inspector_window = nullptr;
    UnsavedChoice exit_choice = UnsavedChoice::None;
    std::optional<views::vault::SettingsAction> settings;
    VaultDialogAction dialog;  // applied first: what the open dialog asked
};

[[nodiscard]] VaultScreenAction draw_vault_screen(const VaultScreenView& view, VaultScreenState& state);

// (variant index, id or path text) of a dialog: only to notice that the dialog changed.
std::pair<std::uint64_t, std::optional<std::string>> modal_key(const VaultModal& m);

// Removes ImGui's stored editing state (text, cursor, undo) of the 12 sensitive text fields.
void forget_sensitive_field_states();

// The vault screen's toast lifetime: 1.5 s below 31 bytes, else 4.5 s.
std::chrono::steady_clock::duration session_toast_lifetime(std::string_view text);

}  // namespace tarnwick::views::vault
