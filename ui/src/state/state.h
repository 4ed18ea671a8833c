// The shared screen state: which screen is drawn, and for the unlocked vault the session that
// owns the decrypted vault, its key and its bookkeeping. The GUI thread, the watchdog and the
// workers exchange results only through it, under its one mutex, and through SESSION_GENERATION,
// which makes the results of jobs from an ended session fall on the floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/sync_state.h"
#include "drive/client.h"
#include "hardening.h"
#include "secret.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "state/toast.h"
#include "state/tree_cache.h"
#include "state/vault_modal.h"
#include "state/workers.h"
#include "vault.h"

namespace tarnwick::jobs {
struct BackupJob;
struct SettingsSaveJob;
struct CreateVaultJob;
struct UnlockJob;
struct DisconnectJob;
struct ExitSave;
class PendingPick;
}  // namespace tarnwick::jobs

namespace tarnwick::state {

// The log target of the App and of the workers it starts.
inline constexpr std::string_view kLogTarget = "Tarnwick::app";

// A text posted with the moment it was posted.
struct Toast {
    std::string text;
    Clock::time_point posted;
    state::toast::Kind kind = state::toast::Kind::Notice;
};

// The Google authorization URL the connect worker publishes while it waits for the browser.
using AuthUrlSlot = core::AuthUrlSlot;
using SharedAuthUrlSlot = core::SharedAuthUrlSlot;

// The native file dialog the vault screen waits for, and what its answer is for.
struct FilePickWait {
    enum class Purpose { Backup, ImportCsv, ImportPasswordSafe };
    Purpose purpose = Purpose::Backup;
    // Shared, so that it ends through the deleter its maker (jobs/file_dialog.h) gave it and the
    // state needs only its name.
    std::shared_ptr<jobs::PendingPick> pick;
};

class VaultSession {
  public:
    VaultSession(vault::Vault v, hardening::SharedKey key);
    VaultSession(const VaultSession&) = delete;
    VaultSession& operator=(const VaultSession&) = delete;
    // The release: the Drive client shut down without blocking, the retained pre-upgrade key
    // cleared, the entry form wiped (the vault and the key wipe themselves).
    ~VaultSession();

    bool unsaved() const { return vault.updated_at > saved_updated_at; }

    vault::Vault vault;
    std::string etag;
    state::EntryFormBuffers form;
    state::TreeCache tree_cache;
    std::optional<Toast> toast;
    state::VaultModal modal;
    Clock::time_point last_activity;
    std::optional<Clock::time_point> clipboard_copied_at;
    hardening::SharedKey key;
    state::SharedSyncActivity sync_activity;
    drive::SharedDriveClient drive_client;
    std::uint64_t saved_updated_at = 0;
    bool exit_prompt = false;
    // Save & Exit's local save while it runs (the prompt shows it and takes no second press);
    // released with the session, which drops its result.
    std::shared_ptr<jobs::ExitSave> exit_save;
    bool read_only = false;
    // Google refused the sign-in for good (its tokens were discarded): the screens ask for a new
    // sign-in rather than report Google as unreachable. A pass that gets a client again clears it.
    bool sign_in_expired = false;
    // Released with the session, which takes an open dialog down and drops its answer: a lock
    // must not leave a dialog asking on behalf of a vault that is gone.
    std::optional<FilePickWait> file_pick;
    // "Backup Vault..." while its job runs (the menu item waits); released with the session.
    std::shared_ptr<jobs::BackupJob> backup_job;
    // The write of "Save & Close" while it runs, for its toast; the write itself outlives the session.
    std::shared_ptr<jobs::SettingsSaveJob> settings_save_job;
    // The disconnect from Google Drive while its file work runs (the drive card waits).
    std::shared_ptr<jobs::DisconnectJob> disconnect_job;
    // The import "Importing..." waits for; released with the session, which tells its worker that
    // nobody waits any more.
    std::optional<state::ImportJob> import_job;
};

struct Starting {};
struct Welcome {};
struct UnlockTokenCache {
    std::optional<std::string> error;
};
struct ConnectDrive {
    SharedAuthUrlSlot auth_url;
};
struct UnlockVault {
    SecretBytes envelope_bytes;
    std::string etag;
    std::optional<std::string> error;
    drive::SharedDriveClient drive_client;
};
struct CreateVault {
    std::optional<std::string> error;
    drive::SharedDriveClient drive_client;
    std::shared_ptr<jobs::CreateVaultJob> job;  // while the vault is being created
};
struct Busy {
    Busy() = default;
    // Not an aggregate, so that the screens that show it without a job need not name the handle.
    explicit Busy(std::string text, bool closing_after = false) : message(std::move(text)), closing(closing_after) {}
    std::string message;
    bool closing = false;
    std::shared_ptr<jobs::UnlockJob> unlock;  // while an unlock's job runs behind the screen
};
struct Error {
    std::string message;
    // Connecting to Google Drive failed: the screen's button offers to retry the connection; for
    // any other error it offers to try again (both go back to the start decision).
    bool connection = false;
};
struct Unlocked {
    std::unique_ptr<VaultSession> session;
};

// The alternative's index is the screen's number (0 to 8, in this order).
using AppState =
    std::variant<Starting, Welcome, UnlockTokenCache, ConnectDrive, UnlockVault, CreateVault, Busy, Error, Unlocked>;

// For tests that name the screen they wait for; the program tells screens apart by their types.
inline constexpr std::size_t kUnlockedIndex = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kUnlockedIndex, AppState>, Unlocked>);

