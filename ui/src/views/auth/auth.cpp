/*
 * Handles a frame of the screens before unlock in three steps: auth_view gathers what drawing
 * needs, draw_auth_screen draws it and reports clicks, and apply_auth_action carries them out and
 * returns the next state, if any. The AppState is const while it is drawn, so side effects such as
 * exit_now wait for the last step. All three calls have to get the same state: each chooses by the
 * alternative it holds, and an action filled in for one screen is not looked at for another.
 */
#include "views/auth/auth.h"

#include <imgui.h>

#include "app/app.h"
#include "app/unlock_steps.h"
#include "clipboard.h"
#include "core/portable.h"
#include "drive/oauth.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/widgets.h"
#include "state/sync_flags.h"
#include "sync/sync.h"
#include "views/auth/connect.h"
#include "views/auth/create.h"
#include "views/auth/unlock.h"
#include "views/auth/unlock_token_cache.h"

namespace tarnwick::views::auth {
namespace {

constexpr std::string_view kExitNow = "Exit Now (Changes Already Saved Locally)";

void centred_text(std::string_view text) { gui::centred_text(text); }
using gui::centre_next;
using gui::space;

// Ends the session's remaining work and closes the window, without waiting for the job that set
// the screen: it already saved locally, and the raised generations make its result fall away.
void exit_now() {
    // The order matters: once the generations are raised, a job that ends because of the cancelled
    // authorization can no longer apply its result.
    state::invalidate_sync_sessions();
    drive::cancel_authorization();
    (void)clipboard::clear_if_unchanged();
    gui::request_close();
}

}  // namespace

// Returns true only in the frame in which the exit button is clicked. A busy screen that is not
// closing, or a running factory reset, has no such button and gives false.
bool draw_busy(const state::Busy& busy, bool factory_reset_running) {
    space(50);
    // The spinner takes the height of the text as its diameter: a font size of 20 gives radius 10
    // and a centred width of 20.
    const float radius = ImGui::GetFontSize() * 0.5F;
    gui::centre_next(radius * 2);
    gui::spinner("busy_spinner", radius);
    space(10);
    centred_text(busy.message);
    if (!busy.closing) return false;
    space(10);
    centred_text("Closing immediately after save...");
    if (factory_reset_running) return false;
    space(12);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Centring happens before the button exists, so its width is worked out from the label and the
    // padding on both sides. The label is a string_view, hence the explicit end pointer.
    gui::centre_next(ImGui::CalcTextSize(kExitNow.data(), kExitNow.data() + kExitNow.size()).x +
                     style.FramePadding.x * 2);
    return gui::button(kExitNow);
}

bool draw_error_screen(const state::Error& error) {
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
    // The label depends on the kind of error, but both lead to the same retry action.
    return gui::button(error.connection ? kRetryConnection : kTryAgain);
}

void draw_mode_badge(bool portable) {
    const std::string_view label = portable ? "Portable Mode" : "Local Vault Mode";
    constexpr float kMargin = 8;
    const gui::DisplayText shown(label);
    // Measured with the same size and bold style that paint_text uses below; otherwise the frame
    // would not fit the text.
    const float points = ImGui::GetFontSize();
    const ImVec2 text_size = gui::measure_text(shown, points, gui::FontStyle::Bold);
    const ImVec2 frame(text_size.x + kMargin * 2, text_size.y + kMargin * 2);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + frame.x, at.y + frame.y), IM_COL32(0, 0, 0, 180), 5);
    const ImU32 green = IM_COL32(0, 255, 0, 255);
    const ImVec2 text_at(at.x + kMargin, at.y + kMargin);
    gui::paint_text(*draw, text_at, green, shown, points, gui::FontStyle::Bold);
    // The draw list leaves the cursor where it was, so this reserves the badge's area. It must
    // directly precede the recording, which refers to the last item.
    ImGui::Dummy(frame);
    gui::record_last_item(label, gui::ItemKind::Text);
}

