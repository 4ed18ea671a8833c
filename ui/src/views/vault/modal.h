// What the vault screen's panels and dialogs exchange within one frame: the request slots the
// header, the tree and the inspector fill (applied by the frame after both panels are drawn, so
// no panel changes the tree while it draws), and the references every dialog receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "facts.h"
#include "runtime.h"
#include "secret.h"
#include "state.h"
#include "views/vault_modal.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::vault {

struct ModalRequests {
    std::optional<VaultModal> requested_modal;
    std::optional<std::string> delete_folder_id;
    std::optional<std::string> delete_entry_id;
    std::optional<toast::Note> copied;  // the toast a copy action shows
};

// What a dialog arm works with for one frame besides its own state: the session (which holds the
// open dialog, the single-line and password buffers of the folder and import dialogs, the key, the
// Drive client and the save bookkeeping), what the frame knows, and where a new screen goes.
struct ModalContext {
    state::VaultSession& session;
    app::App& app;
    const facts::FrameFacts& facts;
    bool busy = false;  // a save or a sync pass runs
    std::optional<state::AppState>& next_state;
    const std::optional<std::string>& passphrase_change_block;
    const state::SharedAppState& shared_state;
    const app::Runtime& runtime;
};

// The 12 text fields whose editing state is forgotten at every change of dialog. The first is
// also the entry form's title field and the single-line input of the folder dialogs.
inline constexpr std::string_view kSensitiveFieldIds[] = {"dialog_focus_input",
                                                          "dialog_focus_input_psafe",
                                                          "ef_user",
                                                          "ef_pass",
                                                          "ef_pass_confirm",
                                                          "ef_url",
                                                          "ef_notes",
                                                          "factory_reset_pass",
                                                          "cp_old_pass",
                                                          "cp_new_pass",
                                                          "cp_confirm_pass",
                                                          "rekey_new_pass"};

}  // namespace tarnwick::views::vault
