#include "merge.h"

namespace tarnwick::merge {

Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault&, const vault::Vault&,
                                                         const vault::Vault&, const hardening::LockedKey&) {
    return fail(storage::StorageError::format("merge not available"));
}

}  // namespace tarnwick::merge
