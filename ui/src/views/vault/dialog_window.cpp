#include "views/vault/dialog_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "app.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "views/vault/change_passphrase.h"
#include "views/vault/cloud_decisions.h"
#include "views/vault/dialogs.h"
#include "views/vault/factory_reset.h"
#include "views/vault/help_dialogs.h"
#include "views/vault/import_dialogs.h"

namespace tarnwick::views::vault {
namespace {

// The titles by variant index. The index order is VaultModal's; the asserts keep the two together.
constexpr std::array<std::string_view, std::variant_size_v<VaultModal>> kTitles = {
    "",                                 // None
    "New Folder",                       // NewFolder
    "",                                 // NewEntry: the entry form in the inspector
    "",                                 // EditEntry: likewise
    "Rename Folder",                    // RenameFolder
    "",                                 // Settings: the settings modal
    "About Tarnwick",                   // About
    "User Guide",                       // UserGuide
    "Open-Source Notices",              // OpenSourceNotices
    "Confirm Delete",                   // ConfirmDeleteFolder
    "Confirm Delete",                   // ConfirmDeleteEntry
    "Select Destination",               // MoveFolder
    "Select Destination",               // MoveEntry
    "Import Folder Name",               // ImportCsvFolderName
    "Password Safe Master Password",    // ImportPasswordSafePassword
    "Importing...",                     // Importing
    "Factory Reset",                    // FactoryReset
    "Cloud Version Warning",            // RollbackWarning
    "Change Master Passphrase",         // ChangePassphrase
    "Vault Changed on Another Device",  // RemoteRekeyed
};
static_assert(std::is_same_v<std::variant_alternative_t<1, VaultModal>, modal::NewFolder>);
static_assert(std::is_same_v<std::variant_alternative_t<4, VaultModal>, modal::RenameFolder>);
static_assert(std::is_same_v<std::variant_alternative_t<6, VaultModal>, modal::About>);
static_assert(std::is_same_v<std::variant_alternative_t<9, VaultModal>, modal::ConfirmDeleteFolder>);
static_assert(std::is_same_v<std::variant_alternative_t<12, VaultModal>, modal::MoveEntry>);
static_assert(std::is_same_v<std::variant_alternative_t<15, VaultModal>, modal::Importing>);
static_assert(std::is_same_v<std::variant_alternative_t<17, VaultModal>, modal::RollbackWarning>);
static_assert(std::is_same_v<std::variant_alternative_t<19, VaultModal>, modal::RemoteRekeyed>);

// The dialog frame. Its outline is given premultiplied (133, 133, 133, 60): brighter than its own
// alpha, which straight alpha cannot express, so the alpha is raised to the brightest channel,
// keeping the light it adds and darkening what shows through a little.
constexpr float kDialogMargin = 18.0F;
constexpr float kDialogRounding = 12.0F;
constexpr float kDialogOutline = 1.5F;
const ImVec4 kDialogOutlineColour(1.0F, 1.0F, 1.0F, 133.0F / 255.0F);
const ImVec4 kDialogFill(20.0F / 255.0F, 22.0F / 255.0F, 28.0F / 255.0F, 1.0F);

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

// Runs `arm` when the open dialog is a `Variant`, on a copy of its id: the arm may close the
// dialog, which releases the payload.
template <typename Variant>
bool run_arm(ModalContext& ctx, std::string Variant::*id, void (*arm)(ModalContext&, std::string_view)) {
    const auto* open = std::get_if<Variant>(&ctx.session.modal);
    if (open == nullptr) return false;
    const std::string copy = open->*id;
    arm(ctx, copy);
    return true;
}

}  // namespace

std::string_view dialog_title(const VaultModal& m) { return kTitles[m.index()]; }

bool escape_closes(const VaultModal& m) { return !is_pending_cloud_decision(m); }

bool uses_dialog_frame(const VaultModal& m) {
    return std::holds_alternative<modal::FactoryReset>(m) || std::holds_alternative<modal::RollbackWarning>(m) ||
           std::holds_alternative<modal::ChangePassphrase>(m) || std::holds_alternative<modal::RemoteRekeyed>(m);
}

void show_dialog_window(ModalContext& ctx) {
    const std::string_view title = dialog_title(ctx.session.modal);
    if (title.empty()) return;
    const std::string name(title);  // ImGui wants it terminated

    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (std::holds_alternative<modal::About>(ctx.session.modal)) flags |= ImGuiWindowFlags_NoTitleBar;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));

    // ImGui reads the frame's style when the window begins; what is drawn inside keeps the standard one.
    const bool framed = uses_dialog_frame(ctx.session.modal);
    if (framed) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kDialogMargin, kDialogMargin));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kDialogRounding);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, kDialogOutline);
        ImGui::PushStyleColor(ImGuiCol_Border, kDialogOutlineColour);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, kDialogFill);
    }
    const bool visible = ImGui::Begin(name.c_str(), nullptr, flags);
    if (framed) {
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
    }
    if (visible) draw_modal_contents(ctx);
    // An auto-sized window takes the size its content had in the previous frame, and is centred by
    // it: when the content changes (a warning and another button row appear), this frame places it
    // by the old size. Another frame draws it at its new size and place.
    // Measured as ImGui measures it for the next frame's size.
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 used(
        std::floor(std::max(window->DC.CursorMaxPos.x, window->DC.IdealMaxPos.x) - window->DC.CursorStartPos.x),
        std::floor(std::max(window->DC.CursorMaxPos.y, window->DC.IdealMaxPos.y) - window->DC.CursorStartPos.y));
    const bool settled =
        std::abs(used.x - window->ContentSizeIdeal.x) < 0.5F && std::abs(used.y - window->ContentSizeIdeal.y) < 0.5F;
    ImGui::End();
    if (visible && !settled) gui::request_repaint();
}

