#include "views/auth/unlock.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "gui/images.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "utf8.h"
#include "views/auth/caution.h"
#include "views/secret_row.h"

namespace tarnwick::views::auth {
namespace {

constexpr float kFormWidth = 340;
// Frames the passphrase field waits for the focus after the screen appears.
constexpr std::uint8_t kFocusFrames = 5;
constexpr std::string_view kPassphraseField = "##unlock_passphrase";

// The error in red; when it holds "WARNING: ", only the part before it, and the part after it
// below, under its own heading in bold yellow.
void draw_error(std::string_view error) {
    constexpr std::string_view kWarning = "WARNING: ";
    const auto at = error.find(kWarning);
    if (at == std::string_view::npos) {
        gui::centred_text(error, 0, &gui::theme::kRedVec4);
        return;
    }
    gui::centred_text(utf8::trim_white_space(error.substr(0, at)), 0, &gui::theme::kRedVec4);
    gui::space(5);
    gui::centred_text("WARNING:\n" + std::string(utf8::trim_white_space(error.substr(at + kWarning.size()))), 16,
                      &gui::theme::kYellowVec4, gui::FontStyle::Bold);
}

}  // namespace

void hold_typing_for_unlock_field(PreUnlockState& st) {
    gui::hold_unread_typing(st.held_typing);
    st.held_enter = st.held_enter || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

namespace {

// The form inside the frame.
UnlockAction draw_form(const UnlockFormView& view, PreUnlockState& st) {
    UnlockAction action;
    gui::centred_text("Unlock Tarnwick", gui::kHeadingSize, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::centred_text("v1.0.40", 13, &gui::theme::kGreyVec4);
    gui::space(10);
    if (view.error != nullptr) {
        draw_error(*view.error);
        gui::space(10);
    }
    if (view.caution && caution_shown(view.facts, st.caution)) action.caution = draw_caution_box(st.caution);
    gui::centred_text("Enter Master Passphrase:", 0, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    // The field is the screen's only text field: it asks for the focus from the screen's first
    // frame, and again whenever it has lost it and nothing else is active (Enter on an empty field
    // ends its edit). ImGui gives the focus in the next frame and drops the typed characters of the
    // frame in which it does; a request made while another is pending takes the focus away again.
    // So until the field is active, whatever is typed (and an Enter) waits for it, and a request is
    // made only every other frame: a passphrase typed as soon as the window shows arrives whole.
    // The wait ends after a few frames without the focus; what waited is then dropped.
    bool enter_reached_field = false;
    const gui::FieldResult field = gui::centered_row(view.row_id, view.row_width, [&] {
        const bool active = gui::field_is_active(kPassphraseField);
        const bool asked_last_frame = st.focus_asked;
        st.focus_asked = false;
        if (active) {
            st.focus_frames = 0;
            enter_reached_field = !st.held_typing.empty() && st.held_enter;
            gui::requeue_held_typing(st.held_typing);
            st.held_enter = false;
        } else if (ImGui::GetActiveID() == 0 && st.focus_frames < kFocusFrames) {
            hold_typing_for_unlock_field(st);
            if (!asked_last_frame) {
                ImGui::SetKeyboardFocusHere();
                st.focus_asked = true;
            }
            ++st.focus_frames;
            gui::request_repaint();
        } else {
            st.drop_held_typing();
        }
        const gui::FieldResult row =
            secret_field_row(kPassphraseField, st.passphrase, st.revealed, ImGuiInputTextFlags_EnterReturnsTrue);
        if (enter_reached_field) gui::end_field_edit();
        return row;
    });
    if (view.facts.caps_lock_on)
        gui::centred_text("CAPS LOCK IS ON", 12, &gui::theme::kYellowVec4, gui::FontStyle::Bold);
    if (view.facts.biometric_available) {
        gui::space(8);
        if (!view.facts.biometric_enabled) {
            ImGui::Checkbox("Enable Biometric Login", &st.enable_biometric);
            gui::record_last_item("Enable Biometric Login", gui::ItemKind::Checkbox);
        }
    }
    gui::space(15);
    const bool clicked = gui::centred_button("Unlock", ImVec2(120, 40), 18, gui::FontStyle::Bold);
    action.submitted = (clicked || field.entered || enter_reached_field) && !st.passphrase.empty();
    return action;
}

}  // namespace

UnlockAction draw_unlock_screen(const UnlockFormView& view, PreUnlockState& st) {
    gui::space(8);
    const ImTextureID icon = gui::images::texture(gui::images::Texture::Icon);
    gui::centre_next(128);
    if (icon != nullptr) {
        ImGui::Image(icon, ImVec2(128, 128));
    } else {
        ImGui::Dummy(ImVec2(128, 128));
    }
    gui::space(8);

    // The framed form, at most 340 wide, centred.
    constexpr float kMargin = 20;
    const float width = std::min(kFormWidth, ImGui::GetContentRegionAvail().x);
    gui::centre_next(width);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + kMargin, start.y + kMargin));
    // A child window keeps the form's own width; ImGui 1.86 children do not size to their content,
    // so the height measured in the previous frame is used.
    const ImGuiID height_id = ImGui::GetID("##unlock_form_height");
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float height = storage->GetFloat(height_id, 300);
    ImGui::BeginChild("##unlock_form", ImVec2(width - 2 * kMargin, height), false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
    const UnlockAction action = draw_form(view, st);
    const float used = ImGui::GetCursorPosY();
    ImGui::EndChild();
    if (std::abs(used - height) > 0.5F) {
        storage->SetFloat(height_id, used);
        gui::request_repaint();
    }
    const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + kMargin);
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(start, end, IM_COL32(0, 0, 0, 180), 10);
    draw->AddRect(start, end, IM_COL32(96, 96, 96, 30), 10, 0, 1);
    draw->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
    ImGui::Dummy(ImVec2(width, 0));
    return action;
}

}  // namespace tarnwick::views::auth
