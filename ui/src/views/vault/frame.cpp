// The vault screen frame: the prepare step (toast expiry, the staged copy's dialog, dialog
// changes, the reveal and selection kept consistent), the view gathered before drawing, the draw of
// the header, the tree, the inspector, the toast, the unsaved-changes prompt and the dialog window,
// and the one step that applies what they asked for.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "hardening.h"
#include "state/clock.h"
#include "sync/sync.h"
#include "views/vault.h"
#include "views/vault/header.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/inspector.h"
#include "views/vault/modal.h"
#include "views/vault/panels.h"
#include "views/vault/settings.h"
#include "views/vault/tree.h"
#include "views/vault/unsaved_prompt.h"

namespace tarnwick::views::vault {
namespace {

using Clock = state::Clock;
namespace tv = ::tarnwick::vault;

constexpr std::size_t kShortToastBytes = 31;
constexpr auto kShortToast = std::chrono::milliseconds(1500);
constexpr auto kLongToast = std::chrono::milliseconds(4500);
constexpr float kTreeDefaultWidth = 235;
constexpr float kTreeMinWidth = 160;

// The dialogs that use the entry-form buffers (the folder and import-name dialogs reuse the title).
bool uses_form_buffers(const VaultModal& m) {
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
    buffer.reserve(std::max(reserve, text.size()));
    buffer.assign(text.data(), text.size());
}

// The dialog requests of the header and the panels, each later one replacing the dialog of an earlier one.
void apply_requests(app::App& app, state::VaultSession& s, ModalRequests& requests) {
    if (requests.delete_folder_id) s.modal = modal::ConfirmDeleteFolder{*requests.delete_folder_id};
    if (requests.delete_entry_id) s.modal = modal::ConfirmDeleteEntry{*requests.delete_entry_id};
    if (!requests.requested_modal) return;
    s.modal = std::move(*requests.requested_modal);
    s.form.wipe();
    s.form.show_password = false;
    app.focus_frames = 0;
    if (const auto* edit = std::get_if<modal::EditEntry>(&s.modal)) {
        if (const tv::PasswordEntry* e = s.vault.root.find_entry(edit->entry_id)) {
            assign(s.form.title, e->title.view());
            assign(s.form.username, e->username.view());
            const auto entry_key = s.vault.entry_key(*s.key);
            SecretString password = e->decrypt_password_or_empty(*entry_key);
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
void on_dialog_change(app::App& app, state::VaultSession& s) {
    app.focus_frames = 0;
    s.form.show_password = false;
    forget_sensitive_field_states();
    if (!uses_form_buffers(s.modal)) s.form.wipe();
    if (app.generator.open || !app.generator.generated.empty()) app.generator.close();
}

// The toast is dropped in the prepare step once its time is up, so drawing only shows it.
void draw_toast(const std::optional<state::Toast>& toast) {
    if (!toast) return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5F, viewport->WorkPos.y + viewport->WorkSize.y - 20),
        ImGuiCond_Always, ImVec2(0.5F, 1.0F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing;
    if (ImGui::Begin("Toast", nullptr, kFlags)) gui::text(toast->text);
    ImGui::End();
    ImGui::PopStyleVar();
    gui::request_repaint_after(Clock::duration::zero());
}

void expire_toast(state::VaultSession& s) {
    if (!s.toast) return;
    const double age = std::chrono::duration<double>(state::now() - s.toast->posted).count();
    if (age > std::chrono::duration<double>(session_toast_lifetime(s.toast->text)).count()) s.toast.reset();
}

// The "Unsaved Changes" window, centred and fixed; its content is the prompt's.
[[nodiscard]] UnsavedChoice draw_exit_prompt(bool upload, bool saving) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5F, viewport->WorkPos.y + viewport->WorkSize.y * 0.5F),
        ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings;
    UnsavedChoice choice = UnsavedChoice::None;
    if (ImGui::Begin("Unsaved Changes", nullptr, kFlags)) choice = draw_unsaved_prompt(upload, saving);
    ImGui::End();
    return choice;
}

// The left panel's width as the user left it, remembered in ImGui's storage, and clamped only for
// drawing: a window shrunk for a moment must not narrow the panel for good.
float tree_max_width(float available) { return std::max(kTreeMinWidth, available - 220); }

float tree_width(float available) {
    const float stored = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("twk_tree_width"), kTreeDefaultWidth);
    return std::clamp(stored, kTreeMinWidth, tree_max_width(available));
}

void splitter(float height, float available, float drawn_width) {
    ImGui::SameLine(0, 0);
    ImGui::InvisibleButton("twk_tree_splitter", ImVec2(4, height));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    const ImVec2 a = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x + 2, a.y), ImVec2(a.x + 2, a.y + height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
        // A drag starts from the width the user sees.
        ImGui::GetStateStorage()->SetFloat(
            ImGui::GetID("twk_tree_width"),
            std::clamp(drawn_width + ImGui::GetIO().MouseDelta.x, kTreeMinWidth, tree_max_width(available)));
    }
    ImGui::SameLine(0, 0);
}

}  // namespace

