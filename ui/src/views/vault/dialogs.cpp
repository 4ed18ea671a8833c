#include "views/vault/dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "app.h"
#include "clock.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "views/widgets.h"

namespace tarnwick::views::vault {
namespace {

// The dialog windows size to their content, and ImGui sizes a field from the window's width: a
// fixed width keeps the two from chasing each other.
constexpr float kNameFieldWidth = 220.0F;
constexpr float kDestinationListMinWidth = 240.0F;
// The focus is requested during the first frames of a dialog: ImGui may drop a request made while
// the window is still being laid out.
constexpr std::uint8_t kFocusFrames = 5;

void close(VaultModal& modal) { modal = modal::None{}; }

void post(std::optional<state::Toast>& toast, const ::tarnwick::vault::VaultError& error) {
    toast = state::Toast{::tarnwick::vault::user_text(error), app::now()};
}

bool name_field(std::string_view label, SecretString& name, std::uint8_t& focus_frames) {
    gui::text(label);
    ImGui::SameLine();
    if (focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
    gui::FieldOptions options;
    options.width = kNameFieldWidth;
    options.flags = ImGuiInputTextFlags_EnterReturnsTrue;
    return gui::text_field(kNameFieldLabel, name, options).entered;
}

// The first button or Enter, with something typed.
bool submitted(std::string_view main_button, const SecretString& name, bool entered) {
    const bool clicked = gui::button(main_button);
    return (clicked || entered) && !name.empty();
}

bool cancel_button() {
    ImGui::SameLine();
    return gui::button(kCancel);
}

void centred_question(std::string_view question) {
    centred_text(question);
    space(10);
}

// "Delete" and "Cancel" centred; 1 for Delete, 2 for Cancel, 0 for neither.
int delete_row() {
    return centered_row("##confirm_delete_row", 120, [] {
        if (gui::button(kDelete)) return 1;
        ImGui::SameLine();
        return gui::button(kCancel) ? 2 : 0;
    });
}

// The row's arrow button, then the folder's name ("Root" for the folder whose id is "root").
bool destination_row(const ::tarnwick::vault::Folder& folder) {
    const bool clicked = move_folder_here_button(folder.id.view());
    ImGui::SameLine();
    gui::text(folder.id == ::tarnwick::vault::kRootId ? kRootLabel : folder.name.view());
    return clicked;
}

// Runs `rows` inside a child window of the size its content measured in the previous frame, at
// most kDestinationListMaxHeight tall (ImGui 1.86 children do not size to their content).
template <typename Rows>
std::optional<std::string> destination_scroll_area(Rows&& rows) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID width_id = ImGui::GetID("##destination_width");
    const ImGuiID height_id = ImGui::GetID("##destination_height");
    const float content_width = storage->GetFloat(width_id, kDestinationListMinWidth);
    const float content_height = storage->GetFloat(height_id, ImGui::GetFrameHeight());
    const bool scrolls = content_height > kDestinationListMaxHeight;
    const ImVec2 size(
        std::max(kDestinationListMinWidth, content_width + (scrolls ? ImGui::GetStyle().ScrollbarSize : 0)),
        std::min(content_height, kDestinationListMaxHeight));
    std::optional<std::string> chosen;
    if (ImGui::BeginChild("##destinations", size)) {
        chosen = rows();
        const ImGuiWindow* child = ImGui::GetCurrentWindow();
        const float used_width = child->DC.CursorMaxPos.x - child->DC.CursorStartPos.x;
        const float used_height = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
        if (std::abs(used_width - content_width) > 0.5F || std::abs(used_height - content_height) > 0.5F) {
            storage->SetFloat(width_id, used_width);
            storage->SetFloat(height_id, used_height);
            gui::request_repaint();
        }
    }
    ImGui::EndChild();
    return chosen;
}

// depth + 1 + height, saturating: the depth the deepest folder of the moved subtree would reach.
std::size_t depth_below(std::size_t depth, std::size_t height) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (depth > kMax - 1) return kMax;
    const std::size_t child = depth + 1;
    return height > kMax - child ? kMax : child + height;
}

// The subfolders of `folder`, drawn by `rows`, in an indented block keyed by the folder's id.
template <typename Rows>
std::optional<std::string> indented_subfolders(const ::tarnwick::vault::Folder& folder, Rows&& rows) {
    std::optional<std::string> chosen;
    if (folder.subfolders.empty()) return chosen;
    const std::string_view id = folder.id.view();
    ImGui::PushID(id.data(), id.data() + id.size());
    ImGui::Indent();
    for (const ::tarnwick::vault::Folder& sub : folder.subfolders) {
        if (auto c = rows(sub); c.has_value() && !chosen.has_value()) chosen = std::move(c);
    }
    ImGui::Unindent();
    ImGui::PopID();
    return chosen;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Name dialogs

bool new_folder_name_field(SecretString& name, std::uint8_t& focus_frames) {
    return name_field(kNameLabel, name, focus_frames);
}

bool rename_folder_field(SecretString& name, std::uint8_t& focus_frames) {
    return name_field(kNewNameLabel, name, focus_frames);
}

void new_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view parent_id, const SecretString& name,
                        bool entered, VaultModal& modal, std::optional<state::Toast>& toast) {
    const bool submit = submitted(kCreate, name, entered);
    const bool cancel = cancel_button();
    if (submit) {
        // The name exactly as typed: leading and trailing spaces are the user's choice.
        if (auto added = vault.add_folder(parent_id, name.view()); !added.has_value()) post(toast, added.error());
        close(modal);
    } else if (cancel) {
        close(modal);
    }
}

void rename_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view folder_id, const SecretString& name,
                           bool entered, VaultModal& modal, std::optional<state::Toast>& toast) {
    const bool submit = submitted(kSave, name, entered);
    const bool cancel = cancel_button();
    if (submit) {
        if (auto renamed = vault.rename_folder(folder_id, name.view()); !renamed.has_value()) {
            post(toast, renamed.error());
        }
        close(modal);
    } else if (cancel) {
        close(modal);
    }
}

