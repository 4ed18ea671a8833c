// The storage side of a sync pass once the Drive copy is downloaded: what the local and remote
// vaults mean to each other (the decision code), whether a three-way merge against the base
// snapshot is due, and how a remote that does not open with the current key is classified. Pure
// decisions over their inputs and a few file reads; nothing here writes a file or talks to Drive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "hardening.h"
#include "merge.h"
#include "result.h"
#include "storage/errors.h"
#include "storage/local_state.h"
#include "vault.h"

namespace tarnwick::storage {

// Codes are fixed: the sync controller and its tests branch on them. There is no code 3.
enum class SyncDecision : std::uint8_t {
    TakeRemote = 0,
    KeepLocal = 1,
    Identical = 2,
    Rollback = 4,
};

std::string_view sync_decision_name(SyncDecision d);

// Local and remote may be null (no such vault). Never fails: no remote keeps the local vault.
SyncDecision compare_local_remote(const vault::Vault* local, const vault::Vault* remote,
                                  const std::optional<LocalVaultState>& record);

// None when no merge is due (skip flag set, different vaults, same content, no applicable base
// snapshot, a side that did not change since the snapshot or lies below it, or a merge that would
// roll back); otherwise the merge's own outcome or error.
std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    const vault::Vault& local, const vault::Vault& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key);
// The same for a sync pass that replaces its local vault with the merged one: the merge takes
// both vaults over (merge::merge_vaults' moving form). Both are as they were unless it returns a
// merged vault, so a pass that gets none or an error goes on with them.
std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    vault::Vault&& local, vault::Vault&& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key);

// For a remote that did not open with the current key: whether it was re-keyed on another device
// (another salt not among this vault's earlier ones, or other parameters or format under the same
// salt that are not this device's own pre-upgrade form).
bool remote_is_rekeyed(std::span<const unsigned char> remote_bytes, std::string_view local_salt,
                       const std::optional<LocalVaultState>& record);

// Whether the remote is this device's own vault as it was before a passphrase change or format
// upgrade, so that the local vault may simply be uploaded over it.
bool is_own_superseded_envelope(std::span<const unsigned char> remote_bytes,
                                const std::optional<LocalVaultState>& record);

}  // namespace tarnwick::storage
