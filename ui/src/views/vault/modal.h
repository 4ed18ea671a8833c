// What the vault screen's panels and dialogs exchange within one frame: the request slots the
// header, the tree and the inspector fill (applied by the frame after both panels are drawn, so
// no panel changes the tree while it draws), and the references every dialog receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive/client.h"
#include "facts.h"
#include "hardening.h"
#include "runtime.h"
#include "secret.h"
#include "state.h"
#include "sync/flags.h"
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

// The references a dialog arm works with for one frame.
struct ModalContext {
    VaultModal& modal;
    state::VaultSession& session;
    app::App& app;
    SecretString& title_buffer;     // the single-line input of the folder and import-name dialogs
    SecretString& password_buffer;  // the input of the Password Safe password dialog
    const hardening::SharedKey& key;
    bool& show_password;
    std::optional<state::Toast>& toast;
    drive::SharedDriveClient& drive_client;
    const facts::FrameFacts& facts;
    bool busy = false;
    std::optional<state::AppState>& next_state;
    const std::optional<std::string>& passphrase_change_block;
    const state::SharedAppState& shared_state;
    const app::Runtime& runtime;
    std::string& etag;
    sync::SharedSyncActivity& sync_activity;
    std::uint64_t& saved_updated_at;
    bool read_only = false;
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
