/*
 * Opens a vault envelope with the typed passphrase and turns the result into the next screen plus
 * an optional follow-up. The worker decrypts, merges or restores newer edits, upgrades the format,
 * refreshes the biometric key and the token cache, and only then builds the session. That order
 * matters because an upgrade can replace both key and salt, and the later steps must use the final
 * pair. A failure leads back to the unlock screen or to the error screen. The follow-up, a sync or
 * a connect, is started separately from the outcome.
 */
#include "jobs/vault_unlock.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "biometric.h"
#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"
#include "log.h"
#include "state/clock.h"
#include "storage/base_snapshot.h"
#include "storage/kdf.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/unwritten.h"
#include "storage/upgrade.h"
#include "sync/drive_unlock.h"
#include "sync/sync.h"

namespace tarnwick::jobs {
// The flag beside each text tells the caller where to go: true ends on the error screen, false
// returns to the unlock screen for another try.
UnlockFailure unlock_failure_message(const storage::StorageError& e, bool portable) {
    using Kind = storage::StorageError::Kind;
    switch (e.kind()) {
        case Kind::Crypto: {
            const CryptoError& c = *e.crypto();
            if (c.kind == CryptoError::Kind::MasterDecryptionFailed) {
                // The count comes with the error, so a value of 3 reads "(3/5)".
                return {"Incorrect Master Passphrase. (" + std::to_string(c.value) + "/5)", false};
            }
            if (c.kind == CryptoError::Kind::SelfDestructTriggered) {
                // Portable mode locks out instead of wiping; saying the data is gone would be false.
                if (portable)
                    return {
                        "Too many failed attempts. Unlocking is blocked until Tarnwick restarts; no data was deleted.",
                        true};
                return {"Too many failed attempts. Local data has been securely wiped.", true};
            }
            return {"Incorrect Master Passphrase.", false};
        }
        case Kind::Format:
            // An error without a message leaves the text after the colon empty instead of
            // dereferencing null.
            return {"Corrupted vault format: " + (e.message() != nullptr ? *e.message() : std::string()), false};
        case Kind::UnsupportedFormat:
            return {"This vault uses a newer Tarnwick format (v" +
                        std::to_string(e.unsupported_version() != nullptr ? *e.unsupported_version() : 0) +
                        "). Please update Tarnwick before opening it.",
                    false};
        default:
            return {"Incorrect Master Passphrase.", false};
    }
}

UnlockOutcome unlock_vault_task(VaultUnlockJob& job) {
    UnlockOutcome outcome;
    // A session generation that moved on since the start yields an outcome without a next screen,
    // before any key is derived.
    if (state::SESSION_GENERATION.load() != job.session_generation) return outcome;
    auto unlocked = storage::unlock_vault(job.passphrase.bytes(), job.envelope_bytes.span());
    if (!unlocked.has_value()) {
        const UnlockFailure failure = unlock_failure_message(unlocked.error(), core::is_portable_mode());
        // The retry screen gets its own copy of the envelope bytes, with the tag and the client,
        // so another attempt needs nothing from this job.
        outcome.next =
            failure.fatal
                ? state::AppState(state::Error{failure.message})
                : state::AppState(state::UnlockVault{SecretBytes(job.envelope_bytes.data(), job.envelope_bytes.size()),
                                                     job.etag, failure.message, job.drive_client});
        return outcome;
    }

    tarnwick::vault::Vault v = std::move(unlocked->vault);
    hardening::SharedKey key = std::move(unlocked->master_key);
    const storage::KdfParams kdf = unlocked->kdf;
    // Asked once and reused, so that every later step of this unlock agrees on whether the session
    // is read-only.
    const bool writable = core::vault_location_writable();

    const bool with_drive = job.drive_client != nullptr;
    bool merged_local = false;
    if (with_drive && writable) {
        // A returned vault replaces the opened one and marks the session as merged; without one,
        // the opened vault goes on unchanged.
        if (auto merged = sync::write_connected_vault(job.envelope_bytes.span(), v, job.etag, *key)) {
            v = std::move(*merged);
            merged_local = true;
        }
    }
    // Opened under the key just derived, before an upgrade could replace it; the file's own state
    // still goes through the steps below, which record only what the file holds.
    std::optional<tarnwick::vault::Vault> unwritten;
    if (writable && !with_drive) unwritten = storage::take_unwritten_vault(v, *key);
    bool upgraded = false;
    // The vault and the key are both handed over, since an upgrade may replace the key. A failed
    // upgrade is only logged, and the unlock goes on with upgraded still false.
    if (auto up = storage::upgrade_vault_format(job.passphrase.bytes(), v, key); up.has_value()) {
        upgraded = *up;
    } else {
        log::warn(kUnlockLogTarget, "[Tarnwick UI] Vault upgrade skipped: " + std::string(up.error().summary()));
    }
    // Must come before the unwritten edits replace v, or edits the file lacks would be recorded as
    // its revision.
    if (!merged_local) sync::record_unlocked_revision(v, *key, job.etag, with_drive, upgraded, writable);
    // Entry passwords of the kept vault are sealed under the old key, so after an upgrade it can
    // no longer be used.
    if (upgraded) unwritten.reset();
    // Taken before the swap below, as afterwards v may carry the time of the unwritten edits.
    const std::uint64_t file_updated_at = v.updated_at;
    if (unwritten) v = std::move(*unwritten);
    // Copied out after the upgrade, because v is moved into the session while the token cache and
    // the follow-up sync still need the salt.
    const std::string salt(v.salt.view());

    // Enrols on request, and also after an upgrade where biometric unlock was already on, because
    // the key enrolled earlier is no longer the vault's. A failed enrolment is logged and does not
    // stop the unlock.
    if ((job.enrol_biometric || (upgraded && biometric::is_enabled())) && biometric::is_available()) {
        // The session's parameters come first; those read at the unlock, before any upgrade, are
        // only the fallback.
        const storage::KdfParams params = storage::session_kdf_params().value_or(kdf);
        if (auto enrolled = biometric::enable(*key, params); !enrolled.has_value()) {
            log::error(kUnlockLogTarget, "[Tarnwick UI] Biometric key enrollment failed: " + enrolled.error());
        }
    }

    if (with_drive) {
        // Runs after the upgrade so that the token cache is written with the same key and salt as
        // the vault. Both generations go along from the start of the job.
        sync::save_token_cache_blocking(job.runtime, job.drive_client, key, salt, job.session_generation,
                                        job.sync_generation);
    }

    auto session = std::make_unique<state::VaultSession>(std::move(v), key);
    session->etag = job.etag;
    // One toast is shown, in this order: read-only hides the upgrade notice, which hides the merge
    // notice.
    if (!writable) {
        session->toast = state::Toast{"Vault opened in Read-Only Mode (media is write-protected)", state::now()};
    } else if (upgraded) {
        session->toast = state::Toast{"Vault upgraded to stronger encryption settings.", state::now()};
    } else if (merged_local) {
        session->toast = state::Toast{std::string(sync::kMergedToast), state::now()};
    }
    if (!with_drive) session->modal = sync::load_pending_prompt(session->vault, *key);
    session->drive_client = job.drive_client;
    // A vault taken back from memory is newer than the file: unsaved, so the save job writes it.
    session->saved_updated_at =
        merged_local ? 0
                     : std::min(sync::unlocked_saved_updated_at(session->vault, with_drive, upgraded), file_updated_at);
    session->read_only = !writable;
    // Fetched before the session is moved into the outcome, because the follow-up sync needs the
    // same activity object.
    const state::SharedSyncActivity activity = session->sync_activity;

    outcome.next = state::Unlocked{std::move(session)};
    // A sync follows only for a writable vault opened without a client, with a token cache on disk
    // and no pending remote copy still waiting for a decision.
    if (!with_drive && writable && fsutil::exists(core::token_cache_path()) &&
        !fsutil::exists(core::pending_remote_path())) {
        outcome.after = AfterUnlock{AfterUnlock::Kind::Sync, key, salt, activity, nullptr};
    }
    return outcome;
}

std::shared_ptr<UnlockJob> start_vault_unlock(VaultUnlockJob job) {
    // Both generations are read before the worker starts, so a lock that falls between the start
    // and the first line of the task is noticed there.
    job.session_generation = state::SESSION_GENERATION.load();
    job.sync_generation = state::SYNC_GENERATION.load();
    auto handle = std::make_shared<UnlockJob>();
    static_cast<Handle<UnlockOutcome>&>(*handle) = start<UnlockOutcome>([job = std::move(job)]() mutable {
        UnlockOutcome outcome = unlock_vault_task(job);
        // Cleared after success and failure alike, since the task reports both by returning an
        // outcome.
        job.passphrase.clear();
        return outcome;
    });
    return handle;
}

// Takes the follow-up by value, so the connect worker can be given the key and salt by move.
void start_after_unlock(AfterUnlock after, const state::SharedAppState& shared, const state::Runtime& runtime) {
    switch (after.kind) {
        case AfterUnlock::Kind::Nothing:
            return;
        case AfterUnlock::Kind::Sync:
            sync::request_sync(shared, after.activity, runtime, after.key, after.salt);
            return;
        case AfterUnlock::Kind::Connect:
            sync::spawn_connect_worker(shared, runtime, after.slot, std::move(after.key), std::move(after.salt));
            return;
    }
}

}  // namespace tarnwick::jobs
