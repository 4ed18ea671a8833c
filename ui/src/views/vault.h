// The unlocked vault screen: the header, the folder tree on the left, the entry inspector on the
// right, the toast, the "Unsaved Changes" prompt and the dialog window. A frame of it runs in four
// steps: prepare (what changed since the last frame made consistent before anything is drawn),
// the view gathered from the App and the session, the draw, which returns what the user asked for,
// and the apply, which changes the App and the session in one fixed order and returns the next
// screen when the session ends (Starting to lock, Busy to close).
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

namespace tarnwick::app {
class App;
}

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

// The caller holds the screen-state mutex; `session` is the current state's. Before the view:
// the toast's expiry, the running import dropped with its dialog, the staged cloud copy's dialog
// raised, what goes with a change of dialog, the reveal ended while the tree is disabled and the
// selection forgotten when its entry is gone. Changes made by workers since the last frame are
// seen here too.
void prepare_vault_screen(app::App& app, state::VaultSession& session);
// The App's User Guide cache parses the guide here, while it is open.
VaultScreenView vault_screen_view(app::App& app, const state::VaultSession& session, bool save_running);
VaultScreenState vault_screen_state(app::App& app, state::VaultSession& session);

[[nodiscard]] VaultScreenAction draw_vault_screen(const VaultScreenView& view, VaultScreenState& state);

// After the whole screen is drawn, in this order: the header (a lock wipes the App's secrets and
// ends the step: nothing else acts on the ended session), the tree's action then the inspector's,
// the copy's toast, the exit prompt's choice, the panels' dialog requests (none while a cloud
// decision is open), then the settings dialog's action, what a dialog asked of the App and the
// next screen it chose. The next frame's prepare step notices the dialog that results.
[[nodiscard]] std::optional<state::AppState> apply_vault_screen_action(app::App& app, state::VaultSession& session,
                                                                       const VaultScreenView& view,
                                                                       VaultScreenAction action);

// (variant index, id or path text) of a dialog: only to notice that the dialog changed.
std::pair<std::uint64_t, std::optional<std::string>> modal_key(const VaultModal& m);

// Removes ImGui's stored editing state (text, cursor, undo) of the 12 sensitive text fields.
void forget_sensitive_field_states();

// The vault screen's toast lifetime: 1.5 s below 31 bytes, else 4.5 s.
std::chrono::steady_clock::duration session_toast_lifetime(std::string_view text);

}  // namespace tarnwick::views::vault
