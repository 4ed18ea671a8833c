#include "drive/token_codec.h"

#include <cstring>

#include "byte_text.h"
#include "core/paths.h"
#include "drive/token_cache.h"
#include "storage/attempts.h"
#include "storage/open.h"
#include "storage/seal.h"
#include "utf8.h"

namespace tarnwick::drive {

namespace {

using storage::EncryptedFileFormat;
using storage::KdfParams;

constexpr std::uint32_t kCurrentFormat = 4;

bool same_salt(std::string_view a, std::string_view b) {
    return storage::trim_salt_padding(a) == storage::trim_salt_padding(b);
}

bool same_kdf(const std::optional<KdfParams>& a, const std::optional<KdfParams>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
}

// The format a present format_version names, or the legacy rule; none for a number outside 2..4,
// whose value then goes to the caller's refusal.
std::optional<std::uint32_t> format_of(const EncryptedFileFormat& e) {
    if (e.format_version.has_value()) {
        const std::uint32_t v = *e.format_version;
        if (v < 2 || v > 4) return std::nullopt;
        return v;
    }
    return e.kdf.has_value() ? 3u : 2u;
}

Result<EncryptedFileFormat, std::string> seal_legacy(std::span<const unsigned char> plaintext,
                                                     const hardening::LockedKey& master, std::string_view salt,
                                                     const KdfParams& kdf) {
    const hardening::SharedKey key = storage::token_cache_key(master.bytes(), 3);
    auto blob = storage::seal_blob(plaintext, key->bytes());
    if (!blob.has_value()) return fail(debug_string(blob.error()));
    EncryptedFileFormat e;
    e.salt = std::string(salt);
    e.payload_b64 = storage::encode_payload_b64(*blob);
    e.kdf = kdf;
    return e;
}

Result<DecodedTokenCache, std::string> read_plaintext(std::span<const unsigned char> plain,
                                                      const EncryptedFileFormat& envelope) {
    auto full = parse_authenticated_token_cache(plain);
    if (full.has_value()) {
        if (!same_salt(full->salt, envelope.salt))
            return fail(std::string("Token cache envelope salt does not match authenticated inner salt"));
        if (!same_kdf(full->kdf, envelope.kdf))
            return fail(std::string("Token cache envelope KDF does not match authenticated inner KDF"));
        return DecodedTokenCache{std::move(full->tokens), std::move(full->salt)};
    }
    auto bare = parse_token_map(plain);
    if (!bare.has_value()) return fail("Invalid token cache JSON: " + bare.error().message);
    return DecodedTokenCache{std::move(bare).value(), std::nullopt};
}

}  // namespace

Result<EncryptedFileFormat, std::string> encrypt_token_cache(std::span<const unsigned char> plaintext,
                                                             const hardening::LockedKey& master, std::string_view salt,
                                                             const KdfParams& kdf) {
    const hardening::SharedKey subkey = storage::token_cache_key(master.bytes(), kCurrentFormat);
    EncryptedFileFormat e;
    e.format_version = kCurrentFormat;
    e.salt = std::string(salt);
    e.kdf = kdf;
    auto aad = storage::token_cache_aad(e, kdf);
    if (!aad.has_value()) return fail(debug_string(aad.error()));
    auto blob = storage::seal_blob(plaintext, subkey->bytes(), *aad);
    if (!blob.has_value()) return fail(debug_string(blob.error()));
    e.payload_b64 = storage::encode_payload_b64(*blob);
    return e;
}

Result<EncryptedFileFormat, std::string> write_token_cache(std::span<const unsigned char> plaintext,
                                                           const hardening::LockedKey& master, std::string_view salt,
                                                           const KdfParams& kdf,
                                                           const std::filesystem::path& token_cache_path) {
    auto bytes = storage::read_vault_file(token_cache_path.parent_path() / core::kLocalVaultFile);
    if (!bytes.has_value()) return encrypt_token_cache(plaintext, master, salt, kdf);
    auto local = storage::parse_envelope(bytes->span());
    if (!local.has_value()) return encrypt_token_cache(plaintext, master, salt, kdf);
    const auto format = format_of(*local);
    if (!format.has_value())
        return fail("Refusing to overwrite token cache: local vault uses newer format v" +
                    std::to_string(*local->format_version));
    if (*format < kCurrentFormat && same_salt(local->salt, salt)) return seal_legacy(plaintext, master, salt, kdf);
    return encrypt_token_cache(plaintext, master, salt, kdf);
}

Result<SecretBytes, std::string> open_token_cache_payload(const EncryptedFileFormat& envelope,
                                                          const hardening::LockedKey& master) {
    const auto format = format_of(envelope);
    if (!format.has_value())
        return fail("Token cache uses a newer Tarnwick format (v" + std::to_string(*envelope.format_version) +
                    "). Please update Tarnwick.");
    const auto kdf = envelope.effective_kdf();
    if (!kdf.has_value()) return fail(std::string("Unsupported key derivation parameters in token cache"));
    const auto blob = storage::decode_payload_b64(envelope.payload_b64);
    if (!blob.has_value()) return fail(std::string("Failed to decode token cache"));
    const hardening::SharedKey key = storage::token_cache_key(master.bytes(), *format);
    std::vector<unsigned char> aad;
    if (*format == kCurrentFormat) {
        auto built = storage::token_cache_aad(envelope, *kdf);
        if (!built.has_value()) return fail(std::string("Failed to build token cache AAD"));
        aad = std::move(built).value();
    }
    auto plain = storage::open_blob(*blob, key->bytes(), aad);
    if (!plain.has_value()) return fail(std::string("Failed to decrypt token cache"));
    return std::move(plain).value();
}

Result<DecodedTokenCache, std::string> decode_token_cache(std::span<const unsigned char> file_bytes,
                                                          const hardening::LockedKey& master) {
    auto envelope = storage::parse_envelope(file_bytes);
    if (!envelope.has_value()) return fail("Corrupted token cache: " + envelope.error().message);
    auto plain = TRY(open_token_cache_payload(*envelope, master));
    return read_plaintext(plain.span(), *envelope);  // plain wipes itself on every path
}

Result<UnlockedTokenCache, CryptoError> unlock_token_cache(std::span<const unsigned char> file_bytes,
                                                           std::span<const unsigned char> passphrase) {
    auto parsed = storage::parse_envelope(file_bytes);
    if (!parsed.has_value()) return fail(CryptoError::decryption_failed());
    const EncryptedFileFormat envelope = std::move(parsed).value();
    const auto format = TRY(envelope.effective_format_version());
    const KdfParams kdf = TRY(envelope.effective_kdf());
    const auto salt = storage::parse_salt_text(envelope.salt);
    if (!salt.has_value()) return fail(CryptoError::key_derivation_failed());
    const auto blob = storage::decode_payload_b64(envelope.payload_b64);
    if (!blob.has_value()) return fail(CryptoError::decryption_failed());
    const std::string_view typed = byte_text::as_text(passphrase);

    // Candidate master keys: the NFC form only for format 4; for older files the typed bytes
    // first and the NFC form when it differs.
    std::vector<hardening::SharedKey> candidates;
    if (format < kCurrentFormat) {
        candidates.push_back(TRY(storage::derive_master_key(passphrase, *salt, kdf)));
        const SecretString nfc = storage::normalize_passphrase(typed);
        if (nfc.view() != typed) candidates.push_back(TRY(storage::derive_master_key(nfc.bytes(), *salt, kdf)));
    } else {
        candidates.push_back(TRY(storage::derive_master_key_normalized(typed, *salt, kdf)));
    }

    // A cache the passphrase cannot open is no proof of a wrong passphrase when the same key opens
    // the local vault: then the cache is damaged, and counting it would wipe a vault whose owner
    // typed the right passphrase.
    auto removed_as_damaged = [&]() -> std::optional<UnlockedTokenCache> {
        for (const auto& key : candidates) {
            auto local_salt = local_vault_matches_key(*key, std::nullopt);
            if (!local_salt.has_value()) continue;
            remove_damaged_token_cache(*key, *local_salt);
            return UnlockedTokenCache{kdf, key, std::move(*local_salt), true};
        }
        return std::nullopt;
    };
    bool opens = false;
    for (const auto& key : candidates) opens = opens || open_token_cache_payload(envelope, *key).has_value();
    if (!opens) {
        if (auto removed = removed_as_damaged(); removed.has_value()) return std::move(*removed);
    }

    hardening::SharedKey master;
    if (format < kCurrentFormat) {
        std::optional<storage::KeySpan> second;
        if (candidates.size() > 1) second = candidates[1]->bytes();
        auto opened = TRY(storage::decrypt_with_attempt_limit(*blob, candidates[0]->bytes(), second));
        master = opened.second_key_used ? candidates[1] : candidates[0];
    } else {
        const hardening::SharedKey subkey = storage::token_cache_key(candidates[0]->bytes(), format);
        auto aad = TRY(storage::token_cache_aad(envelope, kdf));
        (void)TRY(storage::open_with_attempt_limit(*blob, subkey->bytes(), aad));
        master = candidates[0];
    }

    auto decoded = decode_token_cache(file_bytes, *master);
    if (!decoded.has_value()) {
        if (auto removed = removed_as_damaged(); removed.has_value()) return std::move(*removed);
        return fail(CryptoError::decryption_failed());
    }
    std::string out_salt = decoded->salt.has_value() ? std::move(*decoded->salt) : envelope.salt;
    return UnlockedTokenCache{kdf, std::move(master), std::move(out_salt), false};
}

KeyTag token_cache_key_tag(const hardening::LockedKey& master, std::string_view salt) {
    const std::string_view trimmed = storage::trim_salt_padding(salt);
    const std::uint64_t n = trimmed.size();
    std::array<unsigned char, 8> len{};
    for (std::size_t i = 0; i < len.size(); ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    const auto& label = storage::label::kTokenCacheKeyTag;
    return storage::sha256({byte_text::as_bytes(label), master.bytes(), len, byte_text::as_bytes(trimmed)});
}

std::optional<std::string> local_vault_matches_key(const hardening::LockedKey& master,
                                                   std::optional<std::string_view> salt) {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto envelope = storage::parse_envelope(bytes->span());
    if (!envelope.has_value()) return std::nullopt;
    if (salt.has_value() && !same_salt(envelope->salt, *salt)) return std::nullopt;
    if (!storage::open_vault_envelope(bytes->span(), master).has_value()) return std::nullopt;
    return envelope->salt;
}

}  // namespace tarnwick::drive
