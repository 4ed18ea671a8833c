// The sealed form of tokencache.enc: sealing a token map under the vault's master key (current
// form: the token-cache subkey with the envelope bound as associated data; legacy form beside an
// older local vault: the master key itself), opening it with the key or with the passphrase
// alone, the consistency checks of an opened file, and the key tag that names the key a file was
// written with. When and under which lock the file is read or written is drive/token_cache's.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto_error.h"
#include "drive/records.h"
#include "fsutil.h"
#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/kdf.h"

namespace tarnwick::drive {

using KeyTag = std::array<unsigned char, 32>;

inline constexpr std::string_view kTokenCacheRemovedWarning =
    "Token cache could not be read; removed it (reconnect Google Drive)";

// Current form: format 4, the salt as given, the token-cache subkey, the envelope bound as
// associated data. The error is the sealing failure's description.
Result<storage::EncryptedFileFormat, std::string> encrypt_token_cache(std::span<const unsigned char> plaintext,
                                                                      const hardening::LockedKey& master,
                                                                      std::string_view salt,
                                                                      const storage::KdfParams& kdf);

// The form the local vault beside token_cache_path calls for: legacy when it is format 2 or 3
// with the same salt, current otherwise; refused when the local vault's format is newer than 4.
// Writes nothing.
Result<storage::EncryptedFileFormat, std::string> write_token_cache(std::span<const unsigned char> plaintext,
                                                                    const hardening::LockedKey& master,
                                                                    std::string_view salt,
                                                                    const storage::KdfParams& kdf,
                                                                    const std::filesystem::path& token_cache_path);

struct DecodedTokenCache {
    std::map<std::string, TokenInfo> tokens;
    // The authenticated inner salt; none for a payload that is only the tokens object.
    std::optional<std::string> salt;
};

// Opens file bytes with the master key. Every failure is one of the fixed texts of this module.
Result<DecodedTokenCache, std::string> decode_token_cache(std::span<const unsigned char> file_bytes,
                                                          const hardening::LockedKey& master);

// The envelope checks and the decryption of decode_token_cache without reading the plaintext:
// what a re-key carries over byte for byte when it is neither JSON form.
Result<SecretBytes, std::string> open_token_cache_payload(const storage::EncryptedFileFormat& envelope,
                                                          const hardening::LockedKey& master);

struct UnlockedTokenCache {
    storage::KdfParams kdf;
    hardening::SharedKey master_key;
    std::string salt;
    // The cache was damaged or could not be read, and the passphrase proved itself otherwise
    // (local_vault.enc opened; or the cache's payload opened but what it holds is unusable): the
    // cache is set aside, nothing was counted, and the unlock goes on without Drive. Then kdf and
    // salt are those of the local vault when it opened.
    bool cache_removed = false;
    // Whether the set-aside cache is really gone; false only when it could not be removed.
    bool cache_gone = true;
};

// Why the passphrase unlock of the token cache did not open.
struct TokenCacheUnlockError {
    enum class Kind : std::uint8_t {
        // `crypto`: the failed-attempt counter's verdict, a newer format, or another failure.
        Crypto,
        // The passphrase is right: the vault file is damaged and `copy` opened instead. Nothing
        // was counted, nothing removed.
        IntactCopy,
        // The cache cannot be read or parsed and there was nothing else to test the passphrase
        // against: `reason` says what is wrong with the cache, which has been set aside (unless
        // `cache_gone` is false). Nothing was counted.
        Unusable,
    };
    Kind kind = Kind::Crypto;
    CryptoError crypto = CryptoError::decryption_failed();
    std::string copy;
    std::string reason;
    bool cache_gone = true;

    static TokenCacheUnlockError from(CryptoError e) { return {Kind::Crypto, e, {}, {}, true}; }
    friend bool operator==(const TokenCacheUnlockError&, const TokenCacheUnlockError&) = default;
};

// Derives the master key from the passphrase and opens the cache through the failed-attempt
// limit, so that wrong guesses here and at the vault unlock count toward the same five. When the
// cache cannot be parsed or opened, the passphrase is tried on local_vault.enc with its own salt
// and parameters and then on the vault's kept copies before anything is counted.
Result<UnlockedTokenCache, TokenCacheUnlockError> unlock_token_cache(std::span<const unsigned char> file_bytes,
                                                                     std::span<const unsigned char> passphrase);

// The same unlock when tokencache.enc exists but cannot be read at all (not a regular file, no
// permission, too large): only local_vault.enc and the kept copies can test the passphrase.
Result<UnlockedTokenCache, TokenCacheUnlockError> unlock_beside_unreadable_token_cache(
    const fsutil::IoError& why, std::span<const unsigned char> passphrase);

// SHA-256 of the key-tag label, the key, the trimmed salt's length (u64 little-endian) and the
// trimmed salt. Never written anywhere.
KeyTag token_cache_key_tag(const hardening::LockedKey& master, std::string_view salt);

// The local vault's salt when local_vault.enc opens with this key (and, with a salt given, has
// the same trimmed salt); any failure means none.
std::optional<std::string> local_vault_matches_key(const hardening::LockedKey& master,
                                                   std::optional<std::string_view> salt);

}  // namespace tarnwick::drive
