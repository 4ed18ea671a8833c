#include "app/app.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "app/auth_steps.h"
#include "app/lock.h"
#include "app/start_steps.h"
#include "app/unlock_steps.h"
#include "app/vault_steps.h"
#include "biometric.h"
#include "clipboard.h"
#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"
#include "gui/images.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "gui/widgets.h"
#include "jobs/lock_save.h"
#include "jobs/save.h"
#include "jobs/settings_save.h"
#include "jobs/vault_unlock.h"
#include "log.h"
#include "sync/sync.h"
#include "views/auth/auth.h"
#include "views/auth/unlock.h"
#include "views/start/start.h"
#include "views/status.h"
#include "views/vault.h"
#include "views/vault/password_generator.h"
#include "views/vault/settings.h"

namespace tarnwick::app {

void clear_secret_slots(App& app) {
    if (auto selected = std::exchange(app.selected_entry_id, std::nullopt)) selected->clear();
    if (auto revealed = std::exchange(app.revealed_password, std::nullopt)) revealed->entry_id.clear();
}

namespace {

constexpr std::size_t kShortToastBytes = 31;
constexpr auto kShortToast = std::chrono::milliseconds(2500);
constexpr auto kLongToast = std::chrono::milliseconds(5000);
constexpr auto kClipboardCountdownRepaint = std::chrono::milliseconds(50);
constexpr float kToastBottomOffset = 35;
constexpr float kToastMargin = 12;
constexpr auto kSettingsWritesAtExit = std::chrono::seconds(5);

// The tint of the background image behind a screen; none for the screens drawn without it.
std::optional<ImU32> background_tint(const state::AppState& current) {
    if (state::is_unlocked(current)) return IM_COL32(96, 96, 96, 30);
    if (std::holds_alternative<state::UnlockTokenCache>(current) ||
        std::holds_alternative<state::UnlockVault>(current) || std::holds_alternative<state::CreateVault>(current)) {
        return IM_COL32(202, 202, 202, 150);
    }
    return std::nullopt;
}

void draw_background(const state::AppState& current) {
    const ImTextureID background = gui::images::texture(gui::images::Texture::Background);
    if (background == nullptr) return;
    const std::optional<ImU32> tint = background_tint(current);
    if (!tint) return;
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::GetWindowDrawList()->AddImage(background, min, ImVec2(min.x + size.x, min.y + size.y), ImVec2(0, 0),
                                         ImVec2(1, 1), *tint);
}

// The screens whose passphrase field takes typing that arrived before it had the focus.
bool is_unlock_screen(const state::AppState& s) {
    return std::holds_alternative<state::UnlockVault>(s) || std::holds_alternative<state::UnlockTokenCache>(s);
}

// Step 1 of a frame: the caps-lock guess from typed letters, and whether there was any input.
bool scan_input(const ImGuiIO& io, bool& caps_lock_on) {
    for (const ImWchar c : io.InputQueueCharacters) {
        if (c < 0x80 && std::isalpha(static_cast<unsigned char>(c)) != 0) {
            caps_lock_on = (std::isupper(static_cast<unsigned char>(c)) != 0) != io.KeyShift;
        }
    }
    if (!io.InputQueueCharacters.empty()) return true;
    if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MouseWheel != 0 || io.MouseWheelH != 0) return true;
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
        if (io.MouseDown[b] || io.MouseReleased[b]) return true;
    }
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
        // Held, or released in this frame.
        if (io.KeysDown[k] || io.KeysDownDurationPrev[k] >= 0) return true;
    }
    return io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper;
}

void start_watchdog(App& app) {
    WatchdogHandles handles{app.auto_lock_secs, app.state, app.lock_notice};
    state::spawn_detached([handles = std::move(handles)]() mutable { auto_lock_watchdog_entry(std::move(handles)); },
                          state::Lifetime::Resident);
}

