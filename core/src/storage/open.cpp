#include "storage/open.h"

#include <array>
#include <system_error>

#include "base64.h"
#include "byte_text.h"
#include "core/paths.h"
#include "storage/attempts.h"
#include "storage/companions.h"
#include "storage/seal.h"
#include "storage/vault_payload.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

// The checks that follow an opened payload on both keyed paths: tree depth, then the salt the
// vault carries inside the authenticated payload against the one the envelope shows outside it.
Result<void, StorageError> check_opened_vault(vault::Vault& v, const EncryptedFileFormat& envelope) {
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value())
        return fail(vault_error_to_format(depth.error()));
    if (v.salt.empty()) {
        v.salt = envelope.salt;
    } else if (trim_salt_padding(v.salt.view()) != trim_salt_padding(envelope.salt)) {
        // The envelope's salt is not authenticated in formats 2 and 3; the vault's is.
        return fail(StorageError::format("Envelope salt does not match authenticated vault salt"));
    }
    return {};
}

// The vault's own payload, decoded into a buffer that reuses large blocks (see secret.cpp); it
// is ciphertext, so its wipe is a side effect, not a need.
std::optional<SecretBytes> decode_vault_payload(std::string_view text) {
    const auto size = base64::decoded_size(text);
    if (!size.has_value()) return std::nullopt;
    SecretBytes out;
    out.resize_for_overwrite(*size);
    if (!base64::decode_to(text, out.data())) return std::nullopt;
    return out;
}

// The vault's payload decoded as its nonce and the rest, for open_blob_in_place; none when the
// text is not canonical base64, exactly as for decode_vault_payload.
struct SplitPayload {
    std::array<unsigned char, kNonceBytes> nonce{};
    SecretBytes sealed;
};

std::optional<SplitPayload> decode_split_payload(std::string_view text) {
    const auto decoded = base64::decoded_size(text);
    if (!decoded.has_value()) return std::nullopt;
    SplitPayload out;
    if (*decoded < kNonceBytes + kTagBytes) {
        // Too short to open: only whether it is base64 matters, and an empty rest fails to open.
        if (!decode_vault_payload(text).has_value()) return std::nullopt;
        return out;
    }
    // A whole nonce is exactly the first eight groups, so the rest starts at a group boundary and
    // keeps the text's own padding. The head decodes to the full 24 bytes only if none of its
    // characters is "=", which in the whole text would be padding out of place.
    constexpr std::size_t kNonceChars = kNonceBytes / 3 * 4;
    const std::string_view head = text.substr(0, kNonceChars);
    if (base64::decoded_size(head) != kNonceBytes || !base64::decode_to(head, out.nonce.data())) return std::nullopt;
    out.sealed.resize_for_overwrite(*decoded - kNonceBytes);
    if (!base64::decode_to(text.substr(kNonceChars), out.sealed.data())) return std::nullopt;
    return out;
}

}  // namespace

StorageError err_json_parse(const json::Error& e) { return StorageError::format("JSON parse error: " + e.message); }

StorageError err_vault_json_parse(const json::Error& e) {
    return StorageError::format("Vault JSON parse error: " + e.message);
}

StorageError err_base64_payload() { return StorageError::format("Failed to decode base64 payload"); }

StorageError err_payload_not_base64() { return StorageError::format("Vault payload is not valid base64"); }

std::optional<std::vector<unsigned char>> decode_payload_b64(std::string_view text) {
    // The payload is ciphertext, so the table-driven decoder is safe here; it accepts exactly the
    // canonical padded spelling.
    return base64::decode(text);
}

Result<EncryptedFileFormat, StorageError> parse_vault_envelope(std::span<const unsigned char> bytes) {
    if (bytes.size() > kMaxEnvelopeBytes) return fail(StorageError::format("Vault file is too large"));
    auto parsed = parse_envelope(bytes);
    if (!parsed.has_value()) return fail(StorageError::format("Vault envelope is not valid"));
    EncryptedFileFormat envelope = std::move(parsed).value();
    if (envelope.format_version.has_value()) {
        const std::uint32_t v = *envelope.format_version;
        if (v < 2 || v > 4) return fail(StorageError::unsupported_format(v));
    }
    if (auto kdf = envelope.effective_kdf(); !kdf.has_value()) return fail(StorageError::from(kdf.error()));
    if (!parse_salt_text(envelope.salt).has_value())
        return fail(StorageError::format("Invalid salt string in vault file"));
    const auto payload = decode_vault_payload(envelope.payload_b64);
    if (!payload.has_value()) return fail(err_payload_not_base64());
    if (payload->size() < kMinPayloadBytes) return fail(StorageError::format("Vault payload is too short"));
    return envelope;
}

