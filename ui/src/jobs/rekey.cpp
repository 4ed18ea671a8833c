/*
 * Marks running sync passes as outdated even without a client; with one, a worker then saves the
 * token cache under the new key.
 */
#include "jobs/rekey.h"

#include <cstdint>
#include <utility>

#include "state/state.h"
#include "state/sync_flags.h"
#include "sync/drive_unlock.h"

namespace tarnwick::jobs {

void after_rekey(const drive::SharedDriveClient& client, const hardening::SharedKey& key, std::string salt,
                 const state::Runtime& runtime) {
    state::SYNC_FLAGS.remote_newer_format.store(0);
    // fetch_add returns the old value, hence the + 1: from 4, counter and sync_generation are both
    // 5.
    const std::uint64_t sync_generation = state::SYNC_GENERATION.fetch_add(1) + 1;
    if (!client) return;
    state::spawn_detached([runtime, client, key, salt = std::move(salt),
                           session_generation = state::SESSION_GENERATION.load(), sync_generation]() mutable {
        sync::save_token_cache_blocking(runtime, client, key, std::move(salt), session_generation, sync_generation);
    });
}

}  // namespace tarnwick::jobs
