// What the vault screen's panels and dialogs exchange within one frame: the request slots the
// header, the tree and the inspector fill (applied by the frame after both panels are drawn, so
// no panel changes the tree while it draws), what every dialog receives, and what a dialog asks
// of the App (applied by the frame after the dialog window). No dialog sees the App itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gui/markdown.h"
#include "secret.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

struct ModalRequests {
    std::optional<VaultModal> requested_modal;
    std::optional<std::string> delete_folder_id;
    std::optional<std::string> delete_entry_id;
    std::optional<state::toast::Note> copied;  // the toast a copy action shows
};

// The selection and the revealed password, which a deleted entry takes with it.
struct EntrySlots {
    std::optional<SecretString>& selected_entry_id;
    std::optional<RevealedPassword>& revealed_password;
};

// What a dialog asks of the App in a frame, applied by the frame right after the dialog window.
struct ModalEffects {
    bool wipe_secrets = false;             // the session ends: the App's transient secrets go with it
    std::optional<std::string> app_toast;  // a toast of the App's own, which outlives the session
};

// The first field of a dialog (the entry form's title) asks for the keyboard focus during this many
// of the dialog's first frames: ImGui may drop a request made while the window is still being laid
// out.
inline constexpr std::uint8_t kFocusFrames = 5;

// What applying a dialog's action works with after its window has ended: the session (which holds
// the open dialog, the single-line and password buffers of the folder and import dialogs, the key,
// the Drive client and the save bookkeeping), what the frame knows, where a new screen goes, the
// handles a dialog's worker needs, the dialogs' focus counter (set back to 0 where a field is to
// take the focus again), the selection a deleted entry takes with it, and what the dialog asks of
// the App. Drawing sees none of it (dialog_window.h: DialogView, DialogState).
struct ModalContext {
    state::VaultSession& session;
    const state::facts::FrameFacts& facts;
    std::optional<state::AppState>& next_state;
    const std::optional<std::string>& passphrase_change_block;
    const state::SharedAppState& shared_state;
    const state::Runtime& runtime;
    std::uint8_t& focus_frames;
    EntrySlots selection;
    ModalEffects& effects;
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
