/*
 * Draws the screen that matches the alternative held in the AppState and hands back the state to
 * go to, if the user asked for one. draw_auth_screen picks the screen and collects the answer in
 * `next`, which some screens fill by reference and others return. The busy screen never sets it:
 * its exit button acts at once, while the frame is being drawn. After the screen's group the mode
 * badge is added for vault forms that have no Drive client.
 */
#include "views/auth.h"

#include <imgui.h>

#include "app.h"
#include "clipboard.h"
#include "core/portable.h"
#include "drive/client.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/widgets.h"
#include "sync/flags.h"
#include "sync/sync.h"
#include "views/connect.h"
#include "views/create.h"
#include "views/unlock.h"
#include "views/unlock_token_cache.h"

namespace tarnwick::views::auth {
namespace {

constexpr std::string_view kExitNow = "Exit Now (Changes Already Saved Locally)";

void centred_text(std::string_view text) { gui::centred_text(text); }
using gui::centre_next;
using gui::space;

// Ends the session's remaining work and closes the window, without waiting for the job that set
// the screen: it already saved locally, and the raised generations make its result fall away.
void exit_now() {
    // Raised before the authorization is cancelled, so a job woken by the cancellation already
    // finds itself out of date.
    sync::invalidate_sync_sessions();
    drive::cancel_authorization();
    (void)clipboard::clear_if_unchanged();
    gui::request_close();
}

}  // namespace

void show_busy(const state::Busy& busy) {
    space(50);
    // Half the font size, so the spinner is as wide as the text is high: at size 16 the radius is
    // 8 and the centred width 16.
    const float radius = ImGui::GetFontSize() * 0.5F;
    gui::centre_next(radius * 2);
    gui::spinner("busy_spinner", radius);
    space(10);
    centred_text(busy.message);
    if (!busy.closing) return;
    space(10);
    centred_text("Closing immediately after save...");
    // No exit button during a factory reset, because exit_now does not wait for running work.
    if (sync::FACTORY_RESET_RUNNING.load()) return;
    space(12);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The button's width is needed before it is drawn: the label plus the padding on both sides.
    // The end pointer is passed because a string_view need not end in a null.
    gui::centre_next(ImGui::CalcTextSize(kExitNow.data(), kExitNow.data() + kExitNow.size()).x +
                     style.FramePadding.x * 2);
    if (gui::button(kExitNow)) exit_now();
}

void show_error(const state::Error& error, std::optional<state::AppState>& next) {
    gui::heading("Error");
    {
        const gui::FontScope small(12.5F);
        gui::text_colored(ImVec4(160 / 255.0F, 160 / 255.0F, 160 / 255.0F, 1), kVersionText);
    }
    space(6);
    ImGui::PushTextWrapPos(0.0F);  // at the panel's right edge
    gui::text(error.message);
    ImGui::PopTextWrapPos();
    space(20);
    if (gui::button("Retry Connection")) next = state::Starting{};
}

void draw_mode_badge(bool portable) {
    const std::string_view label = portable ? "Portable Mode" : "Local Vault Mode";
    constexpr float kMargin = 8;
    const gui::DisplayText shown(label);
    const float points = ImGui::GetFontSize();
    const ImVec2 text_size = gui::measure_text(shown, points, gui::FontStyle::Bold);
    const ImVec2 frame(text_size.x + kMargin * 2, text_size.y + kMargin * 2);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + frame.x, at.y + frame.y), IM_COL32(0, 0, 0, 180), 5);
    const ImU32 green = IM_COL32(0, 255, 0, 255);
    const ImVec2 text_at(at.x + kMargin, at.y + kMargin);
    gui::paint_text(*draw, text_at, green, shown, points, gui::FontStyle::Bold);
    // Painting on the draw list does not move the layout. This item reserves the space and is also
    // the last item that the next line records, so nothing may come between them.
    ImGui::Dummy(frame);
    gui::record_last_item(label, gui::ItemKind::Text);
}

void draw_mode_badge_panel(bool portable) {
    constexpr float kBottomSpace = 20;
    const std::string_view label = portable ? "Portable Mode" : "Local Vault Mode";
    const ImVec2 text_size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
    // The 16 is twice the margin of 8 in draw_mode_badge and has to change with it.
    const float height = text_size.y + 16;
    const float width = text_size.x + 16;
    const ImVec2 content_max = ImGui::GetWindowContentRegionMax();
    // With a content bottom of 600 and text 14 high, the badge is 30 high and starts at 550.
    const float y = content_max.y - kBottomSpace - height;
    // Moves down only: a form that already reaches further keeps its space and the badge follows
    // it.
    if (y > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(y);
    gui::centre_next(width);
    draw_mode_badge(portable);
}

std::optional<state::AppState> draw_auth_screen(app::App& app, state::AppState& current) {
    std::optional<state::AppState> next;
    ImGui::BeginGroup();
    if (const auto* busy = std::get_if<state::Busy>(&current)) {
        show_busy(*busy);
    } else if (const auto* error = std::get_if<state::Error>(&current)) {
        show_error(*error, next);
    } else if (auto* unlock_screen = std::get_if<state::UnlockVault>(&current)) {
        show_unlock_vault(app, *unlock_screen, next);
    } else if (auto* create_screen = std::get_if<state::CreateVault>(&current)) {
        next = show_create_vault(app, *create_screen);
    } else if (const auto* token_cache = std::get_if<state::UnlockTokenCache>(&current)) {
        show_unlock_token_cache(app, *token_cache, next);
    } else if (const auto* connect = std::get_if<state::ConnectDrive>(&current)) {
        next = show_connect_drive(app, *connect);
    }
    ImGui::EndGroup();

    const auto* unlock = std::get_if<state::UnlockVault>(&current);
    const auto* create = std::get_if<state::CreateVault>(&current);
    // A form with a Drive client gets no badge, since neither label would describe it.
    if ((unlock != nullptr && !unlock->drive_client) || (create != nullptr && !create->drive_client)) {
        draw_mode_badge_panel(app.facts.portable);
    }
    return next;
}

}  // namespace tarnwick::views::auth
