// Connecting a device to Google Drive: sign in, fetch the cloud copy unless it is provably
// unchanged, decide between it and the local vault, and replace the screen with exactly one
// result, only while the session generation captured at the start still holds.

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "core/paths.h"
#include "drive/files.h"
#include "drive/oauth.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "state/clock.h"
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

// A decrypted vault together with the file bytes it came from, which are needed later to stand in
// for a download or to be kept as a conflict backup.
struct Opened {
    vault::Vault vault;
    SecretBytes text;
};

// Gives nullopt both when the file cannot be read and when the key does not open it, so callers
// cannot tell a missing vault from one under another key. The envelope is opened through a span,
// which leaves the bytes intact to be moved out beside the vault.
std::optional<Opened> open_local(const hardening::LockedKey& key) {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto opened = storage::open_vault_envelope(bytes->span(), key);
    if (!opened.has_value()) return std::nullopt;
    return Opened{std::move(opened->vault), std::move(*bytes)};
}

// Every screen of this task goes through here. The state layer compares the generation again, so a
// session that ended after the last current() check still has its result dropped, and no repaint
// is requested for it.
bool store(const ConnectInputs& in, state::AppState next) {
    const bool stored = state::store_screen_if_current(*in.shared, in.session_generation, std::move(next));
    if (stored) gui::request_repaint();
    return stored;
}

// A check without the screen's lock, repeated after waits and before disk changes; it does not
// replace the one made when the screen is stored.
bool current(const ConnectInputs& in) { return state::SESSION_GENERATION.load() == in.session_generation; }

// What a decision leaves to show. The branches below fill one at most, and the end of the task
// turns it into the session, so file work stays in the branches and session setup in one place.
struct Outcome {
    vault::Vault vault;
    std::string etag;
    state::VaultModal dialog;
    std::optional<std::string> toast;
    // True makes the session start with saved_updated_at 0, so that it counts as having changes to
    // save.
    bool unsaved = false;
};

// The local file rebuilt from the cloud envelope, then the revision recorded as decision 0 and
// 2 want it.
void adopt_remote_file(std::span<const unsigned char> remote_text, const vault::Vault& remote, const std::string& tag,
                       bool reupload, const hardening::LockedKey& key, bool drop_pre_upgrade_key) {
    const auto local_path = core::local_vault_path();
    clear_pending_remote(local_path);
    if (auto envelope = storage::build_envelope_json(remote_text, remote, tag, reupload, key); envelope.has_value()) {
        (void)fsutil::write_atomic(local_path, envelope->span());
    }
    // A copy that must be uploaded again is recorded as saved only, not as synced under the
    // cloud's tag. The retained pre-upgrade key can go only on the synced path, and only when the
    // caller asks for it.
    if (reupload) {
        (void)storage::record_saved_revision(remote, key);
    } else {
        (void)storage::record_synced_revision(remote, key, tag);
        if (drop_pre_upgrade_key) storage::clear_pre_upgrade_key();
    }
}

// Compares revision marks, not contents: serial 5 saved at 100 and serial 5 saved at 200 differ.
// It decides whether the side about to lose is worth a conflict backup.
bool differ(const vault::Vault& a, const vault::Vault& b) {
    return a.updated_at != b.updated_at || a.serial_number != b.serial_number;
}

}  // namespace

