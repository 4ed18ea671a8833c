// One sync pass of an unlocked session: authorise, ask for the version tag, download unless the
// cloud copy is provably unchanged, then reconcile the download with the open session.

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <mutex>

#include "core/paths.h"
#include "drive/cloud_copies.h"
#include "drive/files.h"
#include "drive/oauth.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "state/clock.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/sync_decision.h"
#include "storage/upgrade.h"
#include "sync/sync.h"

namespace tarnwick::sync {
namespace {

namespace modal = state::modal;

// Held by the task; dropped when its outcome is published, so the text goes with the outcome.
class ActivityGuard {
  public:
    explicit ActivityGuard(state::SharedSyncActivity activity) : activity_(std::move(activity)) {}
    ActivityGuard(const ActivityGuard&) = delete;
    ActivityGuard& operator=(const ActivityGuard&) = delete;
    // Covers the co_return paths that leave without calling clear() themselves, such as those
    // taken after a raised generation.
    ~ActivityGuard() { clear(); }

    // Often called with the session mutex held, so the lock order is session mutex first and
    // activity mutex second; taking them the other way round could deadlock.
    void clear() {
        // After the first call the guard no longer touches the shared text, so the destructor
        // cannot wipe something written there since an explicit clear().
        if (!armed_) return;
        armed_ = false;
        std::lock_guard guard(activity_->mutex);
        activity_->text.clear();
    }

