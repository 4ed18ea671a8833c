// Saving the unlocked vault: the one path from an in-memory Vault to local_vault.enc (serialise,
// seal under the session key, edit the stored envelope object, replace the file atomically, then
// record the saved revision). Also the vault serialiser, the payload sealer and the whole-envelope
// writer that other storage code shares. It never uploads and never opens a vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hardening.h"
#include "json/pull.h"
#include "result.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::storage {

struct VaultItemCounts {
    std::size_t entries = 0;
    std::size_t folders = 0;  // the folder counted from is included

    friend bool operator==(const VaultItemCounts&, const VaultItemCounts&) = default;
};

// Entries and folders of the whole subtree, each count saturating.
VaultItemCounts count_vault_items(const vault::Folder& folder);

// The buffer reserved for a vault's JSON: 256 + 128 per folder + 384 per entry, saturating. Sized so
// that writing a typical vault never regrows the buffer, which would leave copies to wipe.
std::size_t vault_json_capacity(const VaultItemCounts& counts);

// The vault as JSON (vault::Vault::serialize) in a buffer reserved from its item counts; a writer
// failure is Format "Serialization failed: {}".
Result<SecretBytes, StorageError> serialize_vault_json(const vault::Vault& v);

struct SealedPayload {
    std::optional<std::uint32_t> format_version;  // 4, or none for vault versions below 4
    std::string payload_b64;                      // nonce, ciphertext and tag in padded base64
};

// Vault versions up to 3 are sealed with the master key and no associated data; from 4 on with the
// vault-outer subkey, bound to the salt text and parameters.
Result<SealedPayload, StorageError> seal_vault_payload(std::span<const unsigned char> vault_json,
                                                       const hardening::LockedKey& master_key,
                                                       std::string_view salt_text, const KdfParams& params,
                                                       std::uint32_t vault_version);

// A whole envelope record as compact JSON in field order, for callers that build one from scratch.
Result<SecretBytes, json::Error> envelope_to_json(const EncryptedFileFormat& envelope);

// Room a saved envelope leaves below kMaxEnvelopeBytes for what the sync bookkeeping adds to
// local_vault.enc after a save (the version tag, the unsynced mark, the portable caution's
// choice): every reader, this program's at the next start and every other device's download,
// refuses a file past kMaxEnvelopeBytes, so a save must leave the file readable whatever is added.
inline constexpr std::size_t kEnvelopeEditRoom = 4096;

// The size check of every write of a sealed vault to local_vault.enc (the save, the upload step's
// local write): VaultTooLarge when the envelope text is over kMaxEnvelopeBytes - kEnvelopeEditRoom.
Result<void, StorageError> check_saved_envelope_size(std::size_t envelope_bytes);

// Whether the vault, saved, would pass that check: for a change that is not made unless it fits
// (an import). Serialises the vault; the envelope's other members are counted at a generous size,
// the save itself checks the exact text.
Result<void, StorageError> check_vault_fits(const vault::Vault& v);

// Saves the vault to local_vault.enc under the master key. Keys of the stored envelope that a save
// does not own (etag, hide_portable_warning, unknown ones) survive; the file is marked as holding
// unsynced changes outside portable mode. After the write the saved revision is recorded in the
// local sync state, whose failure never fails the save.
// An envelope over the size check is refused before anything is written (VaultTooLarge).
// When only the write or the size check fails and unwritten is given, the sealed envelope text
// that could not be written is moved there (ciphertext under master_key), so that a caller about
// to drop the vault can keep it.
Result<void, StorageError> save_vault_envelope(const vault::Vault& v, const hardening::LockedKey& master_key,
                                               SecretBytes* unwritten = nullptr);

}  // namespace tarnwick::storage