// Runs in two modes. Without a key nothing can be decrypted, so it ends on an unlock, create or
// error screen; with a key it opens both copies, settles them and ends on an unlocked session. The
// inputs are taken by value because the coroutine's frame must own them across its waits.
asio::awaitable<void> connect_and_sync_task(ConnectInputs in) {
    if (!current(in)) co_return;
    const bool keyed = in.key != nullptr;
    const bool both = keyed && in.salt.has_value();
    // The token cache gets the salt and the key only as a pair; if either is missing it is loaded
    // with neither.
    auto store_result = both ? drive::load_token_cache(core::token_cache_path(), std::string_view(*in.salt), in.key)
                             : drive::load_token_cache(core::token_cache_path(), std::nullopt, nullptr);
    if (!store_result.has_value()) {
        store(in, state::Error{"Failed to init storage: " + store_result.error(), true});
        co_return;
    }

    std::optional<std::string> error_text;
    bool sign_in_revoked = false;
    std::optional<drive::DriveClient> client;
    SecretBytes remote_text;
    std::string remote_tag;
    if (auto authorized = co_await drive::authorize(std::move(*store_result), drive::google_settings(), in.slot);
        !authorized.has_value()) {
        error_text = "Auth error: " + authorized.error().fmt();
        sign_in_revoked = authorized.error().sign_in_revoked();
    } else {
        client.emplace(std::move(*authorized));
        if (!current(in)) co_return;
        bool have_remote = false;
        // Tries to avoid the download: if the local file opens and the cloud's current tag shows
        // no change since the last sync, the local bytes serve as the cloud copy. A failure at any
        // step, including the tag request, just leads to the full download.
        if (keyed && fsutil::exists(core::local_vault_path())) {
            if (auto local = open_local(*in.key); local.has_value()) {
                if (auto tag = co_await drive::get_remote_etag(*client); tag.has_value()) {
                    if (remote_unchanged_since_last_sync(local->text.span(), local->vault, *in.key, *tag)) {
                        remote_text = std::move(local->text);
                        remote_tag = *tag;
                        have_remote = true;
                    }
                }
            }
        }
        // A cloud without a vault is not an error: NotFound leaves remote_text empty, and the code
        // below reads empty as no cloud copy.
        if (!have_remote) {
            auto downloaded = co_await drive::download_vault(*client);
            if (downloaded.has_value()) {
                remote_text = std::move(downloaded->bytes);
                remote_tag = std::move(downloaded->etag);
            } else if (downloaded.error().kind != drive::DriveError::Kind::NotFound) {
                error_text = "Download error: " + downloaded.error().fmt();
                sign_in_revoked = downloaded.error().sign_in_revoked();
            }
        }
        // After a failed download the client is given up here, so the offline session below starts
        // without one.
        if (error_text.has_value()) {
            (void)drive::try_reset_client_state(*client);
            client.reset();
        }
    }

    // Sign-in and download may have taken long, and the session may have ended meanwhile; nothing
    // has been written to the vault file up to this point.
    if (!current(in)) co_return;
    if (error_text.has_value()) {
        const std::string failed = "Failed to connect to Google Drive: " + *error_text;
        if (!keyed) {
            store(in, state::Error{failed, true});
            co_return;
        }
        // With a key, a failed connection can still open the local vault. The file is read
        // directly rather than through open_local because the session also needs the tag stored in
        // the envelope.
        auto bytes = storage::read_vault_file(core::local_vault_path());
        std::optional<storage::OpenedVault> opened;
        if (bytes.has_value()) {
            if (auto o = storage::open_vault_envelope(std::move(*bytes), *in.key); o.has_value())
                opened = std::move(*o);
        }
        if (!opened.has_value()) {
            store(in, state::Error{failed, true});
            co_return;
        }
        // This session gets no Drive client, and its saved_updated_at stays 0, so a vault with any
        // later updated_at counts as unsaved.
        auto session = std::make_unique<state::VaultSession>(std::move(opened->vault), in.key);
        session->etag = opened->etag.value_or(std::string());
        session->sign_in_expired = sign_in_revoked;
        session->toast = state::Toast{std::string(sign_in_revoked ? kSignInExpiredToast : kOfflineToast), state::now()};
        session->modal = load_pending_prompt(session->vault, *in.key);
        session->read_only = !core::vault_location_writable();
        store(in, state::Unlocked{std::move(session)});
        co_return;
    }

    // The client moves into a shared cell, so the screen that is stored keeps it alive after this
    // task ends.
    drive::SharedDriveClient handle = std::make_shared<drive::DriveClientCell>(std::move(*client));
    client.reset();

    // The envelope is handed on still encrypted, the cloud copy before the local one. A local file
    // goes with an empty tag, since no cloud copy was found to match it.
    if (!keyed) {
        if (!remote_text.empty()) {
            store(in, state::UnlockVault{std::move(remote_text), remote_tag, std::nullopt, handle});
            co_return;
        }
        SecretBytes local;
        if (auto bytes = storage::read_vault_file(core::local_vault_path()); bytes.has_value()) {
            local = std::move(*bytes);
        }
        if (local.empty()) {
            store(in, state::CreateVault{std::nullopt, handle, nullptr});
        } else {
            store(in, state::UnlockVault{std::move(local), std::string(), std::nullopt, handle});
        }
        co_return;
    }

    const hardening::LockedKey& key = *in.key;
    // Read again from disk, because the shortcut above may have moved the earlier bytes into
    // remote_text.
    std::optional<Opened> local = open_local(key);
    std::optional<vault::Vault> remote;
    bool undecryptable = false;
    bool reupload = false;
    if (!remote_text.empty()) {
        auto opened = storage::open_remote_vault(remote_text.span(), key);
        if (opened.has_value()) {
            remote = std::move(opened->vault);
            // A copy migrated while opening has to go back to the cloud in its new form; the flag
            // carries that through to the session's unsaved state.
            reupload = opened->migrated;
        } else if (const std::uint32_t* v = opened.error().unsupported_version();
                   v != nullptr && opened.error().kind() == storage::StorageError::Kind::UnsupportedFormat) {
            store(in, state::Error{"This vault uses a newer Tarnwick format (v" + std::to_string(*v) +
                                   "). Please update Tarnwick before opening it."});
            co_return;
        } else {
            undecryptable = true;
        }
    }
    // The unreadable bytes are backed up before anything else can replace them. With no local
    // vault to fall back on, the user is asked to unlock the cloud copy itself.
    if (undecryptable) {
        keep_conflict_backup(remote_text.span());
        if (!local.has_value()) {
            store(in, state::UnlockVault{std::move(remote_text), remote_tag, std::string(kCorruptedCloudText), handle});
            co_return;
        }
    }

    const auto st = storage::read_local_state(key);
    // True when the cloud still holds exactly the copy that the local state recorded as
    // superseded. Such a copy is neither treated as re-keyed nor allowed to raise a rollback
    // warning.
    const bool superseded = st.has_value() && !remote_tag.empty() && st->superseded_remote_etag.has_value() &&
                            *st->superseded_remote_etag == remote_tag;
    const bool rekeyed = !superseded && undecryptable && local.has_value() &&
                         storage::remote_is_rekeyed(remote_text.span(), local->vault.salt.view(), st);
    storage::SyncDecision d =
        local.has_value() && remote.has_value()
            ? storage::decide_unmerged(local->vault, *remote, st, key)
            : storage::compare_local_remote(local ? &local->vault : nullptr, remote ? &*remote : nullptr, st);
    if (d == storage::SyncDecision::Rollback && superseded && local.has_value()) d = storage::SyncDecision::KeepLocal;
    // Keeping a local vault that does not exist would reach the branch that creates a fresh one,
    // although the cloud has a readable vault; so that one is taken instead.
    if (d == storage::SyncDecision::KeepLocal && !local.has_value() && remote.has_value()) {
        d = storage::SyncDecision::TakeRemote;
    }

    std::optional<Outcome> outcome;
    const auto local_path = core::local_vault_path();
    if (rekeyed) {
        if (!current(in)) co_return;
        (void)storage::stage_rekeyed_remote(remote_text.span(), remote_tag);
        outcome = Outcome{std::move(local->vault), remote_tag, modal::RemoteRekeyed{}, std::nullopt, false};
    } else if (local.has_value() && remote.has_value()) {
        // Taken over by the merge: after a merge nothing below reads either, and without one
        // (none due, or an error) both are as they were for the decision.
        if (auto merged =
                storage::merge_remote_into_local(std::move(local->vault), std::move(*remote), st, superseded, key);
            merged.has_value() && merged->has_value()) {
            // Both inputs are backed up before the merged vault is saved over the local file. The
            // result stays marked unsaved because the cloud has not received it yet.
            keep_conflict_backup(local->text.span());
            keep_conflict_backup(remote_text.span());
            if (!current(in)) co_return;
            vault::Vault m = std::move((*merged)->vault);
            (void)storage::save_vault_envelope(m, key);
            if (!remote_tag.empty()) storage::record_remote_etag(local_path, remote_tag);
            (void)fsutil::secure_delete(core::pending_remote_path());
            (void)storage::record_saved_revision(m, key);
            outcome = Outcome{std::move(m), remote_tag, modal::None{}, std::string(kMergedToast), true};
        }
    }
    if (!outcome.has_value()) {
        switch (d) {
            case storage::SyncDecision::TakeRemote:
                // With no decrypted cloud copy this branch, like the rollback one, leaves the
                // outcome empty, and the fallback after the switch keeps the local vault.
                if (!remote.has_value()) break;
                if (local.has_value() && differ(local->vault, *remote)) keep_conflict_backup(local->text.span());
                // The last check before the local file is replaced: an ended session must not
                // change it.
                if (!current(in)) co_return;
                adopt_remote_file(remote_text.span(), *remote, remote_tag, reupload, key, false);
                outcome = Outcome{std::move(*remote), remote_tag, modal::None{}, std::nullopt, reupload};
                break;
            case storage::SyncDecision::KeepLocal:
                if (local.has_value()) {
                    if (remote.has_value() && differ(local->vault, *remote)) keep_conflict_backup(remote_text.span());
                    if (!current(in)) co_return;
                    (void)fsutil::secure_delete(core::pending_remote_path());
                    if (!remote_tag.empty()) storage::record_remote_etag(local_path, remote_tag);
                    (void)storage::record_saved_revision(local->vault, key);
                    outcome = Outcome{std::move(local->vault), remote_tag, modal::None{}, std::nullopt, true};
                } else {
                    // Neither side has a vault, so an empty one is created, with the caller's salt
                    // if there is one. Its tag is empty because there is no cloud copy.
                    vault::Vault fresh = vault::Vault::create(salt_or_new(in.salt), std::nullopt);
                    if (!current(in)) co_return;
                    clear_pending_remote(local_path);
                    (void)storage::record_saved_revision(fresh, key);
                    outcome = Outcome{std::move(fresh), std::string(), modal::None{}, std::nullopt, true};
                }
                break;
            case storage::SyncDecision::Rollback: {
                if (!remote.has_value()) break;
                std::uint64_t local_serial = local.has_value() ? local->vault.serial_number : 0;
                // The warning shows the highest serial known on this device, not just the file's.
                // With a local vault at 7, a recorded maximum of 9 and a cloud copy at 5, it shows
                // 5 against 9.
                if (st.has_value()) local_serial = std::max(local_serial, st->max_serial);
                if (!current(in)) co_return;
                (void)storage::stage_rollback_remote(remote_text.span(), *remote, remote_tag, reupload, key);
                // Read before the next line, which may move the remote vault away. The cloud copy
                // is only staged here; the local vault, if there is one, stays on screen while the
                // dialog is open.
                const std::uint64_t remote_serial = remote->serial_number;
                vault::Vault shown = local.has_value() ? std::move(local->vault) : std::move(*remote);
                outcome = Outcome{std::move(shown), remote_tag, modal::RollbackWarning{remote_serial, local_serial, {}},
                                  std::nullopt, false};
                break;
            }
            // The remaining decisions show the cloud copy if there is one and make no conflict
            // backup. This is the one call that lets the pre-upgrade key be cleared, and only when
            // no upload is owed.
            default: {
                if (!current(in)) co_return;
                vault::Vault shown = remote.has_value() ? std::move(*remote) : std::move(local->vault);
                if (remote.has_value()) {
                    adopt_remote_file(remote_text.span(), shown, remote_tag, reupload, key, true);
                } else {
                    clear_pending_remote(local_path);
                    (void)storage::record_saved_revision(shown, key);
                }
                outcome = Outcome{std::move(shown), remote_tag, modal::None{}, std::nullopt, reupload};
                break;
            }
        }
    }
    if (!outcome.has_value()) {
        // Only reachable with a local vault the key opened and an undecryptable cloud copy that
        // is not a re-key: keep the local vault and let the next save replace the cloud copy.
        if (!local.has_value()) co_return;
        if (!remote_tag.empty()) storage::record_remote_etag(local_path, remote_tag);
        outcome = Outcome{std::move(local->vault), remote_tag, modal::None{}, std::nullopt, true};
    }

    auto session = std::make_unique<state::VaultSession>(std::move(outcome->vault), in.key);
    session->etag = outcome->etag;
    if (outcome->toast.has_value()) session->toast = state::Toast{*outcome->toast, state::now()};
    session->modal = std::move(outcome->dialog);
    session->drive_client = handle;
    // With 0, a vault updated at 1700 is unsaved because 1700 > 0; with its own updated_at, it is
    // unsaved only after a later change.
    session->saved_updated_at = outcome->unsaved ? 0 : session->vault.updated_at;
    session->read_only = !core::vault_location_writable();
    store(in, state::Unlocked{std::move(session)});
}

}  // namespace tarnwick::sync
