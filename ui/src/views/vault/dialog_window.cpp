/*
 * Runs the one open vault dialog in two steps, drawing and applying. While drawing,
 * show_dialog_window opens a window for a modal that has a title, and draw_modal_contents picks
 * the drawing function by the modal's type and wraps its answer in the matching asked type.
 * Afterwards apply_vault_dialog_action picks the apply function by that tag and lets it change the
 * session. Both steps share the modal and the form buffers: the answer carries ids, paths and
 * choices, but typed text stays in the form, so the form must not be cleared between the two.
 */
#include "views/vault/dialog_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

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

// Inherits from a set of lambdas and brings their call operators into one overload set, so
// std::visit chooses the handler by the type of the held alternative.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas in the braces, whose types cannot
// be written out.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The titles; the dialogs drawn elsewhere (the entry form in the inspector, the settings modal)
// have none.
constexpr std::string_view title_of(const modal::None&) { return ""; }
// dialog_title instantiates title_of for the alternatives of VaultModal, so a new modal type
// without an overload here fails to compile instead of opening an unnamed window.
constexpr std::string_view title_of(const modal::NewFolder&) { return "New Folder"; }
// The empty title is the signal that makes show_dialog_window return before it touches ImGui.
constexpr std::string_view title_of(const modal::NewEntry&) { return ""; }
constexpr std::string_view title_of(const modal::EditEntry&) { return ""; }
constexpr std::string_view title_of(const modal::RenameFolder&) { return "Rename Folder"; }
constexpr std::string_view title_of(const modal::Settings&) { return ""; }
constexpr std::string_view title_of(const modal::About&) { return "About Tarnwick"; }
constexpr std::string_view title_of(const modal::UserGuide&) { return "User Guide"; }
constexpr std::string_view title_of(const modal::OpenSourceNotices&) { return "Open-Source Notices"; }
constexpr std::string_view title_of(const modal::ConfirmDeleteFolder&) { return "Confirm Delete"; }
constexpr std::string_view title_of(const modal::ConfirmDeleteEntry&) { return "Confirm Delete"; }
constexpr std::string_view title_of(const modal::MoveFolder&) { return "Select Destination"; }
constexpr std::string_view title_of(const modal::MoveEntry&) { return "Select Destination"; }
constexpr std::string_view title_of(const modal::ImportCsvFolderName&) { return "Import Folder Name"; }
constexpr std::string_view title_of(const modal::ImportPasswordSafePassword&) {
    return "Password Safe Master Password";
}
constexpr std::string_view title_of(const modal::Importing&) { return "Importing..."; }
constexpr std::string_view title_of(const modal::FactoryReset&) { return "Factory Reset"; }
constexpr std::string_view title_of(const modal::RollbackWarning&) { return "Cloud Version Warning"; }
constexpr std::string_view title_of(const modal::ChangePassphrase&) { return "Change Master Passphrase"; }
constexpr std::string_view title_of(const modal::RemoteRekeyed&) { return "Vault Changed on Another Device"; }

// The dialog frame. Its outline is given premultiplied (133, 133, 133, 60): brighter than its own
// alpha, which straight alpha cannot express, so the alpha is raised to the brightest channel,
// keeping the light it adds and darkening what shows through a little.
constexpr float kDialogMargin = 18.0F;
constexpr float kDialogRounding = 12.0F;
constexpr float kDialogOutline = 1.5F;
// Worked out: 133 is the brightest channel, so alpha becomes 133/255 (about 0.52) and the colour
// 133/133 = 1.0. Blending adds 1.0 * 133/255, the same light as before, but lets through about 48%
// of the background where an alpha of 60 would let through about 76%.
const ImVec4 kDialogOutlineColour(1.0F, 1.0F, 1.0F, 133.0F / 255.0F);
const ImVec4 kDialogFill(20.0F / 255.0F, 22.0F / 255.0F, 28.0F / 255.0F, 1.0F);

// The false turns key repeat off: holding Escape counts as one press, so it cannot go on to close
// a dialog that opens while the key is still down.
bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

}  // namespace

// The returned view points at a string literal, not into the modal, so it stays valid after the
// modal is replaced.
std::string_view dialog_title(const VaultModal& m) {
    return std::visit([](const auto& d) { return title_of(d); }, m);
}