std::chrono::steady_clock::duration session_toast_lifetime(std::string_view text) {
    return text.size() < kShortToastBytes ? Clock::duration(kShortToast) : Clock::duration(kLongToast);
}

std::pair<std::uint64_t, std::optional<std::string>> modal_key(const VaultModal& m) {
    const auto index = static_cast<std::uint64_t>(m.index());
    return std::visit(
        [index](const auto& d) -> std::pair<std::uint64_t, std::optional<std::string>> {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, modal::NewFolder>) return {index, d.parent_id};
            if constexpr (std::is_same_v<T, modal::NewEntry> || std::is_same_v<T, modal::RenameFolder> ||
                          std::is_same_v<T, modal::ConfirmDeleteFolder> || std::is_same_v<T, modal::MoveFolder>) {
                return {index, d.folder_id};
            }
            if constexpr (std::is_same_v<T, modal::EditEntry> || std::is_same_v<T, modal::ConfirmDeleteEntry> ||
                          std::is_same_v<T, modal::MoveEntry>) {
                return {index, d.entry_id};
            }
            if constexpr (std::is_same_v<T, modal::ImportCsvFolderName> ||
                          std::is_same_v<T, modal::ImportPasswordSafePassword>) {
                return {index, d.path.string()};
            }
            return {index, std::nullopt};
        },
        m);
}

void forget_sensitive_field_states() {
    // ImGui 1.86 keeps the editing state of one field only, the last active one: whichever of the
    // twelve it belongs to, wiping it leaves nothing typed behind.
    gui::forget_secret_fields();
}

void prepare_vault_screen(app::App& app, state::VaultSession& s) {
    expire_toast(s);
    if (!std::holds_alternative<modal::Importing>(s.modal)) s.import_job.reset();

    // A dialog closed since the last frame counts as a change even when the staged copy raises the
    // same one again at once: it opens afresh.
    const auto key_before = modal_key(s.modal);
    if (std::holds_alternative<modal::None>(s.modal) && app.facts.pending_remote_present) {
        s.modal = sync::load_pending_prompt(s.vault, *s.key);
    }
    const auto key_after = modal_key(s.modal);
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
        app::clear_secret_slots(app);
    }
}

VaultScreenView vault_screen_view(app::App& app, const state::VaultSession& s, bool save_running) {
    const state::facts::FrameFacts& facts = app.facts;
    const bool decision_pending = is_pending_cloud_decision(s.modal);
    const bool busy = save_running || !s.sync_activity->idle();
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
        v.passphrase_change_block = passphrase_change_block;
        v.drive = views::vault::drive_card_values(s, facts, save_running, s.read_only);
        v.open_count = app.settings_open_count;
        v.portable = facts.portable;
        v.read_only = s.read_only;
        v.busy = busy;
        v.biometric_enabled = facts.biometric_enabled;
    }
    const bool any_dialog = !std::holds_alternative<modal::None>(s.modal);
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

VaultScreenState vault_screen_state(app::App& app, state::VaultSession& s) {
    return VaultScreenState{
        s, app.search_text, app.focus_frames, app.generator, {app.selected_entry_id, app.revealed_password}};
}

