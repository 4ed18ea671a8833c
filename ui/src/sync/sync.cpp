/*
 * Admits, starts and ends the background Drive workers, and holds the checks that decide whether a
 * cloud copy needs downloading or a staged one needs a prompt. A sync request claims the session's
 * activity text, captures both generations and hands them to a detached thread, which checks them
 * again before driving the sync task to its end. The text is the claim, so each way out of a pass
 * has to clear it or later requests would be turned away. The activity mutex and the shared state
 * mutex are taken one after the other, never nested.
 */
#include "sync/sync.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>

#include "core/paths.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "log.h"
#include "state/clock.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "utf8.h"

namespace tarnwick::sync {
namespace {

std::atomic<bool> g_spawn_fails{false};

// Starts a detached job on a wiped stack, as state::spawn_detached does, but reports a thread
// that cannot be had instead of ending the program: unsaved edits must survive a busy system.
template <typename Body>
bool try_spawn(Body&& body) {
    // Lets tests reach the failure paths of the callers without exhausting the system's threads.
    if (g_spawn_fails.load()) return false;
    return state::try_spawn_detached(std::forward<Body>(body));
}

// try_spawn answers only yes or no, so the reason is built from EAGAIN, the error a system reports
// when it cannot create another thread.
std::string spawn_failure_reason() {
    // The reaper and the worker fail for the same reason: the system has no thread to give.
    return std::string(kThreadFailedText) + std::strerror(EAGAIN);
}

void sync_worker(SyncPass pass) {
    // The worker guard: whatever the task did, the text is empty and the GUI repaints at the end.
    struct WorkerGuard {
        // A handle of its own, because the pass is moved into the task before this destructor
        // runs.
        state::SharedSyncActivity activity;
        ~WorkerGuard() {
            {
                // The lock ends before the repaint request, so a redraw finds the text already
                // empty and is not held up by this mutex.
                std::lock_guard guard(activity->mutex);
                activity->text.clear();
            }
            gui::request_repaint();
        }
    } guard{pass.activity};
    bool may_continue = false;
    {
        // The session may have been locked or replaced between the request and this thread's
        // start. The lock is dropped before the task runs, as the task takes the same mutex
        // itself.
        std::lock_guard lock(pass.shared->mutex);
        may_continue = state::SESSION_GENERATION.load() == pass.session_generation &&
                       state::SYNC_GENERATION.load() == pass.sync_generation && state::is_unlocked(pass.shared->state);
    }
    if (!may_continue) return;
    // Copied first: the pass, with its own runtime handle, is moved away in the next call.
    state::Runtime runtime = pass.runtime;
    state::block_on(*runtime, sync_now_task(std::move(pass)));
}

void connect_worker(ConnectInputs in, state::Runtime runtime) {
    state::block_on(*runtime, connect_and_sync_task(std::move(in)));
}

}  // namespace

namespace testing {
void set_spawn_fails(bool fails) { g_spawn_fails.store(fails); }
}  // namespace testing

state::VaultModal load_pending_prompt(const vault::Vault& session_vault, const hardening::LockedKey& key) {
    namespace modal = state::modal;
    const auto path = core::pending_remote_path();
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    // The link itself is examined, not its target, so a dangling link still counts as a staged
    // copy and ends in the RemoteRekeyed prompt below.
    if (ec) return modal::None{};
    auto bytes = storage::read_vault_file(path);
    if (!bytes.has_value()) return modal::RemoteRekeyed{};
    auto opened = storage::open_vault_envelope(bytes->span(), key);
    if (!opened.has_value()) return modal::RemoteRekeyed{};
    std::uint64_t local = session_vault.serial_number;
    // The session may be behind the highest serial this device has recorded. With session serial
    // 7, recorded maximum 9 and remote 8, the warning compares 8 with 9, not with 7.
    if (const auto st = storage::read_local_state(key)) local = std::max(local, st->max_serial);
    return modal::RollbackWarning{opened->vault.serial_number, local, {}};
}

void request_sync(const state::SharedAppState& shared, const state::SharedSyncActivity& activity,
                  const state::Runtime& runtime, const hardening::SharedKey& key, const std::string& salt) {
    const std::uint64_t session_generation = state::SESSION_GENERATION.load();
    const std::uint64_t sync_generation = state::SYNC_GENERATION.load();
    // A session change between the two loads would pair an old session with a newer sync
    // generation; such a request is dropped.
    if (state::SESSION_GENERATION.load() != session_generation) return;
    const bool signed_in = fsutil::exists(core::token_cache_path());
    {
        std::lock_guard guard(activity->mutex);
        // Test and claim happen under one lock, so of two simultaneous requests only one gets past
        // this point.
        if (!activity->text.empty()) return;
        state::SYNC_FLAGS.remote_newer_format.store(0);
        activity->text = std::string(signed_in ? kCheckingText : kAuthorizingText);
        activity->kind = signed_in ? state::ActivityKind::Checking : state::ActivityKind::Authorizing;
    }
    gui::request_repaint();
    SyncPass pass{salt, activity, shared, runtime, key, session_generation, sync_generation};
    // On failure the pass has already been moved into the job, so the code below uses the
    // parameters and the local generation instead.
    if (try_spawn([pass = std::move(pass)]() mutable { sync_worker(std::move(pass)); })) return;

    const std::string reason = spawn_failure_reason();
    log::warn(state::kLogTarget, "[Tarnwick UI] Sync pass skipped: " + reason);
    {
        std::lock_guard guard(activity->mutex);
        activity->text.clear();
    }
    {
        std::lock_guard lock(shared->mutex);
        state::VaultSession* session = state::session_of(shared->state);
        // The toast belongs to the session that asked; after a lock or a new unlock it is dropped.
        if (session != nullptr && state::SESSION_GENERATION.load() == session_generation) {
            session->toast = state::Toast{reason, state::now()};
        }
    }
    gui::request_repaint();
}

void spawn_connect_worker(const state::SharedAppState& shared, const state::Runtime& runtime,
                          const state::SharedAuthUrlSlot& slot, hardening::SharedKey key,
                          std::optional<std::string> salt) {
    ConnectInputs in{shared, slot, std::move(key), std::move(salt), state::SESSION_GENERATION.load()};
    // Kept apart because the inputs are moved into the job before a failure can be reported.
    const std::uint64_t generation = in.session_generation;
    if (try_spawn([in = std::move(in), runtime]() mutable { connect_worker(std::move(in), runtime); })) return;
    const std::string reason = spawn_failure_reason();
    log::warn(state::kLogTarget, "[Tarnwick UI] Google Drive connection not started: " + reason);
    if (state::store_screen_if_current(*shared, generation,
                                       state::Error{"Failed to connect to Google Drive: " + reason, true})) {
        gui::request_repaint();
    }
}

// Each doubt answers false, which costs only a download, while a wrong true would hide a cloud
// change. The cheap checks on tag and files come before the sealed local state is read.
bool remote_unchanged_since_last_sync(std::span<const unsigned char> local_text, const vault::Vault& v,
                                      const hardening::LockedKey& key, std::string_view remote_tag) {
    if (remote_tag.empty()) return false;
    if (storage::has_pre_upgrade_key()) return false;
    if (fsutil::exists(core::pending_remote_path())) return false;
    auto envelope = storage::parse_envelope(local_text);
    // An envelope without the flag counts as having no unsynced changes.
    if (!envelope.has_value() || envelope->unsynced_changes.value_or(false)) return false;
    auto params = envelope->effective_kdf();
    if (!params.has_value()) return false;
    std::string local_tag;
    if (envelope->etag.has_value() && !envelope->etag->empty()) {
        local_tag = *envelope->etag;
    } else {
        // The envelope's own tag wins; the sidecar file is read only when that tag is missing or
        // empty. It is trimmed so that a trailing newline does not break the comparison.
        auto sidecar = storage::read_vault_file(storage::etag_sidecar_path(core::local_vault_path()));
        if (!sidecar.has_value()) return false;
        local_tag = std::string(utf8::trim_white_space(sidecar->view()));
    }
    if (local_tag != remote_tag) return false;
    const auto st = storage::read_local_state(key);
    if (!st.has_value()) return false;
    if (!(st->vault_id == v.effective_vault_id())) return false;
    if (!st->last_synced_etag.has_value() || !(*st->last_synced_etag == remote_tag)) return false;
    if (!st->last_synced_serial.has_value() || *st->last_synced_serial != v.serial_number) return false;
    if (!st->last_synced_salt.has_value() || !(*st->last_synced_salt == v.salt)) return false;
    if (!(st->kdf == *params)) return false;
    // Guards against an older local file put back in place: a vault at serial 11 with a recorded
    // maximum of 12 gives false, even if 11 was the last synced serial.
    return v.serial_number >= st->max_serial && v.version >= st->format_version;
}

// Without the sidecar, a vault whose envelope carries no tag no longer passes as unchanged, so its
// cloud copy is looked at again.
void clear_pending_remote(const std::filesystem::path& local_vault) {
    (void)fsutil::secure_delete(core::pending_remote_path());
    (void)fsutil::secure_delete(storage::etag_sidecar_path(local_vault));
}

std::string salt_or_new(const std::optional<std::string>& salt) {
    if (salt.has_value()) return *salt;
    return storage::generate_salt();
}

void keep_conflict_backup(std::span<const unsigned char> envelope_bytes) {
    if (!envelope_bytes.empty()) (void)storage::save_conflict_backup(envelope_bytes);
}

}  // namespace tarnwick::sync