bool escape_closes(const VaultModal& m) { return !is_pending_cloud_decision(m); }

bool uses_dialog_frame(const VaultModal& m) {
    return std::holds_alternative<modal::FactoryReset>(m) || std::holds_alternative<modal::RollbackWarning>(m) ||
           std::holds_alternative<modal::ChangePassphrase>(m) || std::holds_alternative<modal::RemoteRekeyed>(m);
}

// Begin and End must stay paired, and so must the style pushes and pops, so the only early return
// comes before them. The modal itself is not replaced here: the answer goes back to the caller,
// which applies it once the window has ended.
VaultDialogAction show_dialog_window(const DialogView& view, DialogState& st) {
    const std::string_view title = dialog_title(st.modal);
    if (title.empty()) return std::monostate{};
    const std::string name(title);  // ImGui wants it terminated

    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    // About loses its title bar, but its title still goes to Begin as the window's identity.
    if (std::holds_alternative<modal::About>(st.modal)) flags |= ImGuiWindowFlags_NoTitleBar;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of 0.5, 0.5 puts the window's middle, not its top left corner, on the viewport's
    // centre. ImGuiCond_Always repeats this each frame, so the window stays centred when the
    // viewport or its own size changes.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5F, 0.5F));

    // ImGui reads the frame's style when the window begins; what is drawn inside keeps the standard one.
    const bool framed = uses_dialog_frame(st.modal);
    // The result is kept in a constant so that the pushes here and the pops after Begin follow the
    // same decision.
    if (framed) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kDialogMargin, kDialogMargin));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kDialogRounding);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, kDialogOutline);
        ImGui::PushStyleColor(ImGuiCol_Border, kDialogOutlineColour);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, kDialogFill);
    }
    // The null pointer means no close button: a dialog ends through its own buttons or Escape.
    const bool visible = ImGui::Begin(name.c_str(), nullptr, flags);
    if (framed) {
        // The counts must match the pushes above: two colours and three variables. A push added
        // there without raising its count here would leave the style stack unbalanced and leak the
        // frame's look into later windows.
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(3);
    }
    VaultDialogAction action;
    // When Begin reports that nothing of the window shows, the contents are skipped and action
    // keeps its default, std::monostate, which applies as nothing.
    if (visible) action = draw_modal_contents(view, st);
    // An auto-sized window takes the size its content had in the previous frame, and is centred by
    // it: when the content changes (a warning and another button row appear), this frame places it
    // by the old size. Another frame draws it at its new size and place.
    // Measured as ImGui measures it for the next frame's size.
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 used(
        std::floor(std::max(window->DC.CursorMaxPos.x, window->DC.IdealMaxPos.x) - window->DC.CursorStartPos.x),
        std::floor(std::max(window->DC.CursorMaxPos.y, window->DC.IdealMaxPos.y) - window->DC.CursorStartPos.y));
    // ContentSizeIdeal was set in Begin from the previous frame's contents, so the comparison
    // tells whether this frame drew something of another size. If the contents grow from 120 to
    // 160 pixels high, the difference of 40 asks for one more frame; there both values are 160 and
    // the requests stop. The half pixel keeps float noise from causing endless repaints.
    const bool settled =
        std::abs(used.x - window->ContentSizeIdeal.x) < 0.5F && std::abs(used.y - window->ContentSizeIdeal.y) < 0.5F;
    // ImGui requires End even when Begin returned false. The measurements are taken before it
    // because End makes another window the current one.
    ImGui::End();
    if (visible && !settled) gui::request_repaint();
    return action;
}