namespace {

// The tree on the left, the splitter, the inspector in the centre.
void draw_panels(const VaultScreenView& view, VaultScreenState& st, VaultScreenAction& action) {
    const state::VaultSession& s = view.session;
    const float available = ImGui::GetContentRegionAvail().x;
    const float height = ImGui::GetContentRegionAvail().y;
    const float left = tree_width(available);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(6, 9, 16, 165));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::BeginChild("twk_tree_panel", ImVec2(left, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::BeginDisabled(view.tree_disabled);
    const TreeView tree_view{s.vault,
                             st.search_text,
                             view.selected_entry_id,
                             std::max(ImGui::GetContentRegionAvail().x - 6, 110.0F),
                             view.tree_expansion,
                             s.read_only,
                             false,
                             true};
    action.tree = draw_tree_panel(tree_view, st.session.tree_cache);
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    splitter(height, available, left);

    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(4, 5, 9, 115));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
    ImGui::BeginChild("twk_inspector_panel", ImVec2(0, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::BeginDisabled(view.inspector_disabled);
    const InspectorView inspector_view{s.modal,
                                       s.vault,
                                       s.key,
                                       st.search_text,
                                       view.selected_entry_id,
                                       view.revealed_password,
                                       s.read_only,
                                       ImGui::GetContentRegionAvail().x - 8};
    action.inspector =
        draw_inspector_panel(inspector_view, EntryFormState{st.session.form, st.focus_frames, st.generator});
    action.inspector_window = ImGui::GetCurrentWindow();
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// The settings modal, or the window of any other dialog but the entry form (which the inspector
// holds). What the dialog asked comes back in the action, applied after the whole screen is drawn.
void draw_dialog_step(const VaultScreenView& view, VaultScreenState& st, VaultScreenAction& action) {
    if (view.settings) {
        action.settings = views::vault::draw_settings(*view.settings);
        return;
    }
    if (std::holds_alternative<modal::None>(st.session.modal) || is_entry_form(st.session.modal)) return;
    const state::VaultSession& s = view.session;
    std::optional<std::string_view> block;
    if (view.passphrase_change_block) block = *view.passphrase_change_block;
    const DialogView dialog_view{
        .vault = s.vault,
        .busy = view.busy,
        .caps_lock_on = view.caps_lock_on,
        .read_only = s.read_only,
        .drive_connected = s.drive_client != nullptr,
        .offline_with_token_cache = !s.drive_client && view.facts.drive.token_cache_present,
        .passphrase_change_block = block,
        .user_guide = view.user_guide,
    };
    DialogState dialog_state{st.session.modal, st.session.form, st.focus_frames};
    action.dialog = show_dialog_window(dialog_view, dialog_state);
}

}  // namespace

VaultScreenAction draw_vault_screen(const VaultScreenView& view, VaultScreenState& st) {
    VaultScreenAction action;
    ImGui::BeginDisabled(view.tree_disabled);
    HeaderState header_state{st.search_text};
    action.header = draw_header(view.header, header_state);
    ImGui::EndDisabled();
    draw_panels(view, st, action);
    draw_toast(view.session.toast);
    if (view.exit_prompt) action.exit_choice = draw_exit_prompt(view.upload_on_exit, view.exit_saving);
    draw_dialog_step(view, st, action);
    return action;
}

std::optional<state::AppState> apply_vault_screen_action(app::App& app, state::VaultSession& s,
                                                         const VaultScreenView& view, VaultScreenAction action) {
    std::optional<state::AppState> next_state;
    ModalRequests requests;
    const auto dialog_drawn = modal_key(s.modal);
    // The dialog first, as it was drawn over the rest: nothing else of the frame acts while one is open.
    {
        ModalEffects effects;
        std::optional<state::AppState> dialog_next;
        ModalContext ctx{s,         view.facts,  dialog_next,      view.passphrase_change_block,
                         app.state, app.runtime, app.focus_frames, {app.selected_entry_id, app.revealed_password},
                         effects};
        apply_vault_dialog_action(ctx, std::move(action.dialog));
        apply_modal_effects(app, effects);
        if (dialog_next) next_state = std::move(dialog_next);
    }
    const bool exit_prompt_drawn = s.exit_prompt;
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
    if (requests.copied) {
        const state::toast::Kind kind = requests.copied->kind;
        s.toast = state::Toast{std::move(requests.copied->text), state::now(), kind};
        if (kind == state::toast::Kind::PasswordCopied) {
            s.clipboard_copied_at = state::now();
        } else if (kind == state::toast::Kind::TextCopied) {
            s.clipboard_copied_at.reset();
        }
    }

    if (action.exit_choice != UnsavedChoice::None || s.exit_save) {
        UnsavedContext unsaved_ctx{s, view.facts, view.upload_on_exit, app.state, app.runtime, next_state};
        apply_unsaved_choice(action.exit_choice, unsaved_ctx);
    }
    if (!view.decision_pending) apply_requests(app, s, requests);

    views::vault::poll_disconnect(s);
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

}  // namespace tarnwick::views::vault
