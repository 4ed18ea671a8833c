// The base snapshot in local_vault.base.enc: the vault as it stood at the last revision this device
// and the Drive copy both held, kept sealed as the ancestor of a three-way merge. Owns the file,
// its applicability test against the local sync state, and its re-keying; never merges, and never
// exists in portable mode.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "storage/local_state.h"
#include "vault.h"

namespace tarnwick::storage {

// drive::data_dir() joined with local_vault.base.enc.
std::filesystem::path base_snapshot_path();

// Seals the vault's JSON under the base snapshot key and replaces the file. Returns the facts to
// record, or none in portable mode (nothing written). A tree deeper than 16 levels is refused.
Result<std::optional<SnapshotFacts>, StorageError> write_base_snapshot(const vault::Vault& v,
                                                                       const hardening::LockedKey& master_key);

// The snapshot when it is usable as an ancestor, else none. When the record describes the same
// vault, the file must match the recorded digest and serial and not lie below the last sync.
std::optional<vault::Vault> read_base_snapshot(const hardening::LockedKey& master_key,
                                               const std::optional<LocalVaultState>& state);

// Whether local_vault.base.enc opens under the master key, whatever it holds: only the right key
// opens it, which is what a damaged-file check needs to know.
bool base_snapshot_opens_with(const hardening::LockedKey& master_key);

// write_base_snapshot, then, under STATE_LOCK, its facts into the record of the same vault (a record
// of another vault, or none, leaves the file written but unrecorded).
Result<void, StorageError> write_base_snapshot_recorded(const vault::Vault& v, const hardening::LockedKey& master_key);

// Under STATE_LOCK: forgets the recorded facts; the file itself stays.
void clear_base_snapshot_state(const hardening::LockedKey& master_key);

// After the master key changed: re-seals the snapshot (and its entry passwords) under the new key,
// taking the new salt when given. A snapshot that cannot be carried over is deleted rather than
// kept. Never reports an error.
void rekey_base_snapshot(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                         std::optional<std::string_view> new_salt, const std::optional<LocalVaultState>& old_state);

// After an unlock: creates a missing snapshot for a local file that was last synced (it carries an
// ETag), holds no unsent changes, is in format 4, is not below the high-water mark and carries no
// overridden remote revision. Never reports an error.
void ensure_base_snapshot(const vault::Vault& v, const hardening::LockedKey& master_key);
void ensure_base_snapshot_from_bytes(std::span<const unsigned char> envelope_bytes, const vault::Vault& v,
                                     const hardening::LockedKey& master_key);

// A vault held in memory moved from the old master key to the new one, as the snapshot is: its
// entry passwords re-sealed under the new key's entry key, the new salt when given, format 4.
Result<void, StorageError> reseal_vault_copy(vault::Vault& v, const hardening::LockedKey& old_key,
                                             const hardening::LockedKey& new_key,
                                             std::optional<std::string_view> new_salt);

// Re-seals every entry password of the subtree from the old to the new entry key. Entries that do
// not decode or open are left as they are and counted in failures; a sealing failure stops the walk.
Result<void, StorageError> rewrap_entry_passwords(vault::Folder& folder, const hardening::LockedKey& old_entry_key,
                                                  const hardening::LockedKey& new_entry_key, std::size_t& failures);

}  // namespace tarnwick::storage
