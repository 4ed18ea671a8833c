// Purpose subkeys, sealed blobs and the associated data that binds an envelope's payload to its
// salt and parameters. Every secret the system stores passes through seal_blob/open_blob; the
// labels below are part of the file format and must never change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_error.h"
#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

using KeySpan = std::span<const unsigned char, hardening::kKeyBytes>;
using Blob = std::vector<unsigned char>;

inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

// Purpose labels mixed into subkey derivation. Changing any of them makes every file sealed
// under it unreadable.
namespace label {
inline constexpr std::string_view kEntryPassword = "tarnwick/entry-pw/v1";
inline constexpr std::string_view kVaultOuter = "tarnwick/vault-outer/v1";
inline constexpr std::string_view kLocalState = "tarnwick/local-state/v1";
inline constexpr std::string_view kTokenCache = "tarnwick/token-cache/v1";
inline constexpr std::string_view kBaseSnapshot = "tarnwick/base-snapshot/v1";
inline constexpr std::string_view kFingerprint = "tarnwick/dup-fp/v1";
// Associated-data labels of the two envelope kinds.
inline constexpr std::string_view kVaultEnvelopeAad = "tarnwick/vault-envelope/v1";
inline constexpr std::string_view kTokenCacheEnvelopeAad = "tarnwick/token-cache-envelope/v1";
// Hashed with a key and salt into the tag that names which key a token cache belongs to.
inline constexpr std::string_view kTokenCacheKeyTag = "tarnwick/tokencache-key-tag/v1";

static_assert(kEntryPassword.size() == 20 && kVaultOuter.size() == 23 && kLocalState.size() == 23 &&
              kTokenCache.size() == 23 && kBaseSnapshot.size() == 25 && kFingerprint.size() == 18 &&
              kVaultEnvelopeAad.size() == 26 && kTokenCacheEnvelopeAad.size() == 32 && kTokenCacheKeyTag.size() == 30);
}  // namespace label

hardening::SharedKey derive_subkey(KeySpan master, std::string_view purpose_label);
// Formats 2 and 3 seal with the master key itself; format 4 with a purpose subkey.
hardening::SharedKey vault_outer_key(KeySpan master, std::uint32_t format_version);
hardening::SharedKey token_cache_key(KeySpan master, std::uint32_t format_version);

Result<Blob, CryptoError> seal_blob(std::span<const unsigned char> plaintext, KeySpan key,
                                    std::span<const unsigned char> aad = {});
// The size of a sealed blob: nonce, ciphertext and tag.
constexpr std::size_t sealed_size(std::size_t plaintext_bytes) { return kNonceBytes + plaintext_bytes + kTagBytes; }
// seal_blob() for a payload large enough that a blob of its own would be one more copy of it:
// `text` is replaced by its ciphertext where it lies, and the nonce drawn and the tag go to their
// own spans; the blob is nonce, text and tag in that order, the same construction. Runs the cipher
// through libgcrypt, which is faster on megabytes.
Result<void, CryptoError> seal_in_place(std::span<unsigned char> text, KeySpan key, std::span<const unsigned char> aad,
                                        std::span<unsigned char, kNonceBytes> nonce,
                                        std::span<unsigned char, kTagBytes> tag);
Result<SecretBytes, CryptoError> open_blob(std::span<const unsigned char> blob, KeySpan key,
                                           std::span<const unsigned char> aad = {});
// open_blob() for a blob held apart as its nonce and the rest (ciphertext and tag, at least the
// tag), which lies in a buffer of the caller's: the plaintext replaces the rest at the span's
// start, so a payload of megabytes has one home rather than two. The plaintext's length; on
// failure the span is wiped.
Result<std::size_t, CryptoError> open_blob_in_place(std::span<const unsigned char, kNonceBytes> nonce,
                                                    std::span<unsigned char> sealed, KeySpan key,
                                                    std::span<const unsigned char> aad = {});

std::vector<unsigned char> build_envelope_aad(std::string_view label, std::string_view salt_text,
                                              const KdfParams& params);
Result<std::vector<unsigned char>, CryptoError> vault_envelope_aad(const EncryptedFileFormat& envelope,
                                                                   const KdfParams& params);
Result<std::vector<unsigned char>, CryptoError> token_cache_aad(const EncryptedFileFormat& envelope,
                                                                const KdfParams& params);

// Standard base64 with "=" padding (base64::Variant::Padded): the text form of every sealed payload
// and of every entry password.
std::string encode_payload_b64(std::span<const unsigned char> bytes);
// Lower-case hexadecimal SHA-256 (64 characters): the digests the local sync state records.
std::string sha256_hex(std::span<const unsigned char> bytes);
// The raw digest of the concatenated parts.
std::array<unsigned char, 32> sha256(std::initializer_list<std::span<const unsigned char>> parts);

// Master decryption of a payload after a passphrase was typed: counts failed attempts (a repeated
// passphrase once, see storage::record_failed_decryption), unless the proof (see storage::RightKeyProof)
// shows the passphrase was right and the blob is damaged.
Result<SecretBytes, CryptoError> open_with_attempt_limit(std::span<const unsigned char> blob, KeySpan key,
                                                         std::span<const unsigned char> aad = {},
                                                         const std::function<bool()>& right_key_proof = {},
                                                         std::span<const unsigned char> passphrase = {});

}  // namespace tarnwick::storage