void new_folder_dialog(ModalContext& ctx, std::string_view parent_id) {
    const bool entered = new_folder_name_field(ctx.title_buffer, ctx.app.focus_frames);
    new_folder_buttons(ctx.session.vault, parent_id, ctx.title_buffer, entered, ctx.modal, ctx.toast);
}

void rename_folder_dialog(ModalContext& ctx, std::string_view folder_id) {
    const bool entered = rename_folder_field(ctx.title_buffer, ctx.app.focus_frames);
    space(5);
    rename_folder_buttons(ctx.session.vault, folder_id, ctx.title_buffer, entered, ctx.modal, ctx.toast);
}

// ---------------------------------------------------------------------------------------------
// Delete confirmations

void confirm_delete_folder_body() { centred_question(kDeleteFolderQuestion); }

void confirm_delete_folder_buttons(::tarnwick::vault::Vault& vault, std::string_view folder_id, VaultModal& modal) {
    const int choice = delete_row();
    if (choice == 1) {
        // The removed folder goes out of scope here, which wipes its ids and names; a refusal (the
        // root, a folder that vanished) has nothing to tell the user.
        (void)vault.delete_folder(folder_id);
    }
    if (choice != 0) close(modal);
}

void confirm_delete_entry_body() { centred_question(kDeleteEntryQuestion); }

void confirm_delete_entry_buttons(::tarnwick::vault::Vault& vault, std::string_view entry_id, VaultModal& modal,
                                  app::App& app) {
    const int choice = delete_row();
    if (choice == 1) {
        (void)vault.delete_entry(entry_id);
        if (app.selected_entry_id.has_value() && app.selected_entry_id->view() == entry_id) {
            app::clear_secret_slots(app);
        } else if (auto revealed = std::exchange(app.revealed_password, std::nullopt)) {
            revealed->entry_id.clear();
        }
    }
    if (choice != 0) close(modal);
}

