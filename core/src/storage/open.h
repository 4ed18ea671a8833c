// Turning vault envelope bytes into something usable: validation without a key, opening with a
// key the session already holds, and unlocking from a typed passphrase (the only path that counts
// failed attempts). Each path reports failures in its own words. Nothing here writes a file; the
// failed-attempt counter may, on the unlock path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil.h"
#include "hardening.h"
#include "json/pull.h"
#include "result.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::storage {

// 64 MiB (67,108,864 bytes): a downloaded or staged envelope beyond this is refused before it is
// parsed, and so is a local one; saves stay below it (storage/save.h).
inline constexpr std::size_t kMaxEnvelopeBytes = kMaxVaultMiB * 1024 * 1024;
// Nonce plus tag: anything shorter cannot be a sealed payload.
inline constexpr std::size_t kMinPayloadBytes = 40;

// Format errors whose texts several readers share.
StorageError err_json_parse(const json::Error& e);        // "JSON parse error: {}"
StorageError err_vault_json_parse(const json::Error& e);  // "Vault JSON parse error: {}"
StorageError err_base64_payload();                        // "Failed to decode base64 payload"
StorageError err_payload_not_base64();                    // "Vault payload is not valid base64"

// Standard base64 with canonical "=" padding, nothing else around it; none when the text is not
// exactly that.
std::optional<std::vector<unsigned char>> decode_payload_b64(std::string_view text);

// The whole of a regular file (a link in the last component is refused), in a wiped buffer:
// fsutil::read_file capped at kMaxEnvelopeBytes. Every vault data file is read through it.
Result<SecretBytes, fsutil::IoError> read_vault_file(const std::filesystem::path& path);
// Its first and last `each` bytes only, with the same cap (fsutil::read_file_ends).
Result<fsutil::FileEnds, fsutil::IoError> read_vault_file_ends(const std::filesystem::path& path, std::size_t each);

// Checks an envelope without any key: size, shape, format version, parameters, salt text and
// payload encoding and length. Nothing is decrypted.
Result<EncryptedFileFormat, StorageError> parse_vault_envelope(std::span<const unsigned char> bytes);

struct OpenedVault {
    vault::Vault vault;
    std::optional<std::string> etag;
};

// Opens an envelope with the session's master key. Never touches the failed-attempt counter: a
// failure here is a damaged or foreign file, not a guess.
Result<OpenedVault, StorageError> open_vault_envelope(std::span<const unsigned char> bytes,
                                                      const hardening::LockedKey& master_key);
// The same for envelope bytes the caller is done with, such as a file just read: the payload is
// decoded and opened where its text lies, so the payload needs no buffer of its own. `bytes` is
// wiped and released before this returns.
Result<OpenedVault, StorageError> open_vault_envelope(SecretBytes bytes, const hardening::LockedKey& master_key);

struct UnlockedVault {
    vault::Vault vault;
    std::string salt;  // the envelope's salt text as written
    KdfParams kdf;     // the effective parameters, now also the session parameters
    std::optional<std::string> etag;
    hardening::SharedKey master_key;
};

// Derives the master key from the passphrase as typed and opens the envelope, counting a failed
// decryption toward the per-process limit. Formats 2 and 3 try the typed bytes and, when it
// differs, their NFC form; format 4 derives from the NFC form only. On success the effective
// parameters become the session parameters; a failure leaves them as they were.
Result<UnlockedVault, StorageError> unlock_vault(std::span<const unsigned char> passphrase,
                                                 std::span<const unsigned char> envelope_bytes);

// The effective parameters of the data directory's local_vault.enc, or none when it cannot be
// read or parsed or its parameters are out of bounds.
std::optional<KdfParams> read_local_kdf_params();

}  // namespace tarnwick::storage
