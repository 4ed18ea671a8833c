#include "drive/token_codec.h"

#include <cstring>

#include "byte_text.h"
#include "core/attempts.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "storage/companions.h"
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
    auto bytes = storage::read_vault_file(token_cache_path.parent_path() / kLocalVaultFile);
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

namespace {

using UnlockResult = Result<UnlockedTokenCache, TokenCacheUnlockError>;

UnlockResult fail_with(CryptoError e) { return fail(TokenCacheUnlockError::from(e)); }

// The local vault opened under the passphrase beside a cache that did not: the cache is set aside
// and the unlock goes on with the vault's own key, salt and parameters.
UnlockResult continue_with_local_vault(const storage::OpenedCopy& local) {
    const bool gone = remove_damaged_token_cache(*local.master, *local.salt);
    // The vault opened with a typed passphrase: a right unlock, which ends the count of this run.
    core::reset_failed_decryptions();
    return UnlockedTokenCache{*local.kdf, local.master, *local.salt, true, gone};
}

// What another file says of a passphrase the cache could not test or did not open with: the
// local vault opens (go on without the cache), a kept copy opens (right passphrase, damaged vault),
// or neither, and the attempt counts when anything was there to test it against.
UnlockResult decide_by_other_files(storage::PassphraseKeys& keys, const storage::CopySearch& search,
                                   std::string_view unusable_reason) {
    if (search.opened.has_value()) {
        if (search.opened->name == kLocalVaultFile) return continue_with_local_vault(*search.opened);
        TokenCacheUnlockError e;
        e.kind = TokenCacheUnlockError::Kind::IntactCopy;
        e.copy = search.opened->name;
        return fail(std::move(e));
    }
    if (search.tried_any) return fail_with(core::record_failed_decryption(keys.passphrase()));
    // Nothing at all could test this passphrase, so nothing was learnt from it; a cache nobody can
    // read only stands in the way of signing in again.
    TokenCacheUnlockError e;
    e.kind = TokenCacheUnlockError::Kind::Unusable;
    e.reason = std::string(unusable_reason);
    e.cache_gone = remove_unusable_token_cache();
    return fail(std::move(e));
}

// A cache that gives nothing to derive from: the local vault and the kept copies decide, at one
// derivation per salt and parameter set of theirs.
UnlockResult unlock_without_cache(std::span<const unsigned char> cache_bytes, std::span<const unsigned char> passphrase,
                                  std::string_view reason) {
    if (const std::uint32_t failed = core::failed_decryptions(); failed >= core::kMaxFailedDecryptions)
        return fail_with(CryptoError::self_destruct_triggered(failed));
    storage::PassphraseKeys keys(passphrase);
    const std::filesystem::path local[] = {local_vault_path()};
    const storage::CopySearch search = storage::find_copy_opening_with(keys, cache_bytes, local);
    return decide_by_other_files(keys, search, reason);
}

}  // namespace

UnlockResult unlock_token_cache(std::span<const unsigned char> file_bytes, std::span<const unsigned char> passphrase) {
    auto parsed = storage::parse_envelope(file_bytes);
    if (!parsed.has_value())
        return unlock_without_cache(file_bytes, passphrase, "Corrupted token cache: " + parsed.error().message);
    const EncryptedFileFormat envelope = std::move(parsed).value();
    const auto format = envelope.effective_format_version();
    // A newer program's cache is not damage: it is left alone and the user told to update.
    if (!format.has_value()) return fail_with(format.error());
    const auto kdf = envelope.effective_kdf();
    if (!kdf.has_value())
        return unlock_without_cache(file_bytes, passphrase, "Unsupported key derivation parameters in token cache");
    const auto salt = storage::parse_salt_text(envelope.salt);
    if (!salt.has_value()) return unlock_without_cache(file_bytes, passphrase, "Invalid salt string in token cache");
    const auto blob = storage::decode_payload_b64(envelope.payload_b64);
    if (!blob.has_value()) return unlock_without_cache(file_bytes, passphrase, "Failed to decode token cache");
    if (blob->size() < core::kMinSealedBlobBytes)
        return unlock_without_cache(file_bytes, passphrase, "Token cache payload is too short");

    // Candidate master keys: the NFC form only for format 4; for older files the typed bytes
    // first and the NFC form when it differs. One ring for every file this attempt tries, so the
    // local vault under the same salt and parameters costs no further derivation.
    storage::PassphraseKeys keys(passphrase);
    auto derived = keys.for_envelope(*salt, *kdf, *format);
    if (!derived.has_value()) return fail_with(derived.error());
    const std::vector<hardening::SharedKey>& candidates = *derived;

    // A cache the passphrase cannot open is no proof of a wrong passphrase when the passphrase
    // opens the local vault or a copy of it: then the cache is damaged, and counting it would wipe
    // a vault whose owner typed the right passphrase.
    std::optional<storage::CopySearch> search;
    const auto other_file_opens = [&] {
        const std::filesystem::path local[] = {local_vault_path()};
        search = storage::find_copy_opening_with(keys, file_bytes, local);
        return search->opened.has_value();
    };

    hardening::SharedKey master;
    Result<void, CryptoError> opened{};
    if (*format < kCurrentFormat) {
        std::optional<storage::KeySpan> second;
        if (candidates.size() > 1) second = candidates[1]->bytes();
        auto r = core::decrypt_with_attempt_limit(*blob, candidates[0]->bytes(), second, other_file_opens, passphrase);
        if (r.has_value()) {
            master = r->second_key_used ? candidates[1] : candidates[0];
        } else {
            opened = fail(r.error());
        }
    } else {
        const hardening::SharedKey subkey = storage::token_cache_key(candidates[0]->bytes(), *format);
        auto aad = storage::token_cache_aad(envelope, *kdf);
        if (!aad.has_value()) return fail_with(aad.error());
        auto r = storage::open_with_attempt_limit(*blob, subkey->bytes(), *aad, other_file_opens, passphrase);
        if (r.has_value()) {
            master = candidates[0];
        } else {
            opened = fail(r.error());
        }
    }
    if (search.has_value() && search->opened.has_value()) return decide_by_other_files(keys, *search, {});
    if (!opened.has_value()) return fail_with(opened.error());

    auto decoded = decode_token_cache(file_bytes, *master);
    if (!decoded.has_value()) {
        // The payload opened, so the passphrase is right and only what the cache holds is wrong.
        if (auto local = storage::copy_opening_with(keys, local_vault_path()); local.has_value())
            return continue_with_local_vault(*local);
        const bool gone = remove_damaged_token_cache(*master, envelope.salt);
        return UnlockedTokenCache{*kdf, std::move(master), envelope.salt, true, gone};
    }
    std::string out_salt = decoded->salt.has_value() ? std::move(*decoded->salt) : envelope.salt;
    return UnlockedTokenCache{*kdf, std::move(master), std::move(out_salt), false, true};
}

UnlockResult unlock_beside_unreadable_token_cache(const fsutil::IoError& why,
                                                  std::span<const unsigned char> passphrase) {
    return unlock_without_cache({}, passphrase, fsutil::to_string(why));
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
    auto bytes = storage::read_vault_file(local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto envelope = storage::parse_envelope(bytes->span());
    if (!envelope.has_value()) return std::nullopt;
    if (salt.has_value() && !same_salt(envelope->salt, *salt)) return std::nullopt;
    if (!storage::open_vault_envelope(bytes->span(), master).has_value()) return std::nullopt;
    return envelope->salt;
}

}  // namespace tarnwick::drive
