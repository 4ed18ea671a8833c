/*
 * Draws the waiting screen of the Google sign-in and reports which of its buttons was pressed.
 * connect_view copies the URL out of the screen's slot before drawing, so the whole frame works
 * from one value even if the worker publishes meanwhile. Without a URL the user sees only a hint
 * and "Cancel"; with one, a button to open it and a link to copy it appear as well.
 */
#include "views/auth/connect.h"

#include <imgui.h>

#include "gui/rows.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace tarnwick::views::auth {
namespace {

const ImVec4 kLinkColour(0.45F, 0.7F, 1.0F, 1);

bool centred_plain_button(std::string_view label) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The width must be known before the button is drawn: the text plus the frame padding on both
    // sides, so a 100 wide label with padding 4 reserves 108.
    gui::centre_next(ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + style.FramePadding.x * 2);
    return gui::button(label);
}

// Text that acts as a link: no frame, the link colour, a button underneath for the click.
bool centred_link(std::string_view label) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1, 1, 1, 0.08F));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(1, 1, 1, 0.16F));
    ImGui::PushStyleColor(ImGuiCol_Text, kLinkColour);
    const bool clicked = centred_plain_button(label);
    // The count must match the four colours pushed above, or the link's style leaks into later
    // widgets.
    ImGui::PopStyleColor(4);
    return clicked;
}

}  // namespace

ConnectAction draw_connect_drive(const ConnectView& view) {
    ConnectAction action;
    gui::space(40);
    gui::centred_text("Tarnwick", gui::kHeadingSize, &gui::theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::centred_text("v1.0.40", 13, &gui::theme::kGreyVec4);
    gui::space(16);
    const float radius = ImGui::GetFontSize() * 0.5F;
    gui::centre_next(radius * 2);
    gui::spinner("connect_spinner", radius);
    gui::space(10);
    gui::centred_text(kConnectingText);
    if (!view.auth_url.has_value()) {
        gui::centred_text("(Check your browser if this is your first time!)");
    } else {
        gui::space(20);
        gui::centred_text("Please click the link below to authorize the app:");
        action.open_browser = centred_plain_button("Open Google Drive Authorization");
        gui::space(5);
        action.copy_url = centred_link(kCopyAuthUrl);
    }
    gui::space(20);
    ImGui::PushStyleColor(ImGuiCol_Text, gui::theme::kWhiteVec4);
    action.cancel = centred_plain_button("Cancel");
    ImGui::PopStyleColor();
    return action;
}

ConnectView connect_view(const state::ConnectDrive& screen) {
    ConnectView view;
    // A screen without a slot leaves the URL empty, which draws the browser hint.
    if (screen.auth_url) view.auth_url = screen.auth_url->read();
    return view;
}

}  // namespace tarnwick::views::auth
