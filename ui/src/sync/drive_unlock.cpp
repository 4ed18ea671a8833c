/*
 * Brings the local vault file in line with a cloud envelope after an unlock: the file is either
 * replaced, with a backup of differing content, or merged with the cloud vault and saved over it.
 * The steps depend on their order, since the local file must be read before it is overwritten and
 * the cloud revision recorded before the merge is saved. The other functions set the sync state of
 * the unlocked vault and store the Drive tokens while the caller's generations still hold.
 */
#include "sync/drive_unlock.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/paths.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "state/sync_flags.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/sync_decision.h"

namespace tarnwick::sync {
namespace {

// Same sealed content: the envelopes' salt and payload agree. The tag and the local flags may
// differ without the file holding anything the cloud lacks.
bool same_sealed_content(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    auto ea = storage::parse_envelope(a);
    auto eb = storage::parse_envelope(b);
    // When either side does not parse, only byte equality counts as the same, so an unreadable
    // local file is backed up before it is replaced.
    if (!ea.has_value() || !eb.has_value()) return std::equal(a.begin(), a.end(), b.begin(), b.end());
    return ea->salt == eb->salt && ea->payload_b64 == eb->payload_b64;
}

}  // namespace

void write_connected_envelope(std::span<const unsigned char> envelope, const vault::Vault& v, std::string_view etag,
                              const hardening::LockedKey& key) {
    auto text = storage::build_envelope_json(envelope, v, etag, false, key);
    // Without a rebuilt envelope the local file stays untouched and no backup is made.
    if (!text.has_value()) return;
    const auto path = core::local_vault_path();
    if (auto existing = storage::read_vault_file(path); existing.has_value()) {
        if (!same_sealed_content(existing->span(), text->span())) (void)storage::save_conflict_backup(existing->span());
    }
    (void)fsutil::write_atomic(path, text->span());
}

std::optional<vault::Vault> write_connected_vault(std::span<const unsigned char> envelope, const vault::Vault& v,
                                                  std::string_view etag, const hardening::LockedKey& key) {
    // Stays empty when there is no readable local file or it does not open with this key; an inner
    // error means the merge was refused. Both end in plain replacement.
    std::optional<Result<merge::MergeOutcome, storage::StorageError>> merged;
    if (auto bytes = storage::read_vault_file(core::local_vault_path()); bytes.has_value()) {
        if (auto local = storage::open_vault_envelope(bytes->span(), key); local.has_value()) {
            merged = storage::merge_remote_into_local(local->vault, v, storage::read_local_state(key), false, key);
        }
    }
    // Must follow the read above, because it overwrites the file the merge was made from.
    write_connected_envelope(envelope, v, etag, key);
    if (!merged.has_value() || !merged->has_value()) return std::nullopt;
    // The cloud revision is the ancestor from here on; the merge is what this device adds to it.
    (void)storage::record_synced_revision(v, key, etag);
    // If this save fails, the caller gets no vault and goes on with the cloud one.
    if (!storage::save_vault_envelope((*merged)->vault, key).has_value()) return std::nullopt;
    return std::move((*merged)->vault);
}

void record_unlocked_revision(const vault::Vault& v, const hardening::LockedKey& key, std::string_view etag,
                              bool drive_client, bool upgraded, bool writable) {
    if (!writable) return;
    if (drive_client && !upgraded) {
        (void)storage::record_synced_revision(v, key, etag);
        return;
    }
    (void)storage::record_saved_revision(v, key);
    if (!upgraded) storage::ensure_base_snapshot(v, key);
}

std::uint64_t unlocked_saved_updated_at(const vault::Vault& v, bool drive_client, bool upgraded) {
    // With updated_at 500, an upgraded vault with a Drive client gives 0, which differs from 500
    // and so reads as unsaved; the other cases give 500.
    return drive_client && upgraded ? 0 : v.updated_at;
}

asio::awaitable<void> save_token_cache_task(drive::SharedDriveClient client, hardening::SharedKey key, std::string salt,
                                            std::uint64_t session_generation, std::uint64_t sync_generation) {
    auto holds = [&] {
        return state::SESSION_GENERATION.load() == session_generation &&
               state::SYNC_GENERATION.load() == sync_generation;
    };
    if (!client || !holds()) co_return;
    auto guard = co_await client->mutex.lock();
    // Waiting for the mutex can suspend for long, and the session may have ended or changed
    // meanwhile.
    if (!holds()) co_return;
    (void)co_await drive::save_token_cache(std::move(salt), client->client.store, std::move(key));
}

void save_token_cache_blocking(const state::Runtime& runtime, const drive::SharedDriveClient& client,
                               const hardening::SharedKey& key, std::string salt, std::uint64_t session_generation,
                               std::uint64_t sync_generation) {
    state::block_on(*runtime, save_token_cache_task(client, key, std::move(salt), session_generation, sync_generation));
}

}  // namespace tarnwick::sync
