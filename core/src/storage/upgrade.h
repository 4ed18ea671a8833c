// The format upgrade right after an unlock: brings local_vault.enc to envelope format 4, vault
// version 4 and at least the recommended parameters under the same salt, behind a copy of the old
// file and a read-back check. Also opening a downloaded envelope that may still be in the form the
// upgrade left behind, with the pre-upgrade key. Never changes the salt and never uploads.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hardening.h"
#include "result.h"
#include "storage/envelope.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "storage/passphrase_change.h"
#include "vault.h"

namespace tarnwick::storage {

std::filesystem::path premigrate_backup_path();

// True when the vault was upgraded (session vault and key replaced, the old key retained as the
// pre-upgrade key); false when nothing was to do (a leftover .premigrate copy is deleted) or the
// location is read-only. Errors leave the session parameters as they were before.
Result<bool, StorageError> upgrade_vault_format(std::span<const unsigned char> passphrase, vault::Vault& session_vault,
                                                hardening::SharedKey& session_key);

// Reads local_vault.enc back: it must open with the new key in format 4 with the target
// parameters and hold the same entry passwords as before.
Result<bool, StorageError> verify_upgraded_file(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                                const KdfParams& target, const vault::Vault& before,
                                                const hardening::LockedKey& old_entry_key);

// Puts the old files back, restores the session parameters and logs "Vault upgrade rolled back:
// {reason}". The .premigrate copy stays.
void rollback_upgrade(const RekeyRollback& record, std::string_view reason);

// Lower-case hex SHA-256 of the payload_b64 text, by which sync recognises this device's own vault
// in its pre-upgrade form.
std::string payload_sha256_hex(const EncryptedFileFormat& envelope);

struct RemoteVault {
    vault::Vault vault;
    std::optional<std::string> etag;
    // The vault in hand is no longer what the bytes hold: its entry passwords were re-sealed under
    // the session's entry key and its version raised to 4.
    bool migrated = false;
};

// Opens a downloaded envelope with the session key, or with the retained pre-upgrade key when its
// parameters match the envelope's.
Result<RemoteVault, StorageError> open_remote_vault(std::span<const unsigned char> bytes,
                                                    const hardening::LockedKey& session_key);

}  // namespace tarnwick::storage
