// The vault screen frame: computes the frame's flags, draws the header, the tree and the
// inspector, then applies what they asked for, shows the toast, the unsaved-changes prompt and
// the dialog window, and notices dialog changes.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app.h"
#include "clock.h"
#include "components/settings.h"
#include "core/portable.h"
#include "drive/paths.h"
#include "fsutil.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "hardening.h"
#include "sync/sync.h"
#include "views/vault.h"
#include "views/vault/header.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/inspector.h"
#include "views/vault/modal.h"
#include "views/vault/panels.h"
#include "views/vault/tree.h"
#include "views/vault/unsaved_prompt.h"

namespace tarnwick::views::vault {
namespace {

using Clock = app::Clock;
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

void assign(SecretString& buffer, std::string_view text, std::size_t reserve = 0) {
    buffer.clear();
    buffer.reserve(std::max(reserve, text.size()));
    buffer.assign(text.data(), text.size());
}

// Step 14: the requests of the panels, each later one replacing the dialog of an earlier one.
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

// Step 17: what changes with the dialog.
void on_dialog_change(app::App& app, state::VaultSession& s) {
    app.focus_frames = 0;
    s.form.show_password = false;
    forget_sensitive_field_states();
    if (!uses_form_buffers(s.modal)) s.form.wipe();
    if (app.generator.open || !app.generator.generated.empty()) app.generator.close();
    if (!std::holds_alternative<modal::Settings>(s.modal) && s.settings.snapshot) {
        app.config = s.settings.snapshot->config;
        s.settings.snapshot.reset();
        hardening::set_screen_capture_protection(app.config.prevent_screen_capture);
    }
}

void draw_toast(state::VaultSession& s) {
    if (!s.toast) return;
    const double age = std::chrono::duration<double>(app::now() - s.toast->posted).count();
    if (age > std::chrono::duration<double>(session_toast_lifetime(s.toast->text)).count()) {
        s.toast.reset();
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5F, viewport->WorkPos.y + viewport->WorkSize.y - 20),
        ImGuiCond_Always, ImVec2(0.5F, 1.0F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing;
    if (ImGui::Begin("Toast", nullptr, kFlags)) gui::text(s.toast->text);
    ImGui::End();
    ImGui::PopStyleVar();
    gui::request_repaint_after(Clock::duration::zero());
}

// The "Unsaved Changes" window, centred and fixed; its content is the prompt's.
[[nodiscard]] UnsavedChoice draw_exit_prompt(bool upload) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5F, viewport->WorkPos.y + viewport->WorkSize.y * 0.5F),
        ImGuiCond_Always, ImVec2(0.5F, 0.5F));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings;
    UnsavedChoice choice = UnsavedChoice::None;
    if (ImGui::Begin("Unsaved Changes", nullptr, kFlags)) choice = draw_unsaved_prompt(upload);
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

std::optional<state::AppState> draw_vault_screen(app::App& app, state::Unlocked& unlocked, bool save_running) {
    state::VaultSession& s = *unlocked.session;
    const facts::FrameFacts& facts = app.facts;
    const bool portable = facts.portable;
    const bool decision_pending = is_pending_cloud_decision(s.modal);
    const bool busy = save_running || !s.sync_activity->idle();
    const bool unsaved = s.unsaved();

    std::optional<std::string> passphrase_change_block;
    if (unsaved) {
        passphrase_change_block = "Wait for pending changes to finish saving.";
    } else if (busy) {
        passphrase_change_block = "Wait for the Google Drive check to finish.";
    } else if (!s.drive_client && !portable && facts.drive.token_cache_present) {
        passphrase_change_block = "Connect to Google Drive first (currently offline).";
    }

    const bool any_dialog = !std::holds_alternative<modal::None>(s.modal);
    const bool tree_disabled = decision_pending || any_dialog || s.exit_prompt;
    const bool inspector_disabled =
        decision_pending || s.exit_prompt || app.generator.open || (any_dialog && !is_entry_form(s.modal));

    if (tree_disabled && app.revealed_password) {
        app.revealed_password->entry_id.clear();
        app.revealed_password.reset();
        gui::request_repaint();
    }
    if (app.selected_entry_id && !entry_exists(s.vault.root, app.selected_entry_id->view())) {
        app::clear_secret_slots(app);
    }

    ModalRequests requests;
    std::optional<state::AppState> next_state;

    ImGui::BeginDisabled(tree_disabled);
    HeaderState header_state{app.search_text};
    const HeaderAction header_action = draw_header(header_view(s, facts, busy, decision_pending), header_state);
    ImGui::EndDisabled();
    FileMenuTarget file_menu{s, next_state, app.config, app.settings_open_count};
    HeaderTarget header{s, requests, file_menu, app.tree_expansion, app.state, app.runtime};
    if (apply_header_action(header, header_action)) app.wipe_secrets();

    const float available = ImGui::GetContentRegionAvail().x;
    const float height = ImGui::GetContentRegionAvail().y;
    const float left = tree_width(available);

    // The tree on the left.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(6, 9, 16, 165));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    ImGui::BeginChild("twk_tree_panel", ImVec2(left, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::BeginDisabled(tree_disabled);
    const TreeView tree_view{s.vault,
                             app.search_text,
                             app.selected_entry_id,
                             std::max(ImGui::GetContentRegionAvail().x - 6, 110.0F),
                             app.tree_expansion,
                             s.read_only,
                             false,
                             true};
    TreeAction tree_action = draw_tree_panel(tree_view, s.tree_cache);
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    splitter(height, available, left);

    // The inspector in the centre.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(4, 5, 9, 115));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
    ImGui::BeginChild("twk_inspector_panel", ImVec2(0, height), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::BeginDisabled(inspector_disabled);
    const InspectorView inspector_view{s.modal,
                                       s.vault,
                                       s.key,
                                       app.search_text,
                                       app.selected_entry_id,
                                       app.revealed_password,
                                       s.read_only,
                                       ImGui::GetContentRegionAvail().x - 8};
    InspectorAction inspector_action =
        draw_inspector_panel(inspector_view, EntryFormState{s.form, app.focus_frames, app.generator});
    ImGuiWindow* inspector_window = ImGui::GetCurrentWindow();
    ImGui::EndDisabled();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();

    // The one step that applies what the panels asked for: after both are drawn, so neither saw
    // the vault, the selection or the reveal change under it.
    PanelTarget panels{s.vault,      s.key,    s.modal,         s.form, app.selected_entry_id, app.revealed_password,
                       s.tree_cache, requests, inspector_window};
    apply_panel_actions(std::move(tree_action), std::move(inspector_action), panels);

    if (requests.copied) {
        const toast::Kind kind = requests.copied->kind;
        s.toast = state::Toast{std::move(requests.copied->text), app::now(), kind};
        if (kind == toast::Kind::PasswordCopied) {
            s.clipboard_copied_at = app::now();
        } else if (kind == toast::Kind::TextCopied) {
            s.clipboard_copied_at.reset();
        }
    }
    draw_toast(s);
    if (s.exit_prompt) {
        const bool upload = s.drive_client && !decision_pending && !facts.pending_remote_present;
        UnsavedContext unsaved_ctx{s, facts, upload, app.state, app.runtime, next_state};
        apply_unsaved_choice(draw_exit_prompt(upload), unsaved_ctx);
    }

    if (!decision_pending) apply_requests(app, s, requests);
    if (!std::holds_alternative<modal::Importing>(s.modal)) s.import_job.reset();

    const auto key_before = modal_key(s.modal);
    if (std::holds_alternative<modal::None>(s.modal) && facts.pending_remote_present) {
        s.modal = sync::load_pending_prompt(s.vault, *s.key);
    }
    const auto key_after = modal_key(s.modal);
    if (!app.last_dialog_key || *app.last_dialog_key != key_before || *app.last_dialog_key != key_after) {
        app.last_dialog_key = key_after;
        on_dialog_change(app, s);
    }

    if (std::holds_alternative<modal::Settings>(s.modal)) {
        namespace dialogs = components::dialogs;
        dialogs::SettingsView view;
        view.config = app.config;
        view.passphrase_change_block = passphrase_change_block;
        view.drive = dialogs::drive_card_values(s, facts, save_running, s.read_only);
        view.open_count = app.settings_open_count;
        view.portable = portable;
        view.read_only = s.read_only;
        view.busy = busy;
        view.biometric_enabled = facts.biometric_enabled;
        dialogs::SettingsTarget target{app.config, app.toast, s, app.state, app.runtime, portable, save_running};
        dialogs::apply_settings_action(target, dialogs::draw_settings(view));
    } else if (!std::holds_alternative<modal::None>(s.modal) && !is_entry_form(s.modal)) {
        ModalEffects effects;
        ModalContext ctx{s,
                         facts,
                         busy,
                         app.caps_lock_on,
                         next_state,
                         passphrase_change_block,
                         app.state,
                         app.runtime,
                         app.focus_frames,
                         {app.selected_entry_id, app.revealed_password},
                         user_guide_document(app.markdown_cache, s.modal),
                         effects};
        draw_dialog(ctx);
        apply_modal_effects(app, effects);
    }
    return next_state;
}

}  // namespace tarnwick::views::vault
