#include "lock.h"

#include <memory>
#include <thread>
#include <utility>

#include "app.h"
#include "clipboard.h"
#include "gui/memory.h"
#include "gui/repaint.h"
#include "hardening.h"
#include "log.h"
#include "storage/save.h"
#include "storage/unwritten.h"

namespace tarnwick::app {

std::uint64_t idle_seconds(Clock::time_point last_activity, Clock::time_point now) {
    if (now <= last_activity) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last_activity).count());
}

Result<void, storage::StorageError> save_unsaved(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return {};
    // The watchdog and the GUI thread live as long as the process: sealing the vault on their own
    // stacks would leave the session's subkeys and plaintext behind after the lock.
    std::optional<Result<void, storage::StorageError>> saved;
    hardening::run_on_wiped_stack([&] { saved.emplace(storage::save_vault_envelope(session.vault, *session.key)); });
    if (!saved->has_value()) return fail(std::move(saved->error()));
    session.saved_updated_at = session.vault.updated_at;
    return {};
}

std::optional<std::string> save_before_lock(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return std::nullopt;
    SecretBytes unwritten;
    auto saved = storage::save_vault_envelope(session.vault, *session.key, &unwritten);
    if (saved.has_value()) {
        session.saved_updated_at = session.vault.updated_at;
        return std::nullopt;
    }
    const std::string summary(saved.error().summary());
    log::warn(kLogTarget, "[Tarnwick UI] Auto-lock local save failed: " + summary);
    // The lock goes ahead (it is the promise made to the user), but the sealed vault stays in
    // memory, so the edits come back when the same passphrase opens the vault again in this run.
    if (unwritten.size() > 0) {
        storage::keep_unwritten_envelope(std::move(unwritten));
        // Only a smaller vault can be saved: the edits come back, but a save still waits for it.
        if (saved.error().kind() == storage::StorageError::Kind::VaultTooLarge)
            return "Warning: Could not save latest changes before auto-lock (" + saved.error().fmt() +
                   "); they come back when you unlock again";
        return "Warning: Could not save latest changes before auto-lock (" + summary +
               "); they will be saved after you unlock again";
    }
    return "Warning: Could not save latest changes before auto-lock (" + summary + ")";
}

bool watchdog_pass(const WatchdogHandles& h) {
    const std::uint64_t timeout = h.auto_lock_secs->load();
    std::optional<std::string> notice;
    {
        std::unique_lock lock(h.state->mutex);
        state::VaultSession* session = state::session_of(h.state->state);
        if (session == nullptr || idle_seconds(session->last_activity, now()) < timeout) return false;
        notice = save_before_lock(*session);
        state::session_teardown();
        h.state->state = state::Starting{};
    }
    if (notice) {
        std::lock_guard guard(h.lock_notice->mutex);
        h.lock_notice->text = std::move(notice);
    }
    (void)clipboard::clear_if_unchanged();
    gui::request_gui_memory_reset();
    gui::request_repaint();
    return true;
}

void auto_lock_watchdog(WatchdogHandles handles) {
    // Only the App keeps its state alive: once the App is gone there is no vault left to lock,
    // and a watchdog that ran on would outlive it (and every test case that made one).
    const std::weak_ptr<state::SharedAppState::element_type> owner = std::exchange(handles.state, nullptr);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        handles.state = owner.lock();
        if (handles.state == nullptr) return;
        watchdog_pass(handles);
        handles.state.reset();
    }
}

void auto_lock_watchdog_entry(WatchdogHandles handles) { auto_lock_watchdog(std::move(handles)); }

}  // namespace tarnwick::app
