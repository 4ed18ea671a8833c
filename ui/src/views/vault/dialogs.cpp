/*
 * Implements the dialogs that name, delete and move folders and entries. The draw functions change
 * nothing in the vault: they turn a frame's input into an action or choice, which the matching
 * apply function carries out later. An answer closes the dialog even if the vault refuses the
 * change; a refused add, rename or move also leaves a toast. The destination list is a recursive
 * walk over the folder tree inside a scroll area, whose measured size is kept in ImGui's storage
 * from one frame to the next.
 */
#include "views/vault/dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "state/clock.h"

namespace tarnwick::views::vault {
namespace {

// The dialog windows size to their content, and ImGui sizes a field from the window's width: a
// fixed width keeps the two from chasing each other.
constexpr float kNameFieldWidth = 220.0F;
// Also the width assumed before the list has been measured for the first time.
constexpr float kDestinationListMinWidth = 240.0F;

// Destroys the open dialog's record, so an id viewed inside it would dangle afterwards. The apply
// functions call this last, once they have finished with their ids.
void close(VaultModal& modal) { modal = modal::None{}; }

// Replaces a toast that is still showing; the time stamp is taken at the moment of the failure.
void post(std::optional<state::Toast>& toast, const ::tarnwick::vault::VaultError& error) {
    toast = state::Toast{::tarnwick::vault::user_text(error), state::now()};
}

// Returns true in the frame in which Enter is pressed in the field.
bool name_field(std::string_view label, SecretString& name, std::uint8_t& focus_frames) {
    gui::text(label);
    ImGui::SameLine();
    // SetKeyboardFocusHere acts on the next widget, so it has to come before the field. The
    // repaint request makes the following frames happen without input, until the counter reaches
    // kFocusFrames and the user can move the focus freely.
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
    // The button is drawn before the test, so pressing Enter does not make it vanish for a frame.
    // An empty name submits nothing, while a single space counts as typed.
    const bool clicked = gui::button(main_button);
    return (clicked || entered) && !name.empty();
}

bool cancel_button() {
    ImGui::SameLine();
    return gui::button(kCancel);
}

void centred_question(std::string_view question) {
    gui::centred_text(question);
    gui::space(10);
}

// "Delete" and "Cancel" centred.
DeleteChoice delete_row() {
    return gui::centered_row("##confirm_delete_row", 120, [] {
        // A click on Delete returns before Cancel is submitted, so Cancel is missing from that one
        // frame; applying the choice then closes the dialog.
        if (gui::button(kDelete)) return DeleteChoice::Delete;
        ImGui::SameLine();
        return gui::button(kCancel) ? DeleteChoice::Cancel : DeleteChoice::None;
    });
}

// The row's arrow button, then the folder's name ("Root" for the folder whose id is "root").
bool destination_row(const ::tarnwick::vault::Folder& folder) {
    const bool clicked = move_here_button(folder.id.view());
    ImGui::SameLine();
    gui::text(folder.id == ::tarnwick::vault::kRootId ? kRootLabel : folder.name.view());
    return clicked;
}

// Runs `rows` inside a child window of the size its content measured in the previous frame, at
// most kDestinationListMaxHeight tall (ImGui 1.86 children do not size to their content).
template <typename Rows>
std::optional<std::string> destination_scroll_area(Rows&& rows) {
    // Storage and ids are taken from the dialog's window, before BeginChild: inside the child,
    // both calls would refer to the child's own storage and id stack.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID width_id = ImGui::GetID("##destination_width");
    const ImGuiID height_id = ImGui::GetID("##destination_height");
    const float content_width = storage->GetFloat(width_id, kDestinationListMinWidth);
    const float content_height = storage->GetFloat(height_id, ImGui::GetFrameHeight());
    // A list that scrolls gets the scrollbar's width on top, so the bar does not cover the rows.
    // With content 300 wide and a 14 pixel bar the child is 314 wide; content 200 wide gives 214,
    // which is raised to the minimum of 240.
    const bool scrolls = content_height > kDestinationListMaxHeight;
    const ImVec2 size(
        std::max(kDestinationListMinWidth, content_width + (scrolls ? ImGui::GetStyle().ScrollbarSize : 0)),
        std::min(content_height, kDestinationListMaxHeight));
    std::optional<std::string> chosen;
    if (ImGui::BeginChild("##destinations", size)) {
        chosen = rows();
        const ImGuiWindow* child = ImGui::GetCurrentWindow();
        // Scrolling shifts both positions alike, so their difference is the full size of the
        // content, including rows out of view.
        const float used_width = child->DC.CursorMaxPos.x - child->DC.CursorStartPos.x;
        const float used_height = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
        // A change of size is stored and drawn in a further frame. Differences up to half a pixel
        // are ignored, or rounding could keep the window repainting: 240 against 240.3 is left
        // alone, 240 against 262 is stored.
        if (std::abs(used_width - content_width) > 0.5F || std::abs(used_height - content_height) > 0.5F) {
            storage->SetFloat(width_id, used_width);
            storage->SetFloat(height_id, used_height);
            gui::request_repaint();
        }
    }
    // ImGui requires EndChild whatever BeginChild returned.
    ImGui::EndChild();
    return chosen;
}

// depth + 1 + height, saturating: the depth the deepest folder of the moved subtree would reach.
std::size_t depth_below(std::size_t depth, std::size_t height) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Both tests run before the additions they protect, so nothing wraps round to a small,
    // acceptable depth. Depth 2 with height 3 gives 3 + 3 = 6.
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
    // The id is passed as a begin and end pointer because a string_view need not be terminated.
    ImGui::PushID(id.data(), id.data() + id.size());
    ImGui::Indent();
    for (const ::tarnwick::vault::Folder& sub : folder.subfolders) {
        // The row is drawn before the test for an earlier choice, so a click does not hide the
        // siblings below it for a frame. The first choice is the one kept.
        if (auto c = rows(sub); c.has_value() && !chosen.has_value()) chosen = std::move(c);
    }
    ImGui::Unindent();
    ImGui::PopID();
    return chosen;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Name dialogs

NameDialogAction draw_new_folder(NameDialogState st) {
    const bool entered = name_field(kNameLabel, st.name, st.focus_frames);
    NameDialogAction action;
    action.submit = submitted(kCreate, st.name, entered);
    action.cancel = cancel_button();
    return action;
}

NameDialogAction draw_rename_folder(NameDialogState st) {
    const bool entered = name_field(kNewNameLabel, st.name, st.focus_frames);
    gui::space(5);
    NameDialogAction action;
    action.submit = submitted(kSave, st.name, entered);
    action.cancel = cancel_button();
    return action;
}

void apply_new_folder(TreeDialogTarget target, std::string_view parent_id, const SecretString& name,
                      const NameDialogAction& action) {
    // Submit is tested first, so it wins if Enter and Cancel arrive in the same frame.
    if (action.submit) {
        // The name exactly as typed: leading and trailing spaces are the user's choice.
        if (auto added = target.vault.add_folder(parent_id, name.view()); !added.has_value()) {
            post(target.toast, added.error());
        }
        close(target.modal);
    } else if (action.cancel) {
        close(target.modal);
    }
}

void apply_rename_folder(TreeDialogTarget target, std::string_view folder_id, const SecretString& name,
                         const NameDialogAction& action) {
    if (action.submit) {
        if (auto renamed = target.vault.rename_folder(folder_id, name.view()); !renamed.has_value()) {
            post(target.toast, renamed.error());
        }
        close(target.modal);
    } else if (action.cancel) {
        close(target.modal);
    }
}

// ---------------------------------------------------------------------------------------------
// Delete confirmations

DeleteChoice draw_confirm_delete_folder() {
    centred_question(kDeleteFolderQuestion);
    return delete_row();
}

DeleteChoice draw_confirm_delete_entry() {
    centred_question(kDeleteEntryQuestion);
    return delete_row();
}

void apply_delete_folder(::tarnwick::vault::Vault& vault, std::string_view folder_id, DeleteChoice choice,
                         VaultModal& modal) {
    if (choice == DeleteChoice::Delete) {
        // The removed folder goes out of scope here, which wipes its ids and names; a refusal (the
        // root, a folder that vanished) has nothing to tell the user.
        (void)vault.delete_folder(folder_id);
    }
    // None means no button was pressed, and the dialog stays open for the next frame.
    if (choice != DeleteChoice::None) close(modal);
}

void apply_delete_entry(::tarnwick::vault::Vault& vault, std::string_view entry_id, DeleteChoice choice,
                        VaultModal& modal, EntrySlots slots) {
    // The id is compared again after the deletion, so it must not be a view into the entry being
    // deleted.
    if (choice == DeleteChoice::Delete) {
        (void)vault.delete_entry(entry_id);
        if (slots.selected_entry_id.has_value() && slots.selected_entry_id->view() == entry_id) {
            // The slot is emptied first, and the id taken out of it is then cleared.
            if (auto selected = std::exchange(slots.selected_entry_id, std::nullopt)) selected->clear();
        }
        // A revealed password is dropped whichever entry it belongs to.
        if (auto revealed = std::exchange(slots.revealed_password, std::nullopt)) revealed->entry_id.clear();
    }
    if (choice != DeleteChoice::None) close(modal);
}

// ---------------------------------------------------------------------------------------------
// Select Destination

bool move_here_button(std::string_view target_id) {
    // ImGui hides the part after ## but includes it in the widget's id, which keeps buttons with
    // the same caption apart.
    return gui::button(std::string(kMoveHere) + "##" + std::string(target_id));
}

std::optional<std::string> folder_destination_rows(const ::tarnwick::vault::Folder& tree,
                                                   const ::tarnwick::vault::Folder& folder, std::size_t depth,
                                                   std::string_view moved_id, std::size_t moved_height) {
    // Returning here cuts off the whole branch, so the folders below the moved one are not offered
    // either; a folder placed under itself would no longer hang from the root.
    if (folder.id == moved_id) return std::nullopt;
    if (tree.is_in_subtree(folder.id.view(), moved_id)) return std::nullopt;
    // Folders further down would only reach deeper, so the branch ends here. If the limit were 5
    // and the moved height 2, a folder at depth 2 would pass (2 + 1 + 2 = 5), and one at depth 3
    // would be left out with its subfolders.
    if (depth_below(depth, moved_height) > ::tarnwick::vault::kMaxFolderDepth) return std::nullopt;
    std::optional<std::string> chosen;
    if (destination_row(folder)) chosen = std::string(folder.id.view());
    auto below = indented_subfolders(folder, [&](const ::tarnwick::vault::Folder& sub) {
        return folder_destination_rows(tree, sub, depth + 1, moved_id, moved_height);
    });
    // The subfolders have been drawn by now in either case; the choice nearest the root wins.
    return chosen.has_value() ? chosen : below;
}

// No folder is left out here, not even the one the entry is in now.
std::optional<std::string> entry_destination_rows(const ::tarnwick::vault::Folder& folder) {
    std::optional<std::string> chosen;
    if (destination_row(folder)) chosen = std::string(folder.id.view());
    auto below =
        indented_subfolders(folder, [](const ::tarnwick::vault::Folder& sub) { return entry_destination_rows(sub); });
    return chosen.has_value() ? chosen : below;
}

MoveAction draw_move_folder(const DestinationView& view) {
    gui::text(kSelectDestination);
    MoveAction action;
    // The walk starts at the root with depth 0; the tree is passed twice because the first
    // argument stays the whole tree while the second descends.
    action.target = destination_scroll_area(
        [&] { return folder_destination_rows(view.tree, view.tree, 0, view.moved_id, view.moved_height); });
    action.cancel = gui::button(kCancel);
    return action;
}

MoveAction draw_move_entry(const DestinationView& view) {
    gui::text(kSelectDestination);
    MoveAction action;
    action.target = destination_scroll_area([&] { return entry_destination_rows(view.tree); });
    action.cancel = gui::button(kCancel);
    return action;
}

void apply_move_folder(TreeDialogTarget target, std::string_view folder_id, const MoveAction& action) {
    // A chosen folder takes precedence over Cancel, and with neither the dialog stays open.
    if (action.target.has_value()) {
        if (auto moved = target.vault.move_folder(folder_id, *action.target); !moved.has_value()) {
            post(target.toast, moved.error());
        }
        close(target.modal);
    } else if (action.cancel) {
        close(target.modal);
    }
}

void apply_move_entry(TreeDialogTarget target, std::string_view entry_id, const MoveAction& action) {
    if (action.target.has_value()) {
        if (auto moved = target.vault.move_entry(entry_id, *action.target); !moved.has_value()) {
            post(target.toast, moved.error());
        }
        close(target.modal);
    } else if (action.cancel) {
        close(target.modal);
    }
}

}  // namespace tarnwick::views::vault
