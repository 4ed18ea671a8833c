// The Drive steps of opening a vault on a device that just connected: writing the cloud envelope
// the connect worker chose as local_vault.enc (keeping a different local vault as a conflict
// backup first), recording it as synced, and re-sealing the sign-in's token cache under the
// vault's key. The unlock and create screens' workers call these; nothing here draws.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "hardening.h"
#include "state/runtime.h"
#include "vault.h"

namespace tarnwick::sync {

// The connected envelope rebuilt for this device (the version tag, no local-only flags) and
// written over local_vault.enc. A local_vault.enc that holds another vault or other content is
// kept as a conflict backup first: the folder may hold a vault that never reached this cloud.
// Failures are ignored: the unlock goes on with the vault in memory.
void write_connected_envelope(std::span<const unsigned char> envelope, const vault::Vault& v, std::string_view etag,
                              const hardening::LockedKey& key);

// write_connected_envelope, unless the local_vault.enc it replaces holds this same vault under
// this key and went its own way (edited while not connected, or after a disconnect): then the two
// are merged as a sync pass merges them, never one replaced by the other. The answer is the merged
// vault, saved as an unsynced change over the cloud revision, which is recorded as synced; none
// when the cloud vault simply replaced the file.
std::optional<vault::Vault> write_connected_vault(std::span<const unsigned char> envelope, const vault::Vault& v,
                                                  std::string_view etag, const hardening::LockedKey& key);

// The local sync state after an unlock: synced with the tag when a Drive client came with the
// envelope and no upgrade rewrote it, else a local save (with a base snapshot unless upgraded).
// Nothing on a location that cannot be written.
void record_unlocked_revision(const vault::Vault& v, const hardening::LockedKey& key, std::string_view etag,
                              bool drive_client, bool upgraded, bool writable);

// saved_updated_at of the new session: an upgraded vault with a Drive client counts as unsaved,
// so that the background save uploads it in the new format.
std::uint64_t unlocked_saved_updated_at(const vault::Vault& v, bool drive_client, bool upgraded);

// Under the client's lock, and only while both generations still hold before and after taking
// it, the client's tokens sealed under the vault's key. Its result is ignored by every caller.
asio::awaitable<void> save_token_cache_task(drive::SharedDriveClient client, hardening::SharedKey key, std::string salt,
                                            std::uint64_t session_generation, std::uint64_t sync_generation);

// The same, driven to its end from a plain thread (never a runtime thread).
void save_token_cache_blocking(const state::Runtime& runtime, const drive::SharedDriveClient& client,
                               const hardening::SharedKey& key, std::string salt, std::uint64_t session_generation,
                               std::uint64_t sync_generation);

}  // namespace tarnwick::sync