void start_save_job(App& app, state::VaultSession& session) {
    jobs::SaveJob job;
    job.vault_copy = session.vault;
    job.copy_updated_at = session.vault.updated_at;
    job.key = session.key;
    job.etag = session.etag;
    job.drive_client = session.drive_client;
    job.upload_allowed = !state::is_pending_cloud_decision(session.modal) && !app.facts.pending_remote_present;
    job.generation = state::SESSION_GENERATION.load();
    job.state = app.state;
    job.runtime = app.runtime;
    job.save_running = app.save_running;
    job.save_retry = app.save_retry;
    app.save_running->store(true);
    state::spawn_detached([job = std::move(job)]() mutable { jobs::run_save_worker(std::move(job)); });
}

// Step 7, while a vault is unlocked: the idle lock and the three deadlines.
void timers(App& app, state::VaultSession& session, bool activity, std::optional<state::AppState>& next_state) {
    const state::Clock::time_point t = state::now();
    if (activity) session.last_activity = t;
    const std::uint64_t timeout = app.config.inactivity_timeout_secs;
    const std::uint64_t idle = idle_seconds(session.last_activity, t);
    if (idle < timeout) {
        gui::request_repaint_after(std::chrono::seconds(timeout - idle));
    } else {
        if (auto notice = jobs::save_before_lock(session)) app.post_toast(std::move(*notice));
        next_state = state::Starting{};
        app.wipe_secrets();
        gui::request_gui_memory_reset();
    }

    if (session.clipboard_copied_at) {
        const std::uint64_t elapsed = idle_seconds(*session.clipboard_copied_at, t);
        if (elapsed < app.config.clipboard_timeout_secs) {
            gui::request_repaint_after(kClipboardCountdownRepaint);
        } else {
            const auto cleared = clipboard::clear_if_unchanged();
            session.clipboard_copied_at.reset();
            if (cleared.has_value() && *cleared) session.toast = state::Toast{"Clipboard cleared", t};
        }
    }

    if (app.revealed_password) {
        const state::Clock::duration shown = t - app.revealed_password->revealed_at;
        if (shown >= kRevealDuration) {
            app.revealed_password->entry_id.clear();
            app.revealed_password.reset();
            gui::request_repaint();
        } else {
            gui::request_repaint_after(
                std::min<state::Clock::duration>(kRevealDuration - shown, std::chrono::seconds(1)));
        }
    }
}

// Before drawing: what a pre-unlock screen reads from disk once per period is read here, and the
// vault screen catches up with what changed since its last frame.
void prepare_screen(App& app, state::AppState& current) {
    if (std::holds_alternative<state::UnlockVault>(current) || std::holds_alternative<state::CreateVault>(current)) {
        load_caution_choice(app, app.facts.portable);
    } else if (state::VaultSession* session = state::session_of(current)) {
        prepare_vault_screen(app, *session);
    }
}

// What the screen drawn in this frame knows, gathered before drawing.
struct ScreenViews {
    views::start::WelcomeView welcome;
    views::auth::AuthView auth;
    std::optional<views::vault::VaultScreenView> vault;
};

ScreenViews gather_screen_views(App& app, state::AppState& current, bool save_running_now) {
    ScreenViews gathered;
    // Asking needs the file system (an environment-named directory must exist).
    if (std::holds_alternative<state::Welcome>(current)) {
        gathered.welcome.portable_allowed = core::portable_mode_allowed();
    }
    gathered.auth = auth_view(app, current);
    if (const state::VaultSession* session = state::session_of(current)) {
        gathered.vault.emplace(vault_screen_view(app, *session, save_running_now));
    }
    return gathered;
}

// What the screen drawn in this frame asked for.
struct DrawnScreen {
    views::start::WelcomeAction welcome;
    views::auth::AuthAction auth;
    std::optional<views::vault::VaultScreenAction> vault;
};

DrawnScreen draw_central_panel(App& app, state::AppState& current, const ScreenViews& screen_views) {
    draw_background(current);
    DrawnScreen drawn;
    if (std::holds_alternative<state::Starting>(current)) {
        // Decided before drawing.
    } else if (std::holds_alternative<state::Welcome>(current)) {
        drawn.welcome = views::start::draw_welcome(screen_views.welcome);
    } else if (state::VaultSession* session = state::session_of(current)) {
        views::vault::VaultScreenState vault_state = vault_screen_state(app, *session);
        drawn.vault = views::vault::draw_vault_screen(*screen_views.vault, vault_state);
    } else {
        drawn.auth = views::auth::draw_auth_screen(screen_views.auth, current, app.pre_unlock);
    }
    return drawn;
}

