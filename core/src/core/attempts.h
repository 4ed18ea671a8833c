// The per-process limit on guessing the Master Passphrase: every failed master decryption is
// counted in memory (never on disk), and the fifth ends all further attempts in this process,
// wiping the local data of an installed vault or locking a portable one out. Also the check of a
// passphrase against the vault file that never counts. The wipe itself lives in drive/wipe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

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
// Outside tests, only a right passphrase (a successful master decryption, or the vault it opens
// beside a damaged token cache) and a successful wipe call this. It also forgets the failed
// passphrases of this run.
void reset_failed_decryptions();
// Counts one failure and logs it. The failure that reaches the limit locks a portable vault out
// or wipes the local data; every failure after it is refused without logging. Returns
// MasterDecryptionFailed(n) below the limit, SelfDestructTriggered(count) from it on.
// A passphrase (as typed) that already failed in this run tells a guesser nothing new: it is
// recognised by a keyed hash of it, kept in a locked page, and answered with the count as it
// stands, neither counted nor logged again. An empty span always counts.
CryptoError record_failed_decryption(std::span<const unsigned char> passphrase = {});

struct MasterDecryption {
    SecretBytes plaintext;
    bool second_key_used = false;
};

// Asked after a failed master decryption and before it is counted: whether the keys just derived
// open some other file that only the right passphrase opens. When it answers true, the
// passphrase was right and the file is damaged, so nothing is counted and nothing is wiped; the
// decryption then fails as DecryptionFailed and the caller, who asked, knows why.
using RightKeyProof = std::function<bool()>;

// Tries key1, then key2 when given (the passphrase as typed and its NFC form, for legacy files).
// `passphrase` is the typed text the keys came from: a repeat of a failed one is not counted again.
Result<MasterDecryption, CryptoError> decrypt_with_attempt_limit(
    std::span<const unsigned char> blob, std::span<const unsigned char, hardening::kKeyBytes> key1,
    std::optional<std::span<const unsigned char, hardening::kKeyBytes>> key2 = std::nullopt,
    const RightKeyProof& right_key_proof = {}, std::span<const unsigned char> passphrase = {});

// Whether the passphrase opens the data directory's local_vault.enc; false when there is none.
// Never touches the counter: the factory reset asks for it before destroying anything.
// A file that cannot be read or decoded is DecryptionFailed, an unknown format
// UnsupportedFormatVersion, bad parameters KeyDerivationFailed.
Result<bool, CryptoError> verify_passphrase(std::string_view passphrase);

}  // namespace tarnwick::core