void draw_modal_contents(ModalContext& ctx) {
    if (escape_pressed() && escape_closes(ctx.session.modal)) {
        // Replacing the dialog releases it, which wipes any passphrase it held.
        ctx.session.modal = modal::None{};
        return;
    }

    const bool ran = run_arm(ctx, &modal::NewFolder::parent_id, new_folder_dialog) ||
                     run_arm(ctx, &modal::RenameFolder::folder_id, rename_folder_dialog) ||
                     run_arm(ctx, &modal::ConfirmDeleteFolder::folder_id, confirm_delete_folder_dialog) ||
                     run_arm(ctx, &modal::ConfirmDeleteEntry::entry_id, confirm_delete_entry_dialog) ||
                     run_arm(ctx, &modal::MoveFolder::folder_id, move_folder_dialog) ||
                     run_arm(ctx, &modal::MoveEntry::entry_id, move_entry_dialog);
    if (ran) return;
    if (std::holds_alternative<modal::About>(ctx.session.modal)) {
        about_dialog(ctx);
    } else if (std::holds_alternative<modal::UserGuide>(ctx.session.modal)) {
        user_guide_dialog(ctx);
    } else if (std::holds_alternative<modal::OpenSourceNotices>(ctx.session.modal)) {
        open_source_notices_dialog(ctx);
    } else if (std::holds_alternative<modal::ChangePassphrase>(ctx.session.modal)) {
        change_passphrase_dialog(ctx);
    } else if (std::holds_alternative<modal::FactoryReset>(ctx.session.modal)) {
        factory_reset_dialog(ctx);
    } else if (const auto* csv = std::get_if<modal::ImportCsvFolderName>(&ctx.session.modal)) {
        const std::filesystem::path path = csv->path;
        import_csv_folder_name_dialog(ctx, path);
    } else if (const auto* psafe = std::get_if<modal::ImportPasswordSafePassword>(&ctx.session.modal)) {
        const std::filesystem::path path = psafe->path;
        import_password_safe_password_dialog(ctx, path);
    } else if (std::holds_alternative<modal::Importing>(ctx.session.modal)) {
        importing_dialog(ctx);
    } else if (std::holds_alternative<modal::RollbackWarning>(ctx.session.modal)) {
        rollback_warning_dialog(ctx);
    } else if (std::holds_alternative<modal::RemoteRekeyed>(ctx.session.modal)) {
        remote_rekeyed_dialog(ctx);
    }
}

void apply_modal_effects(app::App& app, ModalEffects& effects) {
    if (effects.app_toast) app.post_toast(std::move(*effects.app_toast));
    if (effects.wipe_secrets) app.wipe_secrets();
    effects = {};
}

}  // namespace tarnwick::views::vault