void draw_mode_badge_panel(bool portable) {
    constexpr float kBottomSpace = 20;
    const std::string_view label = portable ? "Portable Mode" : "Local Vault Mode";
    const ImVec2 text_size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
    // Repeats the badge's margin of 8 on two sides. If the margin in draw_mode_badge changes,
    // these sums must follow or the badge is placed off centre.
    const float height = text_size.y + 16;
    const float width = text_size.x + 16;
    const ImVec2 content_max = ImGui::GetWindowContentRegionMax();
    // For a content bottom of 500 and text 14 high this gives 500 - 20 - 30 = 450. When the form
    // already ends below that, the cursor stays and the badge comes after the form.
    const float y = content_max.y - kBottomSpace - height;
    if (y > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(y);
    gui::centre_next(width);
    draw_mode_badge(portable);
}

AuthView auth_view(const app::App& app, const state::AppState& current) {
    AuthView view;
    view.facts.portable = app.facts.portable;
    view.facts.caps_lock_on = app.caps_lock_on;
    view.facts.caution_hidden_by_settings = app.config.hide_portable_warning;
    view.facts.biometric_available = app.facts.biometric_available;
    view.facts.biometric_enabled = app.facts.biometric_enabled;
    // Filled in for the connect screen alone; for other states view.connect keeps its initial
    // value and is not read.
    if (const auto* connect = std::get_if<state::ConnectDrive>(&current)) view.connect = connect_view(*connect);
    // Read once here, so drawing depends on the view and not on a global that may change during
    // the frame.
    view.factory_reset_running = state::FACTORY_RESET_RUNNING.load();
    return view;
}

// Fills at most the fields that belong to the screen drawn; the others keep their initial values.
// Typed input lives in `st`, outside the state, because `current` cannot be written here.
AuthAction draw_auth_screen(const AuthView& view, const state::AppState& current, PreUnlockState& st) {
    AuthAction action;
    ImGui::BeginGroup();
    if (const auto* busy = std::get_if<state::Busy>(&current)) {
        action.exit_now = draw_busy(*busy, view.factory_reset_running);
    } else if (const auto* error = std::get_if<state::Error>(&current)) {
        action.retry = draw_error_screen(*error);
    } else if (const auto* unlock_screen = std::get_if<state::UnlockVault>(&current)) {
        UnlockFormView form;
        form.facts = view.facts;
        // Points into `current` instead of copying, so the form must not outlive this call.
        form.error = unlock_screen->error ? &*unlock_screen->error : nullptr;
        // The caution goes with a vault that has no Drive client, the same condition that shows
        // the badge below.
        form.caution = !unlock_screen->drive_client;
        action.unlock = draw_unlock_screen(form, st);
    } else if (const auto* create_screen = std::get_if<state::CreateVault>(&current)) {
        CreateView form;
        form.facts = view.facts;
        form.error = create_screen->error ? &*create_screen->error : nullptr;
        form.caution = !create_screen->drive_client;
        // A job that is set means creation is under way; the form gets just that fact and not the
        // job.
        form.creating = create_screen->job != nullptr;
        action.create = draw_create_vault(form, st);
    } else if (const auto* token_cache = std::get_if<state::UnlockTokenCache>(&current)) {
        action.unlock = draw_unlock_token_cache(view.facts, *token_cache, st);
    } else if (std::holds_alternative<state::ConnectDrive>(current)) {
        action.connect = draw_connect_drive(view.connect);
    }
    ImGui::EndGroup();

    const auto* unlock = std::get_if<state::UnlockVault>(&current);
    const auto* create = std::get_if<state::CreateVault>(&current);
    if ((unlock != nullptr && !unlock->drive_client) || (create != nullptr && !create->drive_client)) {
        draw_mode_badge_panel(view.facts.portable);
    }
    return action;
}

std::optional<state::AppState> apply_auth_action(app::App& app, state::AppState& current, const AuthView& view,
                                                 const AuthAction& action) {
    // Returns for a busy state whether or not there was a click, so nothing else in the action can
    // change the screen while work is running.
    if (std::holds_alternative<state::Busy>(current)) {
        if (action.exit_now) exit_now();
        return std::nullopt;
    }
    if (std::holds_alternative<state::Error>(current)) {
        // Goes back to the starting state, so the start-up runs again instead of resuming where
        // the error arose.
        if (action.retry) return state::Starting{};
        return std::nullopt;
    }
    if (const auto* unlock_screen = std::get_if<state::UnlockVault>(&current)) {
        return app::apply_unlock_vault(app, *unlock_screen, action.unlock);
    }
    // Taken as mutable, unlike the unlock screen above, because apply_create_vault gets a screen
    // it may change.
    if (auto* create_screen = std::get_if<state::CreateVault>(&current)) {
        return app::apply_create_vault(app, *create_screen, action.create);
    }
    if (std::holds_alternative<state::UnlockTokenCache>(current))
        return app::apply_unlock_token_cache(app, action.unlock);
    // Passes on the view that was drawn, so the click is judged by what the user saw and not by a
    // state read anew.
    if (std::holds_alternative<state::ConnectDrive>(current))
        return apply_connect_action(app, action.connect, view.connect);
    // States outside this flow have no action here and stay as they are.
    return std::nullopt;
}

}  // namespace tarnwick::views::auth