inline bool is_unlocked(const AppState& s) { return std::holds_alternative<Unlocked>(s); }
inline bool is_closing_busy(const AppState& s) {
    const auto* busy = std::get_if<Busy>(&s);
    return busy != nullptr && busy->closing;
}
// The session of an Unlocked state, else null.
inline VaultSession* session_of(AppState& s) {
    auto* unlocked = std::get_if<Unlocked>(&s);
    return unlocked != nullptr ? unlocked->session.get() : nullptr;
}

struct SharedState {
    std::mutex mutex;
    AppState state;
};
using SharedAppState = std::shared_ptr<SharedState>;

struct SaveRetryState {
    std::optional<std::uint64_t> pending;  // the updated_at whose save failed
    std::optional<Clock::time_point> next_attempt;
    std::uint32_t failures = 0;
    // The failed save cannot succeed until the vault changes (it was too large): no timed retry.
    bool until_changed = false;
    // Uploads refused in a row because the cloud copy was not the expected one. Until upload_after
    // saves stay on this device (the vault still marked for upload); only a landed upload resets it.
    std::uint32_t conflicts = 0;
    std::optional<Clock::time_point> upload_after;
    std::optional<std::uint64_t> saved_while_held;  // the updated_at such a save wrote

    void reset() { *this = SaveRetryState{}; }
    void clear_failures() {
        pending.reset();
        next_attempt.reset();
        failures = 0;
        until_changed = false;
    }
};

struct SharedSaveRetry {
    std::mutex mutex;
    SaveRetryState state;
};

// At most one text the watchdog leaves for the GUI thread; a newer one replaces an older one.
struct LockNotice {
    std::mutex mutex;
    std::optional<std::string> text;
};

// The way a worker hands its result screen to the GUI: stored only while SESSION_GENERATION still
// equals the worker's captured value and no vault is unlocked; otherwise the result is released.
// The caller asks for a repaint afterwards.
bool store_screen_if_current(SharedState& shared, std::uint64_t captured_generation, AppState next);

// Ends the sync work of a session: under the SyncFlags lock the newer-format marker to 0 and both
// generations raised; then a waiting Google sign-in is abandoned.
void session_teardown();

// Shuts a session's Drive client down without ever blocking the caller: when an upload or a sync
// task holds the client, a separate thread waits for it.
void shutdown_drive_client(drive::SharedDriveClient client);
void shutdown_drive_client_blocking(drive::SharedDriveClient client);

// The session a worker hands back to the vault screen after its job did not end the program: the
// job's own copies, a new entry form and no dialog, toast or exit prompt.
struct ReturnedSession {
    vault::Vault vault;
    std::string etag;
    hardening::SharedKey key;
    drive::SharedDriveClient drive_client;
    state::SharedSyncActivity sync_activity;
    std::uint64_t saved_updated_at = 0;
    bool read_only = false;
};
std::unique_ptr<VaultSession> session_from_job(ReturnedSession in);

}  // namespace tarnwick::state