namespace {

// An envelope's format version and parameters, refused as open_vault_envelope refuses them.
struct OpenParams {
    std::uint32_t format = 0;
    KdfParams kdf;
};

Result<OpenParams, StorageError> open_params(const EncryptedFileFormat& envelope) {
    auto format = envelope.effective_format_version();
    if (!format.has_value()) return fail(StorageError::from(format.error()));
    auto kdf = envelope.effective_kdf();
    if (!kdf.has_value()) return fail(StorageError::from(kdf.error()));
    return OpenParams{*format, std::move(kdf).value()};
}

// What both forms of open_vault_envelope do once the payload is decoded: `sealed`, which lies in
// `owner`, is decrypted where it lies and read, and `owner` is wiped and emptied as soon as the
// vault has been read from it, or on failure.
Result<OpenedVault, StorageError> open_decoded(const EncryptedFileFormat& envelope, const OpenParams& params,
                                               std::span<const unsigned char, kNonceBytes> nonce,
                                               std::span<unsigned char> sealed, SecretBytes& owner,
                                               const hardening::LockedKey& master_key) {
    const hardening::SharedKey payload_key = vault_outer_key(master_key.bytes(), params.format);
    auto aad = vault_envelope_aad(envelope, params.kdf);
    if (!aad.has_value()) {
        owner = SecretBytes();
        return fail(StorageError::from(aad.error()));
    }
    auto opened = open_blob_in_place(nonce, sealed, payload_key->bytes(), *aad);
    if (!opened.has_value()) {
        owner = SecretBytes();
        return fail(StorageError::from(opened.error()));
    }
    auto v = parse_vault(sealed.first(*opened));
    owner = SecretBytes();  // wiped once, on release
    if (!v.has_value()) return fail(err_json_parse(v.error()));
    if (auto ok = check_opened_vault(*v, envelope); !ok.has_value()) return fail(std::move(ok.error()));
    return OpenedVault{std::move(v).value(), envelope.etag};
}

// decode_split_payload into the text's own bytes, for a text long enough to open: the nonce goes
// to `nonce` and the rest is written from the text's first byte on, always behind the point the
// decoder reads from (see base64::decode_to). The span the rest fills, or none as for
// decode_split_payload; the text is spoilt either way.
std::optional<std::span<unsigned char>> decode_split_in_place(std::span<unsigned char> text,
                                                              std::array<unsigned char, kNonceBytes>& nonce) {
    const std::string_view chars = byte_text::as_text(text);
    const auto decoded = base64::decoded_size(chars);
    if (!decoded.has_value() || *decoded < kNonceBytes + kTagBytes) return std::nullopt;
    constexpr std::size_t kNonceChars = kNonceBytes / 3 * 4;
    const std::string_view head = chars.substr(0, kNonceChars);
    if (base64::decoded_size(head) != kNonceBytes || !base64::decode_to(head, nonce.data())) return std::nullopt;
    if (!base64::decode_to(chars.substr(kNonceChars), text.data())) return std::nullopt;
    return text.first(*decoded - kNonceBytes);
}

}  // namespace

Result<OpenedVault, StorageError> open_vault_envelope(std::span<const unsigned char> bytes,
                                                      const hardening::LockedKey& master_key) {
    auto parsed = parse_envelope_view(bytes);
    if (!parsed.has_value()) return fail(StorageError::format("Corrupted format: " + parsed.error().message));
    const EncryptedFileFormat& envelope = parsed->members;
    const auto params = open_params(envelope);
    if (!params.has_value()) return fail(params.error());
    // Decoded straight into the buffer that the plaintext then fills.
    auto payload = decode_split_payload(parsed->payload_b64());
    if (!payload.has_value()) return fail(StorageError::format("Base64 decode failed"));
    return open_decoded(envelope, *params, payload->nonce, payload->sealed.span(), payload->sealed, master_key);
}

Result<OpenedVault, StorageError> open_vault_envelope(SecretBytes bytes, const hardening::LockedKey& master_key) {
    auto parsed = parse_envelope_view(bytes.span());
    if (!parsed.has_value()) return fail(StorageError::format("Corrupted format: " + parsed.error().message));
    const EncryptedFileFormat& envelope = parsed->members;
    const auto params = open_params(envelope);
    if (!params.has_value()) return fail(params.error());
    const std::string_view text = parsed->payload_b64();
    const bool in_bytes = parsed->payload_in_text.has_value();  // else an escaped copy
    const auto decoded = base64::decoded_size(text);
    if (!in_bytes || !decoded.has_value() || *decoded < kNonceBytes + kTagBytes) {
        // An escaped payload, one too short to open or a fault its length shows: decoded apart,
        // with the same outcomes as the other form.
        auto payload = decode_split_payload(text);
        if (!payload.has_value()) return fail(StorageError::format("Base64 decode failed"));
        return open_decoded(envelope, *params, payload->nonce, payload->sealed.span(), payload->sealed, master_key);
    }
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text.data()) - bytes.data());
    std::array<unsigned char, kNonceBytes> nonce{};
    const auto sealed = decode_split_in_place(bytes.span().subspan(offset, text.size()), nonce);
    if (!sealed.has_value()) return fail(StorageError::format("Base64 decode failed"));
    return open_decoded(envelope, *params, nonce, *sealed, bytes, master_key);
}