VaultDialogAction draw_modal_contents(const DialogView& view, DialogState& st) {
    // Tested before the dialog draws, so in the frame that Escape closes it no button or field is
    // submitted and nothing else can be asked. For a cloud decision the key is ignored here and
    // the dialog draws as usual.
    if (escape_pressed() && escape_closes(st.modal)) return asked::Close{};
    EntryFormBuffers& form = st.form;
    // The fallback for modals without a handler below. It does not shadow the others: at an equal
    // match overload resolution prefers a plain function to a template, and the handlers that take
    // a mutable reference fit the mutable modal better than its const reference.
    const auto none = [](const auto&) -> VaultDialogAction { return std::monostate{}; };
    return std::visit(
        Overloaded{
            none,
            [&](const modal::NewFolder& d) -> VaultDialogAction {
                // The answer has no name in it. The text is in form.title, where
                // apply_vault_dialog_action reads it for both the new folder and the rename
                // dialog.
                return asked::NewFolder{d.parent_id, draw_new_folder({form.title, st.focus_frames})};
            },
            [&](const modal::RenameFolder& d) -> VaultDialogAction {
                return asked::RenameFolder{d.folder_id, draw_rename_folder({form.title, st.focus_frames})};
            },
            [&](const modal::ConfirmDeleteFolder& d) -> VaultDialogAction {
                return asked::DeleteFolder{d.folder_id, draw_confirm_delete_folder()};
            },
            [&](const modal::ConfirmDeleteEntry& d) -> VaultDialogAction {
                return asked::DeleteEntry{d.entry_id, draw_confirm_delete_entry()};
            },
            [&](const modal::MoveFolder& d) -> VaultDialogAction {
                // The lookup gives null when the folder is no longer in the tree; its height then
                // counts as 0, so the list can still be drawn. Otherwise the height lets the list
                // leave out destinations where the moved subtree would become too deep.
                const ::tarnwick::vault::Folder* moved = view.vault.root.find_folder(d.folder_id);
                const DestinationView destinations{view.vault.root, d.folder_id,
                                                   moved != nullptr ? moved->max_depth() : 0};
                return asked::MoveFolder{d.folder_id, draw_move_folder(destinations)};
            },
            [&](const modal::MoveEntry& d) -> VaultDialogAction {
                // An entry has no subfolders to fit in, and draw_move_entry reads only the tree
                // from this view, so the height of 0 limits nothing.
                return asked::MoveEntry{d.entry_id, draw_move_entry(DestinationView{view.vault.root, d.entry_id, 0})};
            },
            [&](const modal::About&) -> VaultDialogAction { return asked::Help{draw_about()}; },
            [&](const modal::UserGuide&) -> VaultDialogAction {
                // Parsed before drawing by the frame, which opened this dialog's window over it.
                if (view.user_guide == nullptr) return std::monostate{};
                return asked::Help{draw_user_guide(UserGuideView{*view.user_guide})};
            },
            [&](const modal::OpenSourceNotices&) -> VaultDialogAction {
                return asked::Help{draw_open_source_notices()};
            },
            [&](const modal::ImportCsvFolderName& d) -> VaultDialogAction {
                return asked::ImportCsvFolderName{
                    d.path, draw_import_csv_folder_name({form.title, st.focus_frames, form.show_password})};
            },
            [&](const modal::ImportPasswordSafePassword& d) -> VaultDialogAction {
                // The password goes into form.password, unlike the CSV folder name, which uses
                // form.title; the apply step has to read the same buffer.
                return asked::ImportPasswordSafePassword{
                    d.path, draw_import_password_safe_password({form.password, st.focus_frames, form.show_password})};
            },
            [&](const modal::Importing&) -> VaultDialogAction { return asked::Importing{draw_importing()}; },
            [&](modal::FactoryReset& d) -> VaultDialogAction {
                const FactoryResetView reset_view{view.drive_connected, view.offline_with_token_cache, view.busy,
                                                  view.caps_lock_on};
                return asked::FactoryReset{draw_factory_reset(reset_view, d, st.focus_frames, form.show_password)};
            },
            [&](const modal::RollbackWarning& d) -> VaultDialogAction {
                // A job pointer that is set means the dialog's earlier choice is still being
                // carried out, which the view reports as working, separately from a save or sync
                // pass.
                return asked::Rollback{
                    draw_rollback_warning({d.remote_serial, d.local_serial, view.busy, d.job != nullptr})};
            },
            [&](modal::ChangePassphrase& d) -> VaultDialogAction {
                const ChangePassphraseView change_view{view.passphrase_change_block, view.read_only, view.caps_lock_on};
                return asked::ChangePassphrase{
                    draw_change_passphrase(change_view, d, st.focus_frames, form.show_password)};
            },
            [&](modal::RemoteRekeyed& d) -> VaultDialogAction {
                return asked::RemoteRekeyed{
                    draw_remote_rekeyed({view.busy, view.caps_lock_on}, d, st.focus_frames, form.show_password)};
            },
        },
        st.modal);
}