// After drawing: the screen's action, and the result of an unlock behind the Busy screen. The
// connect worker's slot goes to `connect_slot`, and what follows an unlock to `after_unlock`, since
// both need the screen state released first.
std::optional<state::AppState> apply_screen_action(App& app, state::AppState& current, const ScreenViews& screen_views,
                                                   DrawnScreen& drawn, state::SharedAuthUrlSlot& connect_slot,
                                                   jobs::AfterUnlock& after_unlock) {
    if (state::VaultSession* session = state::session_of(current)) {
        return apply_vault_screen_action(app, *session, *screen_views.vault, std::move(*drawn.vault));
    }
    if (std::holds_alternative<state::Welcome>(current)) {
        views::start::WelcomeOutcome out = apply_welcome_action(app, drawn.welcome);
        connect_slot = std::move(out.connect_slot);
        return std::move(out.next);
    }
    if (state::is_unlocked(current) || std::holds_alternative<state::Starting>(current)) return std::nullopt;
    std::optional<state::AppState> next = apply_auth_action(app, current, screen_views.auth, drawn.auth);
    // The Busy screen's action is only the exit; its unlock's result is taken here.
    if (auto* busy = std::get_if<state::Busy>(&current); busy != nullptr && busy->unlock) {
        next = take_unlocked(*busy, after_unlock);
    }
    return next;
}

// The status panel's window; returns its height, which the central panel leaves free.
float draw_top_panel(const views::StatusInputs& in, views::StatusRequests& out) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImGuiStyle& style = ImGui::GetStyle();
    // Planned before the window opens, so that the panel is as tall as its rows in this frame.
    const views::StatusPlan plan = views::plan_status_block(in, viewport->WorkSize.x - style.WindowPadding.x * 2);
    const float height = plan.height + style.WindowPadding.y * 2;
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, height));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin("##status_panel", nullptr, kFlags);
    views::draw_status_block(plan, in, out);
    ImGui::End();
    return height;
}

void draw_toast_contents(std::string_view text) { gui::text_colored(ImVec4(1, 1, 1, 1), text); }

void draw_toast(App& app) {
    if (!app.toast) return;
    if (state::now() - app.toast->posted > toast_lifetime(app.toast->text)) {
        app.toast.reset();
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5F,
                                   viewport->WorkPos.y + viewport->WorkSize.y - kToastBottomOffset),
                            ImGuiCond_Always, ImVec2(0.5F, 1.0F));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kToastMargin, kToastMargin));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                        ImGuiWindowFlags_NoMove;
    if (ImGui::Begin("AppToast", nullptr, kFlags)) draw_toast_contents(app.toast->text);
    ImGui::End();
    ImGui::PopStyleVar();
    gui::request_repaint_after(state::Clock::duration::zero());
}

}  // namespace

state::Clock::duration toast_lifetime(std::string_view text) {
    return text.size() < kShortToastBytes ? state::Clock::duration(kShortToast) : state::Clock::duration(kLongToast);
}

