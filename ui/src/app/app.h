// The application object: the one object the window shell owns and drives. It holds the GUI
// thread's fields (screen buffers, the generator, the settings in force, the toast), handles it
// shares with the workers (the screen state, the runtime, the save flag and back-off, the auto-lock
// timeout, the lock notice) and the frame bookkeeping. It never touches the window, the GL
// context or the event loop, which belong to main.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/config.h"
#include "gui/markdown.h"
#include "secret.h"
#include "state/clock.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/vault_modal.h"
#include "views/auth/pre_unlock.h"

namespace tarnwick::app {

inline constexpr std::uint64_t kDefaultAutoLockSecs = 120;
using state::kRevealDuration;

// What the window shell tells a frame, and what the frame tells it back.
struct FrameInput {
    bool close_requested = false;  // the user asked to close the window in this frame
};
struct FrameOutput {
    bool close_window = false;
};

// The lifetime of a toast: short texts go sooner.
state::Clock::duration toast_lifetime(std::string_view text);

class App {
  public:
    // Loads the settings and builds every field; the runtime failing to start is fatal.
    static std::unique_ptr<App> create();

    // The per-frame hook: on the GUI thread, between ImGui::NewFrame and ImGui::Render.
    FrameOutput update(const FrameInput& input);
    // The exit hook: clears the clipboard when it still holds the program's text.
    void on_exit();
    // Overwrites and empties every secret field the App holds between sessions.
    void wipe_secrets();
    void post_toast(std::string text) { toast = state::Toast{std::move(text), state::now()}; }

    // GUI-thread fields.
    state::facts::FrameFacts facts;          // gathered at the start of each frame, read by every draw function
    std::optional<std::size_t> last_screen;  // which alternative of the screen state the last frame drew
    bool last_screen_starting = false;
    views::auth::PreUnlockState pre_unlock;  // the passphrase screens' fields, caution and focus
    state::PasswordGeneratorState generator;
    std::optional<SecretString> selected_entry_id;
    std::optional<state::RevealedPassword> revealed_password;
    std::optional<state::Toast> toast;
    std::optional<std::pair<std::size_t, std::optional<std::string>>> last_dialog_key;
    core::AppConfig config;
    bool caps_lock_on = false;
    std::uint8_t focus_frames = 0;  // the vault screen's dialogs
    // Vault-screen fields.
    SecretString search_text;            // the search box; wiped with the other transient secrets
    std::optional<bool> tree_expansion;  // View > Expand All / Collapse All, for one frame
    std::uint32_t settings_open_count = 0;
    // While the settings dialog is open: the settings it opened with (its edits are live).
    std::optional<state::SettingsSnapshot> settings_snapshot;
    gui::markdown::Cache markdown_cache;  // the User Guide, parsed once for the life of the process

    // Shared with the workers.
    state::SharedAppState state = std::make_shared<state::SharedState>();
    state::Runtime runtime;
    std::shared_ptr<std::atomic<bool>> save_running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<state::SharedSaveRetry> save_retry = std::make_shared<state::SharedSaveRetry>();
    std::shared_ptr<std::atomic<std::uint64_t>> auto_lock_secs =
        std::make_shared<std::atomic<std::uint64_t>>(kDefaultAutoLockSecs);
    std::shared_ptr<state::LockNotice> lock_notice = std::make_shared<state::LockNotice>();

    // Frame bookkeeping.
    bool watchdog_started = false;
    bool was_unlocked = false;

  private:
    App() = default;
};

// Takes the selection and the revealed password out of the App together, wiping each.
void clear_secret_slots(App& app);

}  // namespace tarnwick::app
