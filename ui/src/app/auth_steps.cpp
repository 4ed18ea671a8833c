/*
 * Links the draw functions of the screens before an open vault to the App. Before drawing,
 * auth_view gathers facts, settings and the current state into a view; after drawing,
 * apply_auth_action gets that view back with the user's action and picks the step by the
 * alternative the screen state holds. Next screens are returned, not stored here, so pointers into
 * the current state stay valid throughout a step. The welcome choice has its own step, which
 * settles the data directory before naming the next screen.
 */
#include "app/auth_steps.h"

#include <imgui.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "app/start_steps.h"
#include "app/unlock_steps.h"
#include "browser.h"
#include "clipboard.h"
#include "core/paths.h"
#include "core/portable.h"
#include "gui/repaint.h"
#include "hardening.h"
#include "state/sync_flags.h"
#include "views/auth/create.h"
#include "views/auth/unlock.h"
#include "views/auth/unlock_token_cache.h"

namespace tarnwick::app {
namespace {

// Ends the session's remaining work and closes the window, without waiting for the job that set
// the screen: it already saved locally, and the raised generations make its result fall away.
void exit_now() {
    state::session_teardown();
    (void)clipboard::clear_if_unchanged();
    // The shell's loop reads this request after presenting the current frame, then leaves through
    // on_exit.
    gui::request_close();
}

}  // namespace

views::auth::AuthView auth_view(const App& app, const state::AppState& current) {
    views::auth::AuthView view;
    view.facts.portable = app.facts.portable;
    view.facts.caps_lock_on = app.caps_lock_on;
    view.facts.caution_hidden_by_settings = app.config.hide_portable_warning;
    view.facts.biometric_available = app.facts.biometric_available;
    view.facts.biometric_enabled = app.facts.biometric_enabled;
    if (const auto* connect = std::get_if<state::ConnectDrive>(&current))
        view.connect = views::auth::connect_view(*connect);
    // Read once per view, so a whole draw sees one value even if the flag changes meanwhile.
    view.factory_reset_running = state::FACTORY_RESET_RUNNING.load();
    return view;
}

std::optional<state::AppState> apply_auth_action(App& app, state::AppState& current, const views::auth::AuthView& view,
                                                 const views::auth::AuthAction& action) {
    if (std::holds_alternative<state::Busy>(current)) {
        if (action.exit_now) exit_now();
        return std::nullopt;
    }
    if (std::holds_alternative<state::Error>(current)) {
        if (action.retry) return state::Starting{};
        return std::nullopt;
    }
    if (const auto* unlock_screen = std::get_if<state::UnlockVault>(&current)) {
        return apply_unlock_vault(app, *unlock_screen, action.unlock);
    }
    if (auto* create_screen = std::get_if<state::CreateVault>(&current)) {
        return apply_create_vault(app, *create_screen, action.create);
    }
    if (std::holds_alternative<state::UnlockTokenCache>(current)) return apply_unlock_token_cache(app, action.unlock);
    // Passes the view the frame was drawn from, so the link opened or copied is the one that was
    // shown.
    if (std::holds_alternative<state::ConnectDrive>(current))
        return apply_connect_action(app, action.connect, view.connect);
    return std::nullopt;
}

std::optional<state::AppState> apply_connect_action(App& app, const views::auth::ConnectAction& action,
                                                    const views::auth::ConnectView& view) {
    // Cancel wins over the other buttons: an action that also asks to open or copy does neither.
    if (action.cancel) {
        // Before anything else: a worker that finishes in the meantime must find its session gone.
        state::session_teardown();
        gui::request_repaint();
        return screen_after_cancelled_sign_in(app.facts);
    }
    if (!view.auth_url.has_value()) return std::nullopt;
    if (action.open_browser) browser::open_url(*view.auth_url);
    if (action.copy_url) {
        ImGui::SetClipboardText(view.auth_url->c_str());
        app.post_toast(std::string(views::auth::kAuthUrlCopiedToast));
        // The toast is posted after this frame's drawing; without a request the loop could sleep
        // until the next input before showing it.
        gui::request_repaint();
    }
    return std::nullopt;
}

views::start::WelcomeOutcome apply_welcome_action(App& app, const views::start::WelcomeAction& action) {
    using Choice = views::start::WelcomeAction::Choice;
    views::start::WelcomeOutcome out;
    views::auth::PreUnlockState& st = app.pre_unlock;
    switch (action.choice) {
        case Choice::None:
            // Returns before the repaint request below, so an untouched welcome screen does not
            // keep the loop awake.
            return out;
        case Choice::SyncWithDrive:
            // Where this run's next start will look: the token cache and the vault that the sign-in
            // brings must be found there (a portable copy keeps them beside itself).
            core::restore_startup_data_dir();
            // Only ever turns the choice on: false becomes true when biometrics are available,
            // otherwise the value stays as it was.
            if (!st.enable_biometric && app.facts.biometric_available) st.enable_biometric = true;
            // The caller and the new screen state share this one slot; a fresh one per choice
            // keeps an earlier attempt's slot out of the new screen.
            out.connect_slot = std::make_shared<state::AuthUrlSlot>();
            out.next = state::ConnectDrive{out.connect_slot};
            break;
        case Choice::PortableMode:
            if (auto dir = core::portable_dir_beside_executable()) core::set_data_dir_override(*dir);
            app.config = core::AppConfig{};
            st.caution = {};
            st.enable_biometric = false;
            // Start-up applied the previously loaded setting to the window, so the replaced config
            // must be applied again.
            hardening::set_screen_capture_protection(app.config.prevent_screen_capture);
            out.next = state::CreateVault{};
            break;
        case Choice::LocalVault:
            core::clear_data_dir_override();
            if (!st.enable_biometric && app.facts.biometric_available) st.enable_biometric = true;
            out.next = state::CreateVault{};
            break;
    }
    gui::request_repaint();
    return out;
}

}  // namespace tarnwick::app
