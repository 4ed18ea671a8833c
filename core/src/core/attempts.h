// The per-process limit on guessing the Master Passphrase: every failed master decryption is
// counted in memory (never on disk), and the fifth ends all further attempts in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "crypto_error.h"
#include "hardening.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::core {

inline constexpr std::uint32_t kMaxFailedDecryptions = 5;

// A blob shorter than nonce plus tag cannot be a sealed payload at all: it is a damaged file,
// not evidence of a wrong passphrase, so it is refused without counting.
inline constexpr std::size_t kMinSealedBlobBytes = 40;

std::uint32_t failed_decryptions();
void reset_failed_decryptions();
CryptoError record_failed_decryption();

struct MasterDecryption {
    SecretBytes plaintext;
    bool second_key_used = false;
};

// Tries key1, then key2 when given (the passphrase as typed and its NFC form, for legacy files).
Result<MasterDecryption, CryptoError> decrypt_with_attempt_limit(
    std::span<const unsigned char> blob, std::span<const unsigned char, hardening::kKeyBytes> key1,
    std::optional<std::span<const unsigned char, hardening::kKeyBytes>> key2 = std::nullopt);

}  // namespace tarnwick::core