  private:
    state::SharedSyncActivity activity_;
    bool armed_ = true;
};

// Reads two atomics without a lock, so the answer can be out of date at once. Callers that go on
// to change the session check again under the mutex.
bool generations_hold(std::uint64_t session_generation, std::uint64_t sync_generation) {
    return state::SESSION_GENERATION.load() == session_generation && state::SYNC_GENERATION.load() == sync_generation;
}

// The session while both generations hold and a vault is unlocked; the caller holds the mutex.
state::VaultSession* current_session(state::SharedState& shared, std::uint64_t session_generation,
                                     std::uint64_t sync_generation) {
    // Comes before the lookup because session_of alone returns whichever session is open now,
    // which may be a later one than the pass was started for.
    if (!generations_hold(session_generation, sync_generation)) return nullptr;
    return state::session_of(shared.state);
}

void post(state::VaultSession& s, std::string_view text) { s.toast = state::Toast{std::string(text), state::now()}; }

void fix_read_only(state::VaultSession& s) {
    // Can lift the read-only flag but never set it: where the location is not writable, the flag
    // stays as it was.
    if (core::vault_location_writable()) s.read_only = false;
}

// The session's Drive client becomes `next`; a client it held before is shut down without waiting.
void replace_client(state::VaultSession& s, drive::SharedDriveClient next) {
    // A null `next` leaves the flag alone, so a caller may drop the client and mark the sign-in as
    // expired in either order.
    if (next) s.sign_in_expired = false;
    // The session holds the new client before the old one is shut down. The comparison below
    // covers a caller that passes back the handle the session already had, which must not be shut
    // down.
    drive::SharedDriveClient old = std::exchange(s.drive_client, std::move(next));
    if (old && old != s.drive_client) state::shutdown_drive_client(std::move(old));
}

// Moves the client away, so the task calls this only where it is about to finish with its own
// `client`.
drive::SharedDriveClient new_handle(drive::DriveClient&& client) {
    return std::make_shared<drive::DriveClientCell>(std::move(client));
}

// Must be awaited with no mutex held, since a coroutine may resume on another thread while a
// std::mutex has to be released by the one that locked it. Paths inside a lock therefore use just
// the non-waiting call.
asio::awaitable<void> reset_client(drive::DriveClient& client) {
    (void)drive::try_reset_client_state(client);
    co_await drive::reset_client_state(client.store);
}

// An unsaved session vault is saved first, so that reconciling never works on a vault the file
// does not hold yet.
void save_if_unsaved(state::VaultSession& s) {
    // The caller holds the mutex. A read-only session is skipped, and this look at the flag comes
    // before fix_read_only may lift it at the end of the apply.
    if (s.read_only || !s.unsaved()) return;
    // The time is taken over only after a successful save; a failed one leaves the session counted
    // as unsaved.
    if (storage::save_vault_envelope(s.vault, *s.key).has_value()) s.saved_updated_at = s.vault.updated_at;
}

// An empty tag matches nothing, not even an empty recorded one, because it says nothing about
// which cloud copy was downloaded.
bool is_superseded(const std::optional<storage::LocalVaultState>& st, const std::string& tag) {
    return !tag.empty() && st.has_value() && st->superseded_remote_etag.has_value() &&
           *st->superseded_remote_etag == tag;
}

// A missing file and an unreadable one look the same to the callers: both give no text.
std::optional<SecretBytes> read_local_text() {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    return std::move(*bytes);
}

// Step 3 of the apply: the key does not open the cloud copy.
std::uint8_t apply_undecryptable(std::span<const unsigned char> remote, const std::string& tag,
                                 const hardening::SharedKey& key, std::uint64_t sg, std::uint64_t yg,
                                 state::SharedState& shared) {
    // The salt is copied out so that the local state can be read from disk without the mutex. The
    // session pointer dies with this block.
    std::string salt;
    {
        std::lock_guard lock(shared.mutex);
        state::VaultSession* s = current_session(shared, sg, yg);
        // A result of 2 means the pass is out of date: the session is left alone and the task just
        // resets its client.
        if (s == nullptr) return 2;
        salt = std::string(s->vault.salt.view());
    }
    const auto st = storage::read_local_state(*key);
    const bool superseded = is_superseded(st, tag);
    const std::filesystem::path local_path = core::local_vault_path();

    std::lock_guard lock(shared.mutex);
    // Looked up afresh, because the session may have been locked or replaced while the mutex was
    // free.
    state::VaultSession* s = current_session(shared, sg, yg);
    if (s == nullptr) return 2;
    // The superseded test goes first, so a copy whose tag is already recorded as replaced never
    // raises the rekeyed dialog, whatever its salt looks like.
    if (!superseded && storage::remote_is_rekeyed(remote, salt, st)) {
        save_if_unsaved(*s);
        (void)storage::stage_rekeyed_remote(remote, tag);
        s->etag = tag;
        // A dialog that is already open is not replaced. The staged file still marks the decision
        // as pending, which merge_other_copies checks for.
        if (std::holds_alternative<modal::None>(s->modal)) s->modal = modal::RemoteRekeyed{};
    } else if (superseded || storage::is_own_superseded_envelope(remote, st)) {
        // This cloud copy was already replaced from this side, so the session's vault wins. The
        // copy goes to the conflict backups, and any file staged by an earlier pass is dropped.
        save_if_unsaved(*s);
        (void)fsutil::secure_delete(core::pending_remote_path());
        keep_conflict_backup(remote);
        // Without a tag the session keeps its earlier one instead of losing it.
        if (!tag.empty()) {
            storage::record_remote_etag(local_path, tag);
            s->etag = tag;
        }
        // Zero differs from the vault's updated_at, the value stored after a save, so the vault
        // counts as unsaved and the next save uploads it.
        s->saved_updated_at = 0;
    } else {
        (void)fsutil::secure_delete(core::pending_remote_path());
        // The copy neither opens nor counts as rekeyed or as an own older one. It is backed up
        // before the session's vault is marked for upload over it.
        keep_conflict_backup(remote);
        if (!tag.empty()) storage::record_remote_etag(local_path, tag);
        (void)storage::record_saved_revision(s->vault, *key);
        s->etag = tag;
        s->saved_updated_at = 0;
    }
    fix_read_only(*s);
    return 0;
}

// The caller holds the mutex. `reupload` is set when opening the cloud copy migrated it: the
// session then takes the vault but still owes the cloud its new form.
void take_remote(state::VaultSession& s, vault::Vault cloud, std::span<const unsigned char> remote,
                 const std::string& tag, bool reupload, bool differs, const std::optional<SecretBytes>& local_text,
                 const hardening::LockedKey& key) {
    const std::filesystem::path local_path = core::local_vault_path();
    // Has to run before the file is rewritten below. The text was read after save_if_unsaved, so
    // the backup includes edits which that save wrote.
    if (local_text.has_value() && differs) keep_conflict_backup(local_text->span());
    clear_pending_remote(local_path);
    // Reads cloud.updated_at, so it must stay above the move on the next line.
    s.saved_updated_at = reupload ? 0 : cloud.updated_at;
    s.vault = std::move(cloud);
    s.etag = tag;
    // The remote envelope is the base and s.vault the content, which is why the session takes the
    // vault first. If no envelope can be built, the file keeps its old content.
    if (auto envelope = storage::build_envelope_json(remote, s.vault, tag, reupload, key); envelope.has_value()) {
        (void)fsutil::write_atomic(local_path, envelope->span());
    }
    // With an upload still due the revision is recorded as saved, without a tag; otherwise as
    // synced with the copy that has this tag.
    if (reupload) {
        (void)storage::record_saved_revision(s.vault, key);
    } else {
        (void)storage::record_synced_revision(s.vault, key, tag);
    }
}

// Both sides hold the same vault, so s.vault stays as it is and just the bookkeeping moves: the
// tag in the session and in the file's envelope, and the recorded revision.
void keep_identical(state::VaultSession& s, const std::string& tag, bool reupload,
                    const std::optional<SecretBytes>& local_text, const hardening::LockedKey& key) {
    const std::filesystem::path local_path = core::local_vault_path();
    clear_pending_remote(local_path);
    s.etag = tag;
    if (local_text.has_value()) {
        if (auto envelope = storage::parse_envelope(local_text->span()); envelope.has_value()) {
            envelope->etag = tag;
            // Set to true or to no value at all, never to false.
            envelope->unsynced_changes = reupload ? std::optional<bool>(true) : std::nullopt;
            if (auto text = envelope->to_json(); text.has_value()) (void)fsutil::write_atomic(local_path, text->span());
        }
    }
    if (reupload) {
        s.saved_updated_at = 0;
        (void)storage::record_saved_revision(s.vault, key);
    } else {
        (void)storage::record_synced_revision(s.vault, key, tag);
        // Reached only when no upload is due. While `reupload` is set the cloud still holds the
        // form from before the migration, so the key is kept.
        storage::clear_pre_upgrade_key();
    }
}

// The listing found more than one vault file: the others that hold this vault are merged into
// the session's, which the next save uploads to the file this pass synced with; that upload then
// deletes them. Not while a cloud decision is pending: the user's answer may drop what a merge
// took in, and deleting the copies then would lose it.
asio::awaitable<void> merge_other_copies(drive::DriveClient& client, const SyncPass& pass) {
    state::SharedState& shared = *pass.shared;
    const auto undecided = [](const state::VaultSession& s) {
        // Both tests are needed: an apply that found another dialog open stages the cloud copy
        // without raising its own, and then only the file shows that a decision is due.
        return state::is_pending_cloud_decision(s.modal) || fsutil::exists(core::pending_remote_path());
    };
    std::string vault_id;
    {
        std::lock_guard lock(shared.mutex);
        state::VaultSession* s = current_session(shared, pass.session_generation, pass.sync_generation);
        // Asked before the download as well as after it, so that copies are not fetched for a
        // merge that could not be applied.
        if (s == nullptr || s->read_only || undecided(*s)) co_return;
        // Copied out because the mutex must be free while the coroutine is suspended in the read
        // below.
        vault_id = std::string(s->vault.effective_vault_id().view());
    }
    std::vector<drive::CloudCopy> copies =
        co_await drive::read_other_vault_copies(client, *pass.key, std::move(vault_id));
    if (copies.empty()) co_return;
    std::lock_guard lock(shared.mutex);
    state::VaultSession* s = current_session(shared, pass.session_generation, pass.sync_generation);
    // The user may have locked, edited or opened a decision during the read, so all conditions are
    // tested again on the session as it is now.
    if (s == nullptr || s->read_only || undecided(*s)) co_return;
    // Starts from the current vault and not from an earlier snapshot, so edits made during the
    // read are part of the merge.
    auto merged = drive::merge_vault_copies(s->vault, copies, *pass.key);
    // The merged vault reaches the file before it reaches the session. If the merge or the save
    // fails, the session is unchanged and the copies stay unmarked, so they are not deleted.
    if (!merged.has_value() || !storage::save_vault_envelope(*merged, *pass.key).has_value()) co_return;
    s->vault = std::move(*merged);
    s->saved_updated_at = 0;
    // Comes after the save, because marking is what allows the copies to be deleted. The task then
    // hands this same client to the session.
    drive::mark_copies_merged(client, copies);
    post(*s, kMergedToast);
}

}  // namespace

std::uint8_t apply_downloaded_remote(std::span<const unsigned char> remote, const std::string& tag,
                                     const vault::Vault& snapshot, const std::optional<SecretBytes>& passed_local,
                                     const hardening::SharedKey& key, std::uint64_t sg, std::uint64_t yg,
                                     const state::SharedAppState& shared) {
    // Runs before the mutex is taken, so the interface is not held up while the copy is opened.
    auto opened = storage::open_remote_vault(remote, *key);
    if (!opened.has_value()) {
        if (const std::uint32_t* v = opened.error().unsupported_version();
            v != nullptr && opened.error().kind() == storage::StorageError::Kind::UnsupportedFormat) {
            std::lock_guard lock(shared->mutex);
            state::VaultSession* s = state::session_of(shared->state);
            // The generations are tested one by one here. If just the sync generation was raised,
            // the user still gets the message, but the client and the flag belong to a newer pass
            // and are not touched.
            if (state::SESSION_GENERATION.load() == sg && s != nullptr) {
                if (state::SYNC_GENERATION.load() == yg) {
                    replace_client(*s, nullptr);
                    state::SYNC_FLAGS.remote_newer_format.store(*v);
                }
                post(*s, "Cloud vault uses a newer Tarnwick format (v" + std::to_string(*v) +
                             "). Please update Tarnwick before syncing.");
            }
            return 1;
        }
        // Any other failure to open ends up here, where the tag and the recorded state decide what
        // the copy is.
        return apply_undecryptable(remote, tag, key, sg, yg, *shared);
    }
    const bool reupload = opened->migrated;
    vault::Vault cloud = std::move(opened->vault);
    const std::filesystem::path local_path = core::local_vault_path();

    const auto st = storage::read_local_state(*key);
    // Held until the return, so the vault that the decision looks at is the one it is applied to.
    std::lock_guard lock(shared->mutex);
    state::VaultSession* s = current_session(*shared, sg, yg);
    if (s == nullptr) return 2;
    // The snapshot dates from before the download, so a difference means an edit made while the
    // network was busy.
    const bool changed_meanwhile =
        s->vault.serial_number != snapshot.serial_number || s->vault.updated_at != snapshot.updated_at;
    // Must come before the file is read, or the text used for backups would lack the latest edits.
    save_if_unsaved(*s);
    std::optional<SecretBytes> local_text = read_local_text();
    // Falls back on the text the task read before the lock. The bytes are copied because the
    // caller still owns them.
    if (!local_text.has_value() && passed_local.has_value()) {
        local_text = SecretBytes(passed_local->data(), passed_local->size());
    }
    const bool superseded = is_superseded(st, tag);

    // Taken over by the merge: the merged vault replaces the session's under the same lock, and
    // without a merge (none due, or an error) both are as they were for the decision below.
    if (auto merged = storage::merge_remote_into_local(std::move(s->vault), std::move(cloud), st, superseded, *key);
        merged.has_value() && merged->has_value()) {
        // The outer level is the error result, the inner one says whether a merge was due at all.
        vault::Vault m = std::move((*merged)->vault);
        // Both inputs of the merge are backed up before the save overwrites the file.
        if (local_text.has_value()) keep_conflict_backup(local_text->span());
        keep_conflict_backup(remote);
        (void)storage::save_vault_envelope(m, *key);
        if (!tag.empty()) storage::record_remote_etag(local_path, tag);
        (void)fsutil::secure_delete(core::pending_remote_path());
        (void)storage::record_saved_revision(m, *key);
        // Moved last, since the save and the revision record above still read `m`.
        s->vault = std::move(m);
        s->etag = tag;
        // The cloud does not have the merged vault yet, so it is left as unsaved for the next
        // upload.
        s->saved_updated_at = 0;
        post(*s, kMergedToast);
        fix_read_only(*s);
        return 0;
    }

    storage::SyncDecision d = storage::decide_unmerged(s->vault, cloud, st, *key);
    // The content is compared only when time and serial agree: two vaults with serial 7 and the
    // same time still differ if their entries do.
    const bool differs = s->vault.updated_at != cloud.updated_at || s->vault.serial_number != cloud.serial_number ||
                         !vault::Vault::same_content(s->vault, cloud, *key);
    // A copy recorded as superseded is expected to be older. With cloud serial 4 and session
    // serial 9 the warning is dropped, and the local vault is kept and uploaded.
    if (d == storage::SyncDecision::Rollback && superseded) d = storage::SyncDecision::KeepLocal;
    // Taking the remote would discard an edit made during the download. If the snapshot had serial
    // 5, the session is now at 6 and the cloud at 7, the user is asked instead. It follows the
    // line above, so that line cannot turn this result into KeepLocal.
    if (d == storage::SyncDecision::TakeRemote && changed_meanwhile && differs) d = storage::SyncDecision::Rollback;

    switch (d) {
        case storage::SyncDecision::TakeRemote:
            take_remote(*s, std::move(cloud), remote, tag, reupload, differs, local_text, *key);
            break;
        case storage::SyncDecision::KeepLocal:
            if (differs) keep_conflict_backup(remote);
            (void)fsutil::secure_delete(core::pending_remote_path());
            if (!tag.empty()) {
                storage::record_remote_etag(local_path, tag);
                s->etag = tag;
            }
            s->saved_updated_at = 0;
            (void)storage::record_saved_revision(s->vault, *key);
            break;
        case storage::SyncDecision::Rollback: {
            // The warning shows the highest serial known here: with the session at 5, a recorded
            // maximum of 8 and the cloud at 6, it compares 6 with 8.
            std::uint64_t local_serial = s->vault.serial_number;
            if (st.has_value()) local_serial = std::max(local_serial, st->max_serial);
            (void)storage::stage_rollback_remote(remote, cloud, tag, reupload, *key);
            // The session's vault is untouched until the user answers; the cloud copy waits in the
            // staged file.
            s->etag = tag;
            if (std::holds_alternative<modal::None>(s->modal)) {
                s->modal = modal::RollbackWarning{cloud.serial_number, local_serial, {}};
            }
            break;
        }
        default:
            keep_identical(*s, tag, reupload, local_text, *key);
            break;
    }
    fix_read_only(*s);
    return 0;
}

// The pass is taken by value so that the coroutine frame owns it across suspensions. No session
// pointer survives a co_await: each stage checks the generations again and looks the session up
// under the mutex.
asio::awaitable<void> sync_now_task(SyncPass pass) {
    const std::uint64_t sg = pass.session_generation;
    const std::uint64_t yg = pass.sync_generation;
    state::SharedState& shared = *pass.shared;
    if (!generations_hold(sg, yg)) co_return;
    ActivityGuard activity(pass.activity);
    auto slot = std::make_shared<state::AuthUrlSlot>();

    // Remembered now because a first sign-in creates this file further down. It later decides
    // between sign-out and reset, and which failures are shown.
    const bool had_token_cache = fsutil::exists(core::token_cache_path());
    auto store = had_token_cache
                     ? drive::load_token_cache(core::token_cache_path(), std::string_view(pass.salt), pass.key)
                     : drive::load_token_cache(core::token_cache_path(), std::nullopt, nullptr);
    if (!store.has_value()) {
        std::lock_guard lock(shared.mutex);
        // Cleared before the repaint is requested; the destructor runs after it, and a frame drawn
        // in between would still show the text.
        if (current_session(shared, sg, yg) != nullptr) activity.clear();
        gui::request_repaint();
        co_return;
    }

    auto authorized = co_await drive::authorize(std::move(*store), drive::google_settings(), slot);
    if (!authorized.has_value()) {
        std::lock_guard lock(shared.mutex);
        state::VaultSession* s = state::session_of(shared.state);
        if (state::SESSION_GENERATION.load() == sg && s != nullptr) {
            if (state::SYNC_GENERATION.load() == yg) replace_client(*s, nullptr);
            activity.clear();
            if (authorized.error().sign_in_revoked()) {
                s->sign_in_expired = true;
                post(*s, kSignInExpiredToast);
            } else if (!had_token_cache) {
                // Shown for a first sign-in only. With a token cache present, a failure other than
                // a revoked sign-in passes without a toast.
                post(*s, authorized.error().sign_in_cancelled() ? kSignInCancelledToast : kAuthIncompleteToast);
            }
        }
        gui::request_repaint();
        co_return;
    }
    drive::DriveClient client = std::move(*authorized);

    // Authorising can take as long as the user needs in the browser, so the pass may be obsolete
    // by now.
    if (!generations_hold(sg, yg)) {
        if (!had_token_cache) {
            // Without a cache these tokens come from the sign-in just abandoned, so they are given
            // up. Otherwise the cached sign-in stays and just this client is reset.
            co_await drive::sign_out(client.store);
        } else {
            co_await reset_client(client);
        }
        if (state::SESSION_GENERATION.load() == sg) {
            std::lock_guard lock(shared.mutex);
            state::VaultSession* s = state::session_of(shared.state);
            if (state::SESSION_GENERATION.load() == sg && s != nullptr) {
                activity.clear();
                if (!had_token_cache) post(*s, kSignInCancelledToast);
            }
            gui::request_repaint();
        }
        co_return;
    }

    if (!had_token_cache) {
        {
            std::lock_guard guard(pass.activity->mutex);
            // An empty text means the activity was already cleared, and it must not reappear.
            if (!pass.activity->text.empty()) {
                pass.activity->text = std::string(kSyncingText);
                pass.activity->kind = state::ActivityKind::Syncing;
            }
        }
        gui::request_repaint();
        (void)co_await drive::save_token_cache(pass.salt, client.store, pass.key);
        if (!generations_hold(sg, yg)) {
            co_await reset_client(client);
            co_return;
        }
    }

    std::string snapshot_etag;
    std::optional<vault::Vault> snapshot;
    bool snapshot_unsaved = false;
    {
        std::unique_lock lock(shared.mutex);
        if (!generations_hold(sg, yg)) {
            (void)drive::try_reset_client_state(client);
            co_return;
        }
        state::VaultSession* s = state::session_of(shared.state);
        if (s == nullptr) co_return;
        snapshot_etag = s->etag;
        // A full copy, so the later comparisons need no lock and can tell what changed in the
        // meantime.
        snapshot = s->vault;
        snapshot_unsaved = s->unsaved();
    }

    // Stays empty when the tag request fails; the pass then goes on to the download instead of
    // giving up.
    std::string known_tag;
    if (auto tag = co_await drive::get_remote_etag(client); tag.has_value()) {
        if (!generations_hold(sg, yg)) {
            co_await reset_client(client);
            co_return;
        }
        known_tag = *tag;
        // An equal tag alone does not end the pass: the session must have nothing unsaved, and the
        // local file must also agree in the check below.
        if (!snapshot_unsaved && !known_tag.empty() && known_tag == snapshot_etag) {
            auto local = storage::read_vault_file(core::local_vault_path());
            if (local.has_value() && remote_unchanged_since_last_sync(local->span(), *snapshot, *pass.key, known_tag)) {
                std::unique_lock lock(shared.mutex);
                if (!generations_hold(sg, yg)) {
                    (void)drive::try_reset_client_state(client);
                    co_return;
                }
                state::VaultSession* s = state::session_of(shared.state);
                // Compared again under the lock. If the user edited since the snapshot, control
                // falls through to the download with `client` still intact, since it is moved only
                // inside this block.
                if (s != nullptr && s->vault.serial_number == snapshot->serial_number &&
                    s->vault.updated_at == snapshot->updated_at && !s->unsaved()) {
                    (void)storage::record_synced_revision(s->vault, *pass.key, known_tag);
                    replace_client(*s, new_handle(std::move(client)));
                    activity.clear();
                    fix_read_only(*s);
                    lock.unlock();
                    gui::request_repaint();
                    co_return;
                }
            }
        }
    }

    auto downloaded = co_await drive::download_vault(client);
    // The cloud has no vault file. That is no failure: tag and staged copy are dropped and the
    // session is marked unsaved, so the next save uploads it.
    if (!downloaded.has_value() && downloaded.error().kind == drive::DriveError::Kind::NotFound) {
        std::lock_guard lock(shared.mutex);
        if (!generations_hold(sg, yg)) {
            (void)drive::try_reset_client_state(client);
            co_return;
        }
        if (state::VaultSession* s = state::session_of(shared.state); s != nullptr) {
            clear_pending_remote(core::local_vault_path());
            (void)storage::record_saved_revision(s->vault, *pass.key);
            s->etag.clear();
            s->saved_updated_at = 0;
            replace_client(*s, new_handle(std::move(client)));
            activity.clear();
            fix_read_only(*s);
        }
        gui::request_repaint();
        co_return;
    }
    if (!downloaded.has_value()) {
        // Awaited before the mutex is taken, as reset_client requires.
        co_await reset_client(client);
        std::lock_guard lock(shared.mutex);
        if (state::VaultSession* s = current_session(shared, sg, yg); s != nullptr) {
            replace_client(*s, nullptr);
            activity.clear();
            // A refused sign-in is not an unreachable Google: saying so would send the user
            // after the network while only signing in again helps.
            if (downloaded.error().sign_in_revoked()) {
                s->sign_in_expired = true;
                post(*s, kSignInExpiredToast);
            } else {
                post(*s, kUnreachableToast);
            }
        }
        gui::request_repaint();
        co_return;
    }
    if (!generations_hold(sg, yg)) {
        co_await reset_client(client);
        co_return;
    }
    std::string tag = std::move(downloaded->etag);
    // The tag that came with the download wins, as the file may have changed since the first
    // request. With "" from the download and "abc" from before, "abc" is used.
    if (tag.empty() && !known_tag.empty()) tag = known_tag;
    const std::optional<SecretBytes> local_text = read_local_text();
    // A result of 0 means applied, 1 a newer format and 2 an outdated pass.
    const std::uint8_t result =
        apply_downloaded_remote(downloaded->bytes.span(), tag, *snapshot, local_text, pass.key, sg, yg, pass.shared);
    // Runs while the task still owns the client, and only after an applied download, so the copies
    // are merged into an already reconciled vault.
    if (result == 0 && !client.other_vault_files.empty()) co_await merge_other_copies(client, pass);
    if (result == 0) {
        std::lock_guard lock(shared.mutex);
        // Checked once more, because the merge may have suspended. The session gets the client
        // only if the pass is still current.
        if (state::VaultSession* s = current_session(shared, sg, yg); s != nullptr) {
            replace_client(*s, new_handle(std::move(client)));
            activity.clear();
            gui::request_repaint();
        } else {
            (void)drive::try_reset_client_state(client);
        }
    } else if (result == 1) {
        // The apply has already dropped the session's client and posted the message where the
        // generations allowed it; what is left is to remove the activity text and show the result.
        activity.clear();
        (void)drive::try_reset_client_state(client);
        gui::request_repaint();
    } else {
        (void)drive::try_reset_client_state(client);
    }
}

}  // namespace tarnwick::sync
