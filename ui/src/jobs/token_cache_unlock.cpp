#include "jobs/token_cache_unlock.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "biometric.h"
#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"
#include "jobs/vault_unlock.h"
#include "log.h"
#include "state/clock.h"
#include "storage/companions.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/unwritten.h"
#include "storage/upgrade.h"
#include "sync/drive_unlock.h"
#include "sync/sync.h"

namespace tarnwick::jobs {
namespace {

std::string newer_format_text(std::uint32_t version) {
    return "This vault uses a newer Tarnwick format (v" + std::to_string(version) +
           "). Please update Tarnwick before opening it.";
}

UnlockOutcome showing(state::AppState next) {
    UnlockOutcome outcome;
    outcome.next = std::move(next);
    return outcome;
}

}  // namespace

TokenCacheFailure token_cache_failure_message(const drive::TokenCacheUnlockError& failure, bool portable) {
    using Kind = drive::TokenCacheUnlockError::Kind;
    if (failure.kind == Kind::IntactCopy) {
        // The vault unlock screen's words for the same finding.
        return {"Corrupted vault format: " + storage::damaged_with_intact_copy_text(failure.copy), false};
    }
    if (failure.kind == Kind::Unusable) {
        // The cache is set aside, so the start decision the error screen leads back to no longer
        // comes here; only a cache that could not be removed would.
        const std::string what = "Token cache could not be read (" + failure.reason + ")";
        return {what + (failure.cache_gone ? "; removed it (reconnect Google Drive)" : " and could not be removed"),
                true};
    }
    const CryptoError& e = failure.crypto;
    switch (e.kind) {
        case CryptoError::Kind::SelfDestructTriggered:
            // Portable mode locks out instead of wiping; saying the data is gone would be false.
            if (portable) {
                return {"Too many failed attempts. Unlocking is blocked until Tarnwick restarts; no data was deleted.",
                        true};
            }
            return {"Too many failed attempts. Local data has been securely wiped.", true};
        case CryptoError::Kind::MasterDecryptionFailed:
            return {"Incorrect Master Passphrase. (" + std::to_string(e.value) + "/5)", false};
        case CryptoError::Kind::UnsupportedFormatVersion:
            return {newer_format_text(e.value), false};
        default:
            return {"Incorrect Master Passphrase.", false};
    }
}

UnlockOutcome unlock_token_cache_task(TokenCacheUnlockJob& job) {
    if (state::SESSION_GENERATION.load() != job.session_generation) return {};
    auto cache_bytes = storage::read_vault_file(core::token_cache_path());
    if (!cache_bytes.has_value() && cache_bytes.error().kind == fsutil::IoErrorKind::NotFound) {
        return showing(state::Error{std::string(kTokenCacheMissingText)});
    }
    // A cache that is there but cannot be read (not a regular file, no permission, too large)
    // leaves the local vault to test the passphrase.
    auto unlocked = cache_bytes.has_value()
                        ? drive::unlock_token_cache(cache_bytes->span(), job.passphrase.bytes())
                        : drive::unlock_beside_unreadable_token_cache(cache_bytes.error(), job.passphrase.bytes());
    if (!unlocked.has_value()) {
        const TokenCacheFailure failure = token_cache_failure_message(unlocked.error(), core::is_portable_mode());
        return showing(failure.fatal ? state::AppState(state::Error{failure.message})
                                     : state::AppState(state::UnlockTokenCache{failure.message}));
    }
    storage::remember_session_kdf(unlocked->kdf);
    hardening::SharedKey key = unlocked->master_key;
    std::string salt = unlocked->salt;
    // A damaged cache was removed: this copy is no longer signed in, and a sync now would open
    // the browser unasked.
    const bool signed_in = !unlocked->cache_removed;

    bool upgraded = false;
    bool writable = false;
    state::SharedSyncActivity activity;
    UnlockOutcome outcome;
    if (auto bytes = storage::read_vault_file(core::local_vault_path()); bytes.has_value()) {
        auto opened = storage::open_vault_envelope(std::move(*bytes), *key);
        if (!opened.has_value() && opened.error().kind() == storage::StorageError::Kind::UnsupportedFormat) {
            const std::uint32_t* v = opened.error().unsupported_version();
            return showing(state::UnlockTokenCache{newer_format_text(v != nullptr ? *v : 0)});
        }
        if (opened.has_value()) {
            tarnwick::vault::Vault v = std::move(opened->vault);
            writable = core::vault_location_writable();
            // Edits an idle lock could not write, opened before an upgrade could replace the key.
            std::optional<tarnwick::vault::Vault> unwritten;
            if (writable) unwritten = storage::take_unwritten_vault(v, *key);
            if (auto up = storage::upgrade_vault_format(job.passphrase.bytes(), v, key); up.has_value()) {
                upgraded = *up;
            } else {
                log::warn(kUnlockLogTarget,
                          "[Tarnwick UI] Vault upgrade skipped: " + std::string(up.error().summary()));
            }
            // An upgrade sealed the vault under a salt of its own, which the next save carries to
            // the token cache; otherwise the cache's salt names the vault.
            if (upgraded) {
                salt = std::string(v.salt.view());
            } else {
                v.salt = salt;
            }
            const std::string etag = opened->etag.value_or(std::string());
            sync::record_unlocked_revision(v, *key, etag, false, upgraded, writable);
            if (upgraded) unwritten.reset();
            const std::uint64_t file_updated_at = v.updated_at;
            if (unwritten) v = std::move(*unwritten);

            auto session = std::make_unique<state::VaultSession>(std::move(v), key);
            session->etag = etag;
            if (unlocked->cache_removed) {
                session->toast = state::Toast{unlocked->cache_gone ? std::string(drive::kTokenCacheRemovedWarning)
                                                                   : std::string(kTokenCacheStuckText),
                                              state::now()};
            }
            session->modal = sync::load_pending_prompt(session->vault, *key);
            session->saved_updated_at = std::min(session->vault.updated_at, file_updated_at);
            session->read_only = !writable;
            activity = session->sync_activity;
            outcome.next = state::Unlocked{std::move(session)};
        }
    }

    // A lock meanwhile drops the result: no key is enrolled for a session that never opens.
    if (state::SESSION_GENERATION.load() != job.session_generation) return {};
    if ((job.enrol_biometric || (upgraded && biometric::is_enabled())) && biometric::is_available()) {
        const storage::KdfParams params = storage::session_kdf_params().value_or(unlocked->kdf);
        if (auto enrolled = biometric::enable(*key, params); !enrolled.has_value()) {
            log::error(kUnlockLogTarget, "[Tarnwick UI] Biometric key enrollment failed: " + enrolled.error());
        }
    }
    if (!outcome.next) {
        // The local vault is missing or sealed under another key: the cloud copy decides.
        auto slot = std::make_shared<state::AuthUrlSlot>();
        outcome.next = state::ConnectDrive{slot};
        outcome.after = AfterUnlock{AfterUnlock::Kind::Connect, key, salt, nullptr, slot};
        return outcome;
    }
    if (signed_in && writable && !fsutil::exists(core::pending_remote_path())) {
        outcome.after = AfterUnlock{AfterUnlock::Kind::Sync, key, salt, activity, nullptr};
    }
    return outcome;
}

std::shared_ptr<UnlockJob> start_token_cache_unlock(TokenCacheUnlockJob job) {
    job.session_generation = state::SESSION_GENERATION.load();
    auto handle = std::make_shared<UnlockJob>();
    static_cast<Handle<UnlockOutcome>&>(*handle) = start<UnlockOutcome>([job = std::move(job)]() mutable {
        UnlockOutcome outcome = unlock_token_cache_task(job);
        job.passphrase.clear();
        return outcome;
    });
    return handle;
}

}  // namespace tarnwick::jobs