Result<UnlockedVault, StorageError> unlock_vault(std::span<const unsigned char> passphrase,
                                                 std::span<const unsigned char> envelope_bytes) {
    auto parsed = parse_envelope_view(envelope_bytes);
    // The unlock screen prefixes every Format text with "Corrupted vault format: ".
    if (!parsed.has_value()) return fail(StorageError::format(parsed.error().message));
    const EncryptedFileFormat& envelope = parsed->members;
    auto format = envelope.effective_format_version();
    if (!format.has_value()) return fail(StorageError::from(format.error()));
    auto kdf = envelope.effective_kdf();
    // A damaged file, not a wrong passphrase: no key was derived, so nothing is counted, and the
    // user is told which parameter is wrong.
    if (!kdf.has_value()) {
        std::optional<std::string> why = envelope.kdf ? envelope.kdf->bounds_error() : std::nullopt;
        if (why) return fail(StorageError::format(std::move(*why)));
        return fail(StorageError::from(kdf.error()));
    }
    const auto salt = parse_salt_text(envelope.salt);
    if (!salt.has_value()) return fail(StorageError::format("Invalid salt string in vault file"));
    const std::string_view typed = byte_text::as_text(passphrase);
    if (!utf8::is_valid(typed)) return fail(StorageError::format("Invalid UTF-8 passphrase"));
    const auto payload = decode_vault_payload(parsed->payload_b64());
    if (!payload.has_value()) return fail(err_base64_payload());
    // A truncated payload is a damaged file, not a guess: it is refused before any key is
    // derived and counts no attempt.
    if (payload->size() < kMinPayloadBytes) return fail(StorageError::format("Vault payload is too short"));

    // Every key of this attempt comes from one ring, so a kept copy with the same salt and
    // parameters reuses the keys just derived, and one with others costs one derivation of its own.
    PassphraseKeys keys(passphrase);
    auto candidates = keys.for_envelope(*salt, *kdf, *format);
    if (!candidates.has_value()) return fail(StorageError::from(candidates.error()));
    std::optional<OpenedCopy> intact;
    const auto copy_opens = [&] {
        const std::filesystem::path local[] = {core::local_vault_path()};
        intact = find_copy_opening_with(keys, envelope_bytes, local).opened;
        return intact.has_value();
    };

    hardening::SharedKey master;
    SecretBytes plain;
    if (*format < 4) {
        const hardening::SharedKey& key_a = candidates->front();
        std::optional<KeySpan> second;
        if (candidates->size() > 1) second = (*candidates)[1]->bytes();
        auto opened =
            storage::decrypt_with_attempt_limit(payload->span(), key_a->bytes(), second, copy_opens, passphrase);
        if (intact) return fail(StorageError::format(damaged_with_intact_copy_text(intact->name)));
        if (!opened.has_value()) return fail(StorageError::from(opened.error()));
        master = opened->second_key_used ? (*candidates)[1] : key_a;
        plain = std::move(opened->plaintext);
    } else {
        const hardening::SharedKey& key = candidates->front();
        const hardening::SharedKey outer = vault_outer_key(key->bytes(), *format);
        auto aad = vault_envelope_aad(envelope, *kdf);
        if (!aad.has_value()) return fail(StorageError::from(aad.error()));
        auto opened = open_with_attempt_limit(payload->span(), outer->bytes(), *aad, copy_opens, passphrase);
        if (intact) return fail(StorageError::format(damaged_with_intact_copy_text(intact->name)));
        if (!opened.has_value()) return fail(StorageError::from(opened.error()));
        master = key;
        plain = std::move(opened).value();
    }

    auto v = parse_vault(plain.span());
    plain = SecretBytes();  // wiped once, on release
    if (!v.has_value()) return fail(err_vault_json_parse(v.error()));
    if (auto ok = check_opened_vault(*v, envelope); !ok.has_value()) return fail(std::move(ok.error()));
    remember_session_kdf(*kdf);
    return UnlockedVault{std::move(v).value(), envelope.salt, *kdf, envelope.etag, std::move(master)};
}

Result<SecretBytes, fsutil::IoError> read_vault_file(const std::filesystem::path& path) {
    return fsutil::read_file(path, kMaxEnvelopeBytes);
}

Result<fsutil::FileEnds, fsutil::IoError> read_vault_file_ends(const std::filesystem::path& path, std::size_t each) {
    return fsutil::read_file_ends(path, kMaxEnvelopeBytes, each, each);
}

std::optional<KdfParams> read_local_kdf_params() {
    auto bytes = read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto envelope = parse_envelope_members(bytes->span());
    if (!envelope.has_value()) return std::nullopt;
    auto kdf = envelope->effective_kdf();
    if (!kdf.has_value()) return std::nullopt;
    return std::move(kdf).value();
}

}  // namespace tarnwick::storage