void confirm_delete_folder_dialog(ModalContext& ctx, std::string_view folder_id) {
    confirm_delete_folder_body();
    confirm_delete_folder_buttons(ctx.session.vault, folder_id, ctx.modal);
}

void confirm_delete_entry_dialog(ModalContext& ctx, std::string_view entry_id) {
    confirm_delete_entry_body();
    confirm_delete_entry_buttons(ctx.session.vault, entry_id, ctx.modal, ctx.app);
}

// ---------------------------------------------------------------------------------------------
// Select Destination

bool move_folder_here_button(std::string_view target_id) {
    return gui::button(std::string(kMoveHere) + "##" + std::string(target_id));
}

bool move_entry_here_button(std::string_view target_id) { return move_folder_here_button(target_id); }

std::optional<std::string> folder_destination_rows(const ::tarnwick::vault::Folder& tree,
                                                   const ::tarnwick::vault::Folder& folder, std::size_t depth,
                                                   std::string_view moved_id, std::size_t moved_height) {
    if (folder.id == moved_id) return std::nullopt;
    if (tree.is_in_subtree(folder.id.view(), moved_id)) return std::nullopt;
    if (depth_below(depth, moved_height) > ::tarnwick::vault::kMaxFolderDepth) return std::nullopt;
    std::optional<std::string> chosen;
    if (destination_row(folder)) chosen = std::string(folder.id.view());
    auto below = indented_subfolders(folder, [&](const ::tarnwick::vault::Folder& sub) {
        return folder_destination_rows(tree, sub, depth + 1, moved_id, moved_height);
    });
    return chosen.has_value() ? chosen : below;
}

std::optional<std::string> entry_destination_rows(const ::tarnwick::vault::Folder& folder) {
    std::optional<std::string> chosen;
    if (destination_row(folder)) chosen = std::string(folder.id.view());
    auto below =
        indented_subfolders(folder, [](const ::tarnwick::vault::Folder& sub) { return entry_destination_rows(sub); });
    return chosen.has_value() ? chosen : below;
}

// The rows are drawn from the live tree and only name the chosen target; the move runs once they
// are all drawn, so the tree never changes under the loop that walks it.
void move_folder_list(::tarnwick::vault::Vault& vault, std::string_view folder_id, VaultModal& modal,
                      std::optional<state::Toast>& toast) {
    gui::text(kSelectDestination);
    const ::tarnwick::vault::Folder* moved = vault.root.find_folder(folder_id);
    const std::size_t height = moved != nullptr ? moved->max_depth() : 0;
    const auto target =
        destination_scroll_area([&] { return folder_destination_rows(vault.root, vault.root, 0, folder_id, height); });
    const bool cancel = gui::button(kCancel);
    if (target.has_value()) {
        if (auto moved_ok = vault.move_folder(folder_id, *target); !moved_ok.has_value()) post(toast, moved_ok.error());
        close(modal);
    } else if (cancel) {
        close(modal);
    }
}

void move_entry_list(::tarnwick::vault::Vault& vault, std::string_view entry_id, VaultModal& modal,
                     std::optional<state::Toast>& toast) {
    gui::text(kSelectDestination);
    const auto target = destination_scroll_area([&] { return entry_destination_rows(vault.root); });
    const bool cancel = gui::button(kCancel);
    if (target.has_value()) {
        if (auto moved = vault.move_entry(entry_id, *target); !moved.has_value()) post(toast, moved.error());
        close(modal);
    } else if (cancel) {
        close(modal);
    }
}

void move_folder_dialog(ModalContext& ctx, std::string_view folder_id) {
    move_folder_list(ctx.session.vault, folder_id, ctx.modal, ctx.toast);
}

void move_entry_dialog(ModalContext& ctx, std::string_view entry_id) {
    move_entry_list(ctx.session.vault, entry_id, ctx.modal, ctx.toast);
}

}  // namespace tarnwick::views::vault
