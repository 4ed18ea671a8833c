/*
 * Lays out the welcome screen from top to bottom and reports which button was pressed in this
 * frame, or None. Nothing is started or stored here; the view's one flag decides which second
 * button is offered, and the caller acts on the returned choice.
 */
#include "views/start/start.h"

#include <imgui.h>

#include "gui/images.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"

namespace tarnwick::views::start {

namespace {

constexpr std::string_view kDescription =
    "Tarnwick is a zero-knowledge, local-first password manager that stores your credentials in an encrypted vault.";
const ImVec2 kButtonSize(185, 50);

// Starts from a square of max_width and takes the native size only if that is narrower: with 128,
// a 64x64 icon stays 64x64 and a 256x256 one shrinks to 128x128. Without a texture an empty square
// holds the place.
void draw_icon(float max_width) {
    const ImTextureID icon = gui::images::texture(gui::images::Texture::Icon);
    ImVec2 size(max_width, max_width);
    if (icon != nullptr) {
        const ImVec2 native = gui::images::texture_size(gui::images::Texture::Icon);
        if (native.x > 0 && native.x < max_width) size = native;
    }
    gui::centre_next(size.x);
    if (icon != nullptr) {
        ImGui::Image(icon, size);
    } else {
        ImGui::Dummy(size);
    }
}

WelcomeAction::Choice draw_mode_buttons(bool portable_allowed) {
    // The font scope is a named local so that it lasts until the button has been drawn.
    const auto mode_button = [](std::string_view label, float points) {
        const gui::FontScope bold(points, gui::FontStyle::Bold);
        return gui::button(label, kButtonSize);
    };
    using Choice = WelcomeAction::Choice;
    Choice choice = Choice::None;
    if (mode_button("Sync with Google Drive", 15.0F)) choice = Choice::SyncWithDrive;
    ImGui::SameLine();
    if (portable_allowed) {
        if (mode_button("Use Portable Mode", 15.5F)) choice = Choice::PortableMode;
    } else if (mode_button("Use Local Vault", 15.5F)) {
        choice = Choice::LocalVault;
    }
    return choice;
}

}  // namespace

WelcomeAction draw_welcome(const WelcomeView& view) {
    const ImVec4 white(1, 1, 1, 1);
    gui::space(25);
    draw_icon(128);
    gui::space(20);
    gui::centred_text("Tarnwick", 32, &white, gui::FontStyle::Bold);
    gui::centred_text(kVersionLabel, 16, &white);
    gui::space(30);
    gui::centred_text(kDescription, 16, &white);
    gui::space(25);
    WelcomeAction action;
    // 378 is two buttons of 185 and 8 for the gap between them; a change to kButtonSize needs a
    // new width here, or the pair is no longer centred.
    action.choice =
        gui::centered_row("intro_action_btns", 378, [&] { return draw_mode_buttons(view.portable_allowed); });
    return action;
}

}  // namespace tarnwick::views::start
