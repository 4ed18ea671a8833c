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

// Whether a downloaded copy is merged into the local vault, and how. The rules, in order:
//  - no merge for the skip flag, copies of two different vaults, or the same content;
//  - no merge for a remote below what this device last synced of the vault
//    (merge_would_roll_back): the decision raises the Cloud Version Warning for it;
//  - with a usable base snapshot (same vault, neither side below its version): a side that
//    differs from the base but is not above it in serial and in updated_at forked from it
//    (written over a rolled-back cloud copy, never having seen the base): merged without an
//    ancestor; otherwise a side as the base left it needs no merge, and two changed sides are
//    merged three ways;
//  - without one (after a disconnect, or a vault that met this cloud copy only now): a local vault
//    that is the last synced revision takes a remote above that revision as its update; any
//    other pair of differing copies is merged without an ancestor, never replaced. Portable
//    mode, which keeps no sync state, leaves every such pair to the decision.
enum class MergePlan : std::uint8_t { None, ThreeWay, WithoutAncestor };
std::string_view merge_plan_name(MergePlan p);

// The decision for a downloaded copy that no merge took in: compare_local_remote, except that a
// copy below the revision this device last synced, holding content that is neither this device's
// nor its base snapshot's, raises the Cloud Version Warning (Rollback) where the stamps alone
// would keep the local vault: keeping it without asking would drop whatever that copy holds.
SyncDecision decide_unmerged(const vault::Vault& local, const vault::Vault& remote,
                             const std::optional<LocalVaultState>& record, const hardening::LockedKey& master_key);

// `base` is the applicable base snapshot (read_base_snapshot), or null without one.
MergePlan plan_merge(const vault::Vault* base, const vault::Vault& local, const vault::Vault& remote,
                     const std::optional<LocalVaultState>& record, bool skip, const hardening::LockedKey& master_key);

// The plan against the base snapshot on disk, carried out: none when no merge is due, otherwise
// the merge's own outcome or error.
std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    const vault::Vault& local, const vault::Vault& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key);
// The same for a sync pass that replaces its local vault with the merged one: the merge takes
// both vaults over (the merges' moving forms). Both are as they were unless it returns a merged
// vault, so a pass that gets none or an error goes on with them.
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
