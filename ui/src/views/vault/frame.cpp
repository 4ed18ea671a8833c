// The vault screen's draw: the header, the tree, the inspector, the toast, the unsaved-changes
// prompt and the dialog window, from the view the App gathered, returning what they asked for (the
// App's steps, app/vault_steps.h, prepare the frame and apply it).
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "state/clock.h"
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

constexpr std::size_t kShortToastBytes = 31;
constexpr auto kShortToast = std::chrono::milliseconds(1500);
constexpr auto kLongToast = std::chrono::milliseconds(4500);
constexpr float kTreeDefaultWidth = 235;
constexpr float kTreeMinWidth = 160;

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

}  // namespace tarnwick::views::vault
