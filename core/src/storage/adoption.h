// Adopting a vault re-keyed on another device: once the user types that vault's passphrase, the
// staged pending remote replaces local_vault.enc (the old file kept as a conflict backup) and the
// session, the local sync state and the token cache move to its key; this device's own changes
// since its last sync are merged in. Never deletes the old local vault without a backup and never
// uploads.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::storage {

struct AdoptedVault {
    vault::Vault vault;
    std::string salt;  // the envelope's salt text
    KdfParams kdf;     // the parameters now in force
    std::optional<std::string> etag;
    hardening::SharedKey master_key;
    // This device's changes since its base snapshot were merged in (saved, awaiting upload).
    bool merged = false;
};

// Opens local_vault.enc.pending_remote with the typed passphrase (no failed-attempt counting) and
// adopts it. What this device changed since its base snapshot is merged into the adopted vault,
// re-sealed under the adopted key, as a sync pass merges. Unless skip_identity_check, a local
// vault that opens with current_key and belongs to another vault is refused with DifferentVault
// before anything is written. An upgrade the adopted vault needs runs afterwards; its failure
// does not fail the adoption.
Result<AdoptedVault, StorageError> adopt_rekeyed_remote(std::span<const unsigned char> passphrase,
                                                        const hardening::LockedKey& current_key,
                                                        bool skip_identity_check);

}  // namespace tarnwick::storage