void apply_vault_dialog_action(ModalContext& ctx, VaultDialogAction action) {
    state::VaultSession& s = ctx.session;
    // Both bundles give the apply functions access to the session's own members, so closing the
    // dialog or posting a toast through them changes the session directly.
    const TreeDialogTarget tree{s.vault, s.modal, s.toast};
    const ImportTarget import{s.vault, s.key, s.modal, s.import_job, s.toast};
    // Whether the dialog that asked is still the open one.
    const auto open = [&s]<typename Dialog>(std::type_identity<Dialog>) {
        // The type_identity argument is there only to name the dialog type, which a call to a
        // generic lambda cannot state briefly. The check matters because the action was recorded
        // while drawing: if the modal has changed since, its id or typed text belongs to a dialog
        // that is gone.
        return std::holds_alternative<Dialog>(s.modal);
    };
    using std::type_identity;
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](const asked::Close&) {
                       // Replacing the dialog releases it, which wipes any passphrase it held.
                       s.modal = modal::None{};
                   },
                   [&](const asked::NewFolder& a) {
                       if (open(type_identity<modal::NewFolder>{}))
                           apply_new_folder(tree, a.parent_id, s.form.title, a.action);
                   },
                   [&](const asked::RenameFolder& a) {
                       if (open(type_identity<modal::RenameFolder>{}))
                           apply_rename_folder(tree, a.folder_id, s.form.title, a.action);
                   },
                   [&](const asked::DeleteFolder& a) {
                       if (open(type_identity<modal::ConfirmDeleteFolder>{}))
                           apply_delete_folder(s.vault, a.folder_id, a.choice, s.modal);
                   },
                   [&](const asked::DeleteEntry& a) {
                       // The selection goes along so that a deleted entry does not stay selected
                       // or revealed.
                       if (open(type_identity<modal::ConfirmDeleteEntry>{}))
                           apply_delete_entry(s.vault, a.entry_id, a.choice, s.modal, ctx.selection);
                   },
                   [&](const asked::MoveFolder& a) {
                       if (open(type_identity<modal::MoveFolder>{})) apply_move_folder(tree, a.folder_id, a.action);
                   },
                   [&](const asked::MoveEntry& a) {
                       if (open(type_identity<modal::MoveEntry>{})) apply_move_entry(tree, a.entry_id, a.action);
                   },
                   [&](const asked::Help& a) { apply_help_action(s.modal, a.action); },
                   [&](const asked::ImportCsvFolderName& a) {
                       if (open(type_identity<modal::ImportCsvFolderName>{}))
                           apply_import_csv_folder_name(import, a.path, s.form.title, a.action);
                   },
                   [&](const asked::ImportPasswordSafePassword& a) {
                       if (open(type_identity<modal::ImportPasswordSafePassword>{}))
                           apply_import_password_safe_password(import, a.path, s.form.password, a.action);
                   },
                   [&](const asked::Importing& a) {
                       // Polling needs the Importing dialog to be open still; otherwise neither
                       // the job nor the button is looked at.
                       if (!open(type_identity<modal::Importing>{})) return;
                       // The job is polled before the button is applied. If the import ends in the
                       // same frame as a click, the result counts and the click is dropped.
                       if (poll_import(import, s.form.password) == ImportProgress::Waiting)
                           apply_importing(import, a.action);
                   },
                   [&](const asked::FactoryReset& a) {
                       if (open(type_identity<modal::FactoryReset>{})) apply_factory_reset(ctx, a.flags);
                   },
                   [&](const asked::Rollback& a) { apply_rollback_choice(ctx, a.choice); },
                   [&](const asked::ChangePassphrase& a) {
                       if (open(type_identity<modal::ChangePassphrase>{})) apply_change_passphrase(ctx, a.action);
                   },
                   [&](const asked::RemoteRekeyed& a) { apply_rekeyed_action(ctx, a.action); },
               },
               action);
}

}  // namespace tarnwick::views::vault
