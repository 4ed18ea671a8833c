/*
 * Carries the vault screen through one frame, before and after its drawing. The prepare step
 * brings toast, import job, dialog, reveal and selection into agreement with the session, then the
 * view and the state are built for the draw, and the apply step works off the action that the draw
 * returned. The header and the panels do not open dialogs themselves: they leave requests, which
 * are installed near the end of the apply step. The dialog key kept in the App links the frames,
 * so a dialog opened in one frame gets its change handling in the next frame's prepare step.
 */
#include "app/vault_steps.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/app.h"
#include "gui/repaint.h"
#include "state/clock.h"
#include "sync/sync.h"
#include "views/vault/file_menu.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/panels.h"

namespace tarnwick::app {
namespace {

namespace modal = state::modal;
namespace tv = ::tarnwick::vault;
using state::is_entry_form;
using state::is_pending_cloud_decision;
using state::kSecretReserve;
using state::VaultModal;
using views::vault::apply_header_action;
using views::vault::apply_panel_actions;
using views::vault::apply_unsaved_choice;
using views::vault::apply_vault_dialog_action;
using views::vault::FileMenuTarget;
using views::vault::forget_sensitive_field_states;
using views::vault::header_view;
using views::vault::HeaderTarget;
using views::vault::modal_key;
using views::vault::ModalContext;
using views::vault::ModalEffects;
using views::vault::ModalRequests;
using views::vault::PanelTarget;
using views::vault::session_toast_lifetime;
using views::vault::UnsavedChoice;
using views::vault::UnsavedContext;
using views::vault::user_guide_document;
using views::vault::VaultScreenAction;
using views::vault::VaultScreenState;
using views::vault::VaultScreenView;

// The dialogs that use the entry-form buffers (the folder and import-name dialogs reuse the title).
bool uses_form_buffers(const VaultModal& m) {
    // A dialog that reads the form has to be listed here. apply_requests fills the form when it
    // opens the dialog, and on_dialog_change wipes it a frame later for any dialog this function
    // does not name.
    return std::holds_alternative<modal::NewFolder>(m) || std::holds_alternative<modal::NewEntry>(m) ||
           std::holds_alternative<modal::EditEntry>(m) || std::holds_alternative<modal::RenameFolder>(m) ||
           std::holds_alternative<modal::ImportCsvFolderName>(m) ||
           std::holds_alternative<modal::ImportPasswordSafePassword>(m);
}

bool entry_exists(const tv::Folder& root, std::string_view id) { return root.find_entry(id) != nullptr; }

// Any dialog (a cloud decision among them) or the exit prompt: the header and the tree draw but do
// not react.
bool tree_disabled(const state::VaultSession& s) {
    return !std::holds_alternative<modal::None>(s.modal) || s.exit_prompt;
}

void assign(SecretString& buffer, std::string_view text, std::size_t reserve = 0) {
    buffer.clear();
    // Asks for the larger of the two sizes: a text of 10 characters with a reserve of 64 gets 64,
    // one of 100 gets 100. Reserving first means the copy below does not have to grow the buffer.
    buffer.reserve(std::max(reserve, text.size()));
    buffer.assign(text.data(), text.size());
}

// The dialog requests of the header and the panels, each later one replacing the dialog of an earlier one.
void apply_requests(App& app, state::VaultSession& s, ModalRequests& requests) {
    if (requests.delete_folder_id) s.modal = modal::ConfirmDeleteFolder{*requests.delete_folder_id};
    if (requests.delete_entry_id) s.modal = modal::ConfirmDeleteEntry{*requests.delete_entry_id};
    // The two delete confirmations end here with the form untouched, since they do not use it.
    // on_dialog_change wipes it once it sees the new dialog.
    if (!requests.requested_modal) return;
    s.modal = std::move(*requests.requested_modal);
    // The fields below are set only where the entry has a value, so without this wipe an entry
    // with no URL or notes would show those of the dialog before it.
    s.form.wipe();
    s.form.show_password = false;
    app.focus_frames = 0;
    // Read from s.modal, because the request was moved out of above.
    if (const auto* edit = std::get_if<modal::EditEntry>(&s.modal)) {
        // An id that is no longer in the vault still opens the dialog, with an empty form.
        if (const tv::PasswordEntry* e = s.vault.root.find_entry(edit->entry_id)) {
            assign(s.form.title, e->title.view());
            assign(s.form.username, e->username.view());
            const auto entry_key = s.vault.entry_key(*s.key);
            SecretString password = e->decrypt_password_or_empty(*entry_key);
            // Both password fields start with the same text, so an edit that leaves the password
            // alone begins with a matching confirmation. The local copy is cleared as soon as both
            // have it.
            assign(s.form.password, password.view(), kSecretReserve);
            assign(s.form.confirm, password.view(), kSecretReserve);
            password.clear();
            if (e->url) assign(s.form.url, e->url->view());
            if (e->notes) assign(s.form.notes, e->notes->view());
        }
    } else if (const auto* rename = std::get_if<modal::RenameFolder>(&s.modal)) {
        if (const tv::Folder* f = s.vault.root.find_folder(rename->folder_id)) assign(s.form.title, f->name.view());
    }
}

// What changes with the dialog.
void on_dialog_change(App& app, state::VaultSession& s) {
    // Runs from the prepare step, after apply_requests has already filled the form for a newly
    // opened dialog. It may therefore wipe the form only for dialogs that do not use it.
    app.focus_frames = 0;
    s.form.show_password = false;
    forget_sensitive_field_states();
    if (!uses_form_buffers(s.modal)) s.form.wipe();
    // Also closes a generator that is no longer open but still holds a generated password, so that
    // the result does not stay around for the next dialog.
    if (app.generator.open || !app.generator.generated.empty()) app.generator.close();
}

// The lifetime depends on the toast's text. The comparison is strict, so a toast whose age equals
// its lifetime is shown for one more frame.
void expire_toast(state::VaultSession& s) {
    if (!s.toast) return;
    const double age = std::chrono::duration<double>(state::now() - s.toast->posted).count();
    if (age > std::chrono::duration<double>(session_toast_lifetime(s.toast->text)).count()) s.toast.reset();
}

}  // namespace

// The order of the steps matters: a cloud decision raised here has to be in s.modal before the
// dialog keys are compared and before the reveal is checked, so that both react to it in this same
// frame.
void prepare_vault_screen(App& app, state::VaultSession& s) {
    expire_toast(s);
    // Ties the job to its dialog: whichever way the Importing dialog went away, the next frame
    // drops the job here.
    if (!std::holds_alternative<modal::Importing>(s.modal)) s.import_job.reset();

    // A dialog closed since the last frame counts as a change even when the staged copy raises the
    // same one again at once: it opens afresh.
    const auto key_before = modal_key(s.modal);
    // A staged copy waits while another dialog is open and is raised in the first frame that finds
    // none.
    if (std::holds_alternative<modal::None>(s.modal) && app.facts.pending_remote_present) {
        s.modal = sync::load_pending_prompt(s.vault, *s.key);
    }
    const auto key_after = modal_key(s.modal);
    // Example: the last frame drew the cloud decision and its action closed it. key_before is then
    // the key of no dialog, while key_after equals the last key again, and the first difference is
    // enough to count as a change. In the very first frame there is no last key, which counts as a
    // change too.
    if (!app.last_dialog_key || *app.last_dialog_key != key_before || *app.last_dialog_key != key_after) {
        app.last_dialog_key = key_after;
        on_dialog_change(app, s);
    }

    if (tree_disabled(s) && app.revealed_password) {
        app.revealed_password->entry_id.clear();
        app.revealed_password.reset();
        gui::request_repaint();
    }
    // A sync pass or a dialog may have taken the selected entry away.
    if (app.selected_entry_id && !entry_exists(s.vault.root, app.selected_entry_id->view())) {
        // Without this the view would carry the id of an entry that the tree no longer holds.
        clear_secret_slots(app);
    }
}

VaultScreenView vault_screen_view(App& app, const state::VaultSession& s, bool save_running) {
    const state::facts::FrameFacts& facts = app.facts;
    const bool decision_pending = is_pending_cloud_decision(s.modal);
    const bool busy = save_running || !s.sync_activity->idle();
    // The first reason that holds is the one shown: unsaved changes, then a running save or sync,
    // then a token cache without a live client. With unsaved changes during a sync, the text is
    // about saving. An empty value means the passphrase may be changed.
    std::optional<std::string> passphrase_change_block;
    if (s.unsaved()) {
        passphrase_change_block = "Wait for pending changes to finish saving.";
    } else if (busy) {
        passphrase_change_block = "Wait for the Google Drive check to finish.";
    } else if (!s.drive_client && facts.drive.token_cache_present) {
        passphrase_change_block = "Connect to Google Drive first (currently offline).";
    }
    std::optional<views::vault::SettingsView> settings;
    if (std::holds_alternative<modal::Settings>(s.modal)) {
        views::vault::SettingsView& v = settings.emplace();
        v.config = app.config;
        // Copied rather than moved, since the view built below takes the same text for itself.
        v.passphrase_change_block = passphrase_change_block;
        v.drive = views::vault::drive_card_values(s, facts, save_running, s.read_only);
        v.open_count = app.settings_open_count;
        v.portable = facts.portable;
        v.read_only = s.read_only;
        v.busy = busy;
        v.biometric_enabled = facts.biometric_enabled;
    }
    const bool any_dialog = !std::holds_alternative<modal::None>(s.modal);
    // The initialisers are positional and must keep the order of the view's members; two
    // neighbouring flags swapped here would still compile. The two long conditions differ for
    // entry forms: with only such a form open, tree_disabled is true and the condition after it is
    // false until the generator opens.
    return VaultScreenView{
        s,
        facts,
        app.selected_entry_id,
        app.revealed_password,
        header_view(s, facts, busy, decision_pending),
        app.tree_expansion,
        std::move(passphrase_change_block),
        std::move(settings),
        user_guide_document(app.markdown_cache, s.modal),
        save_running,
        busy,
        decision_pending,
        tree_disabled(s),
        decision_pending || s.exit_prompt || app.generator.open || (any_dialog && !is_entry_form(s.modal)),
        s.exit_prompt,
        s.exit_save != nullptr,
        s.drive_client && !decision_pending && !facts.pending_remote_present,
        app.caps_lock_on,
    };
}

VaultScreenState vault_screen_state(App& app, state::VaultSession& s) {
    return VaultScreenState{
        s, app.search_text, app.focus_frames, app.generator, {app.selected_entry_id, app.revealed_password}};
}

std::optional<state::AppState> apply_vault_screen_action(App& app, state::VaultSession& s, const VaultScreenView& view,
                                                         VaultScreenAction action) {
    std::optional<state::AppState> next_state;
    ModalRequests requests;
    // Taken before any action is applied, so that the end of the step can tell whether the dialog
    // changed.
    const auto dialog_drawn = modal_key(s.modal);
    // The dialog first, as it was drawn over the rest: nothing else of the frame acts while one is open.
    {
        ModalEffects effects;
        std::optional<state::AppState> dialog_next;
        ModalContext ctx{s,         view.facts,  dialog_next,      view.passphrase_change_block,
                         app.state, app.runtime, app.focus_frames, {app.selected_entry_id, app.revealed_password},
                         effects};
        // The handler only notes its effects on the App. They are applied after it returns, so the
        // secrets are not wiped while it still works with the selection and the reveal.
        apply_vault_dialog_action(ctx, std::move(action.dialog));
        apply_modal_effects(app, effects);
        if (dialog_next) next_state = std::move(dialog_next);
    }
    const bool exit_prompt_drawn = s.exit_prompt;
    // The time of posting identifies a toast, so the same message posted again counts as a new
    // one.
    const auto toast_posted = [&s] { return s.toast ? std::optional(s.toast->posted) : std::nullopt; };
    const std::optional<state::Clock::time_point> toast_drawn = toast_posted();

    // The expansion was spent on this frame's tree; the header's choice is for the next one.
    app.tree_expansion.reset();
    FileMenuTarget file_menu{s, next_state, app.config, app.settings_snapshot, app.settings_open_count};
    HeaderTarget header{s, requests, file_menu, app.tree_expansion, app.state, app.runtime};
    if (apply_header_action(header, action.header)) {
        // Locked: the session ends with this frame. The header reacts only while no dialog or
        // prompt is open, so nothing else of the frame is left to apply.
        app.wipe_secrets();
        return next_state;
    }

    PanelTarget panels{s.vault,
                       s.key,
                       s.modal,
                       s.form,
                       app.selected_entry_id,
                       app.revealed_password,
                       s.tree_cache,
                       requests,
                       action.inspector_window};
    apply_panel_actions(std::move(action.tree), std::move(action.inspector), panels);
    // A copied password starts the clipboard countdown. Another copied text stops it, so the
    // countdown of an earlier password does not run on against the new content. Other kinds leave
    // it as it is.
    if (requests.copied) {
        const state::toast::Kind kind = requests.copied->kind;
        s.toast = state::Toast{std::move(requests.copied->text), state::now(), kind};
        if (kind == state::toast::Kind::PasswordCopied) {
            s.clipboard_copied_at = state::now();
        } else if (kind == state::toast::Kind::TextCopied) {
            s.clipboard_copied_at.reset();
        }
    }

    // While an exit save exists this runs in each frame that gets here, even without a choice, so
    // that the save can be followed to its end.
    if (action.exit_choice != UnsavedChoice::None || s.exit_save) {
        UnsavedContext unsaved_ctx{s, view.facts, view.upload_on_exit, app.state, app.runtime, next_state};
        apply_unsaved_choice(action.exit_choice, unsaved_ctx);
    }
    // Asks the view, which still says what was drawn, and not s.modal, which the dialog's action
    // may have changed earlier in this step.
    if (!view.decision_pending) apply_requests(app, s, requests);

    // Both polls run whether or not the settings dialog is open, so work started there is still
    // followed after it closes.
    views::vault::poll_disconnect(s);
    views::vault::poll_settings_save(s);
    if (action.settings) {
        views::vault::SettingsTarget target{app.config, app.settings_snapshot, app.toast,           s,
                                            app.state,  app.runtime,           view.facts.portable, view.save_running};
        views::vault::apply_settings_action(target, *action.settings);
    }

    // What was asked here is drawn from the next frame on, which must come even without input.
    if (modal_key(s.modal) != dialog_drawn || s.exit_prompt != exit_prompt_drawn || toast_posted() != toast_drawn ||
        app.tree_expansion) {
        gui::request_repaint();
    }
    return next_state;
}

void apply_modal_effects(App& app, ModalEffects& effects) {
    if (effects.app_toast) app.post_toast(std::move(*effects.app_toast));
    if (effects.wipe_secrets) app.wipe_secrets();
    // Emptied at the end, so that passing the same object again has no effect.
    effects = {};
}

}  // namespace tarnwick::app