std::unique_ptr<App> App::create() {
    std::unique_ptr<App> app(new App());
    app->config = core::load_config();
    app->pre_unlock.caution.hide_checked = app->config.hide_portable_warning;
    app->pre_unlock.enable_biometric =
        !core::is_portable_mode() && !core::portable_mode_allowed() && biometric::is_available();
    try {
        app->runtime = state::make_runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    return app;
}

void App::wipe_secrets() {
    pre_unlock.wipe();
    search_text.clear();
    clear_secret_slots(*this);
    generator.close();
}

void App::on_exit() {
    (void)clipboard::clear_if_unchanged();
    // "Save & Close" closed its dialog before its write; quitting right after must not cut the
    // write off with the process. A write is a small local file: only a stuck disk takes the bound.
    if (!jobs::finish_settings_writes(kSettingsWritesAtExit))
        log::warn(state::kLogTarget, "[Tarnwick UI] Settings were still being written as the program ended");
}

FrameOutput App::update(const FrameInput& input) {
    FrameOutput out;
    facts = state::facts::gather();
    const bool activity = scan_input(ImGui::GetIO(), caps_lock_on);
    auto_lock_secs->store(config.inactivity_timeout_secs);
    if (!watchdog_started) {
        watchdog_started = true;
        start_watchdog(*this);
    }

    std::unique_lock lock(state->mutex);
    state::AppState& current = state->state;
    std::optional<state::AppState> next_state;

    // Session transitions since the previous frame (the watchdog may have locked meanwhile).
    const bool unlocked = state::is_unlocked(current);
    if (!was_unlocked && unlocked) {
        pre_unlock.wipe();
        gui::request_gui_memory_reset();
    } else if (was_unlocked && !unlocked) {
        if (!state::is_closing_busy(current)) state::session_teardown();
        wipe_secrets();
        std::optional<std::string> notice;
        {
            std::lock_guard guard(lock_notice->mutex);
            notice = std::exchange(lock_notice->text, std::nullopt);
        }
        if (notice) post_toast(std::move(*notice));
        gui::request_gui_memory_reset();
    }
    was_unlocked = unlocked;
    // Settings edits stay live only while their dialog is open: after a lock by the watchdog, too.
    views::vault::restore_settings_unless_open(config, settings_snapshot, current);

    if (last_screen != current.index()) {
        // Every way into Starting asks for a reset of the GUI memory, which the first frame after
        // it applies; that frame draws the screen Starting chose, so a second reset would only cost
        // the new screen's focus request.
        const bool after_start = last_screen_starting;
        last_screen = current.index();
        last_screen_starting = std::holds_alternative<state::Starting>(current);
        last_dialog_key.reset();
        focus_frames = 0;
        pre_unlock.focus_frames = 0;
        pre_unlock.focus_asked = false;
        pre_unlock.revealed = false;
        if (!is_unlock_screen(current)) pre_unlock.drop_held_typing();
        {
            std::lock_guard guard(save_retry->mutex);
            save_retry->state.reset();
        }
        if (!unlocked && !after_start) gui::request_gui_memory_reset();
    }

    state::VaultSession* session = state::session_of(current);
    if (session != nullptr) timers(*this, *session, activity, next_state);

    bool save_running_now = save_running->load();
    const bool sync_idle = session == nullptr || session->sync_activity->idle();

    // A job that writes the vault file itself (Save & Exit's save, a disconnect) holds the
    // background save off.
    if (session != nullptr && !session->read_only && session->unsaved() && !save_running_now && sync_idle &&
        !session->exit_save && !session->disconnect_job && !state::runs_cloud_decision(session->modal)) {
        bool due = false;
        std::optional<state::Clock::time_point> wait_until;
        {
            std::lock_guard guard(save_retry->mutex);
            due = jobs::save_due(save_retry->state, session->vault.updated_at, state::now());
            wait_until = jobs::save_wake_time(save_retry->state, state::now());
        }
        if (due) {
            start_save_job(*this, *session);
            save_running_now = true;
        } else if (wait_until) {
            gui::request_repaint_after(*wait_until - state::now());
        }
    }

    if (input.close_requested) {
        if (state::FACTORY_RESET_RUNNING.load()) {
            // Refused: the reset must finish or fail on its own.
        } else if (session != nullptr && session->unsaved()) {
            session->exit_prompt = true;
        } else {
            out.close_window = true;
        }
    }

    // The status panel along the top while a vault is unlocked.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    float top = 0;
    views::StatusRequests requests;
    if (session != nullptr) {
        const bool pending_decision = state::is_pending_cloud_decision(session->modal) || facts.pending_remote_present;
        views::StatusInputs in;
        in.clipboard_timeout_secs = config.clipboard_timeout_secs;
        in.read_only = session->read_only;
        in.save_running = save_running_now;
        state::SyncActivity::Snapshot activity_now = session->sync_activity->snapshot();
        in.activity = std::move(activity_now.text);
        in.activity_kind = activity_now.kind;
        in.pending_decision = pending_decision;
        in.modal = &session->modal;
        in.has_drive_client = session->drive_client != nullptr;
        if (session->unsaved()) {
            std::lock_guard guard(save_retry->mutex);
            const state::Clock::time_point t = state::now();
            if (jobs::uploads_held(save_retry->state, t)) {
                const auto left = *save_retry->state.upload_after - t;
                in.sync_retry_in = std::chrono::ceil<std::chrono::seconds>(left);
                // The countdown moves once a second.
                gui::request_repaint_after(left - std::chrono::floor<std::chrono::seconds>(left));
            }
        }
        in.session = session;
        in.clipboard_copied_at = session->clipboard_copied_at;
        in.facts = facts;
        top = draw_top_panel(in, requests);
        if (requests.review_requested && state::is_unlocked(current)) {
            session->modal = sync::load_pending_prompt(session->vault, *session->key);
        }
    }

    // The central panel: one undecorated window over the rest of the viewport.
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x, viewport->WorkPos.y + top));
    ImGui::SetNextWindowSize(ImVec2(viewport->WorkSize.x, viewport->WorkSize.y - top));
    ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    // The vault screen's header opens with a menu bar.
    if (session != nullptr) panel_flags |= ImGuiWindowFlags_MenuBar;
    if (std::holds_alternative<state::Starting>(current)) {
        next_state = resolve_start_screen(facts);
        // Nothing takes typing in this frame; what was typed is the passphrase of the screen it chose.
        if (is_unlock_screen(*next_state)) views::auth::hold_typing_for_unlock_field(pre_unlock);
    }
    prepare_screen(*this, current);
    const ScreenViews screen_views = gather_screen_views(*this, current, save_running_now);
    ImGui::Begin("##tarnwick_root", nullptr, panel_flags);
    DrawnScreen drawn = draw_central_panel(*this, current, screen_views);
    ImGui::End();
    state::SharedAuthUrlSlot connect_slot;
    jobs::AfterUnlock after_unlock;
    if (auto applied = apply_screen_action(*this, current, screen_views, drawn, connect_slot, after_unlock)) {
        next_state = std::move(applied);
    }

    if (generator.open) {
        const views::vault::GeneratorAnswer answer = views::vault::draw_password_generator(generator);
        const bool form_open = session != nullptr && state::is_entry_form(session->modal);
        views::vault::apply_generator_answer(answer, generator, form_open ? &session->form : nullptr);
    }

    if (next_state) {
        if (state::is_unlocked(current) && !state::is_unlocked(*next_state)) {
            if (!state::is_closing_busy(*next_state)) state::session_teardown();
            (void)clipboard::clear_if_unchanged();
            wipe_secrets();
        }
        current = std::move(*next_state);
        gui::request_repaint();
    }
    // ... and after a dialog change or a lock in this frame.
    views::vault::restore_settings_unless_open(config, settings_snapshot, current);

    // The vault screen spends the View menu's choice in the frame after it; a session that ended
    // meanwhile takes it along.
    if (!state::is_unlocked(current)) tree_expansion.reset();
    draw_toast(*this);
    lock.unlock();

    if (requests.cancel_authorization) {
        {
            std::lock_guard guard(state::SYNC_FLAGS.lock);
            state::SYNC_FLAGS.remote_newer_format.store(0);
            state::SYNC_GENERATION.fetch_add(1);
        }
        drive::cancel_authorization();
    }
    if (connect_slot) sync::spawn_connect_worker(state, runtime, connect_slot, nullptr, std::nullopt);
    jobs::start_after_unlock(std::move(after_unlock), state, runtime);
    if (requests.sync_request && !save_running->load()) {
        sync::request_sync(state, requests.sync_request->activity, runtime, requests.sync_request->key,
                           requests.sync_request->salt);
    }
    return out;
}

}  // namespace tarnwick::app
