// The three-way merge of two independently edited versions of one vault against the version both
// last shared. Pure computation on decrypted vaults in memory: it reads and writes no file, starts
// no thread and reads the clock once.
#pragma once

#include <cstddef>

#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::merge {

struct MergeOutcome {
    vault::Vault vault;
    std::size_t entries_added_from_remote = 0;
    std::size_t entries_taken_from_remote = 0;
    std::size_t entries_deleted = 0;
    std::size_t conflict_copies = 0;
};

// DifferentVault unless local and remote, and base and local, share their effective vault id; a
// Format error with the depth-limit text when the merged tree cannot be folded to the depth limit.
Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault& base, const vault::Vault& local,
                                                         const vault::Vault& remote,
                                                         const hardening::LockedKey& master_key);

}  // namespace tarnwick::merge
