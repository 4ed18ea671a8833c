/*
 * Seals and opens secrets with XChaCha20-Poly1305, derives purpose subkeys from the master key,
 * and builds the associated data that ties a payload to its envelope. A typical seal picks a key
 * by format version, builds matching associated data, draws a random nonce and encrypts; opening
 * needs the same key and the same associated data, or the tag check fails. Two engines produce the
 * same construction: libsodium for separate blobs, and libgcrypt for in-place work, with libsodium
 * as fallback. The attempt-limited opener wraps the plain one and keeps the failure count. That
 * count is the only state shared between calls, and it lives behind the storage functions declared
 * elsewhere.
 */
#include "storage/seal.h"

#include <gcrypt.h>
#include <sodium.h>

#include <cstring>

#include "base64.h"
#include "gcrypt_init.h"
#include "hex.h"
#include "random.h"
#include "storage/attempts.h"

namespace tarnwick::storage {

namespace {

// Keys are copied to the stack only for one cipher call and wiped at once, so the locked page
// stays the only long-lived home of key material.
struct StackKey {
    // Reads exactly as many bytes as the array holds; the key-size assertion further down
    // guarantees that a KeySpan is that long.
    explicit StackKey(KeySpan k) { std::memcpy(bytes, k.data(), sizeof bytes); }
    ~StackKey() { sodium_memzero(bytes, sizeof bytes); }
    StackKey(const StackKey&) = delete;
    StackKey& operator=(const StackKey&) = delete;
    unsigned char bytes[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
};

// XChaCha20-Poly1305 through libgcrypt, for the vault's payload of megabytes, on which its
// implementation runs at about twice libsodium's speed: the RFC 8439 cipher under the HChaCha20
// subkey of the nonce's first 16 bytes, with the last 8 behind four zero bytes as its nonce. The
// subkey lives on the stack only while the handle is keyed; closing the handle wipes its state.
class BulkCipher {
  public:
    // Derives the subkey and keys the handle in one go. If a step is refused, the later ones are
    // skipped and ready_ stays false, while h_ may already be open and is then closed by the
    // destructor.
    BulkCipher(KeySpan key, std::span<const unsigned char, kNonceBytes> nonce, std::span<const unsigned char> aad) {
        crypto_init();
        gcrypt_init();
        const StackKey master(key);
        // The master key is only a placeholder here: HChaCha20 overwrites all 32 bytes on the next
        // line, and the type is used for its wipe on scope exit.
        StackKey subkey(key);
        crypto_core_hchacha20(subkey.bytes, nonce.data(), master.bytes, nullptr);
        unsigned char ietf_nonce[12] = {};
        // Nonce bytes 16 to 23 land at positions 4 to 11, and positions 0 to 3 stay zero. Any
        // other layout would give ciphertext that libsodium could not open.
        std::memcpy(ietf_nonce + 4, nonce.data() + 16, 8);
        // The order matters: key, then nonce, then associated data, all before any text. The final
        // call announces that the next encrypt or decrypt carries the whole remaining text, so one
        // object handles one message in a single call.
        ready_ = gcry_cipher_open(&h_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) == 0 &&
                 gcry_cipher_setkey(h_, subkey.bytes, sizeof subkey.bytes) == 0 &&
                 gcry_cipher_setiv(h_, ietf_nonce, sizeof ietf_nonce) == 0 &&
                 (aad.empty() || gcry_cipher_authenticate(h_, aad.data(), aad.size()) == 0) &&
                 gcry_cipher_final(h_) == 0;
    }
    ~BulkCipher() {
        if (h_) gcry_cipher_close(h_);
    }
    BulkCipher(const BulkCipher&) = delete;
    BulkCipher& operator=(const BulkCipher&) = delete;

    // False when libgcrypt refused the cipher (as it may on a system in FIPS mode): libsodium then
    // does the job.
    bool ready() const { return ready_; }
    // A null input of length zero tells libgcrypt to work in place on the output buffer. The tag
    // exists only after all the text has been encrypted, and `tag` must have room for 16 bytes.
    bool encrypt_in_place(std::span<unsigned char> text, unsigned char* tag) {
        return ready_ && gcry_cipher_encrypt(h_, text.data(), text.size(), nullptr, 0) == 0 &&
               gcry_cipher_gettag(h_, tag, kTagBytes) == 0;
    }
    // The text is already decrypted when the tag is checked, so on false the buffer may hold
    // unauthenticated plaintext. The caller has to discard it.
    bool decrypt_in_place(std::span<unsigned char> text, const unsigned char* tag) {
        return ready_ && gcry_cipher_decrypt(h_, text.data(), text.size(), nullptr, 0) == 0 &&
               gcry_cipher_checktag(h_, tag, kTagBytes) == 0;
    }

  private:
    gcry_cipher_hd_t h_ = nullptr;
    bool ready_ = false;
};

// These tie the project's sizes to libsodium's, because the calls below pass bare pointers and
// rely on the lengths matching.
static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(hardening::kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Writes the lowest byte first whatever the machine's byte order, so 4 becomes 04 00 00 00 and the
// associated data is the same on every device.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The length prefix keeps neighbouring fields apart: without it "ab" then "c" would give the same
// bytes as "a" then "bc".
void put_text(std::vector<unsigned char>& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// An empty result is a success and means nothing is bound: that is the case for an absent version
// and for 2 and 3. Version 4 gets the full associated data, while 0, 1 and anything above 4 are
// errors.
Result<std::vector<unsigned char>, CryptoError> envelope_aad(std::string_view label,
                                                             const EncryptedFileFormat& envelope,
                                                             const KdfParams& params) {
    if (!envelope.format_version.has_value()) return std::vector<unsigned char>{};
    const std::uint32_t v = *envelope.format_version;
    if (v < 2 || v > 4) return fail(CryptoError::unsupported_format_version(v));
    if (v < 4) return std::vector<unsigned char>{};
    return build_envelope_aad(label, envelope.salt, params);
}

}  // namespace

hardening::SharedKey derive_subkey(KeySpan master, std::string_view purpose_label) {
    // HKDF-Expand (RFC 5869) for a single block: HMAC-SHA256(master, label || 0x01). The master
    // key is already uniformly random, so no extract step is needed.
    crypto_init();
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, master.data(), master.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(purpose_label.data()),
                                  purpose_label.size());
    const unsigned char counter = 0x01;
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    unsigned char out[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&st, out);
    // The hash state is derived from the master key, so it is wiped as soon as the output is out,
    // and the output itself once the locked key has been made.
    sodium_memzero(&st, sizeof st);
    auto key = hardening::locked_key_from_bytes(std::span<const unsigned char, hardening::kKeyBytes>(out, sizeof out));
    sodium_memzero(out, sizeof out);
    return key;
}

// The boundary at 4 must stay the same as in envelope_aad, since key and associated data change
// together. Versions above 4 are not refused here; they get the subkey too.
hardening::SharedKey vault_outer_key(KeySpan master, std::uint32_t format_version) {
    if (format_version < 4) return hardening::locked_key_from_bytes(master);
    return derive_subkey(master, label::kVaultOuter);
}

// Below 4 this yields the same key as vault_outer_key; from 4 on the different label makes the two
// keys independent.
hardening::SharedKey token_cache_key(KeySpan master, std::uint32_t format_version) {
    if (format_version < 4) return hardening::locked_key_from_bytes(master);
    return derive_subkey(master, label::kTokenCache);
}

namespace {

// libsodium's sealing into `out` (nonce, ciphertext, tag), its nonce already drawn.
Result<void, CryptoError> sodium_seal(std::span<const unsigned char> plaintext, KeySpan key,
                                      std::span<const unsigned char> aad, std::span<unsigned char> out) {
    StackKey k(key);
    unsigned long long clen = 0;
    // `out` must be exactly sealed_size() long, with the nonce in its first 24 bytes. For 100
    // bytes of plaintext it holds 140, and the 116 bytes of ciphertext and tag start at offset 24.
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &clen, plaintext.data(),
                                                              plaintext.size(), aad.empty() ? nullptr : aad.data(),
                                                              aad.size(), nullptr, out.data(), k.bytes);
    if (rc != 0 || clen != plaintext.size() + kTagBytes) return fail(CryptoError::encryption_failed());
    return {};
}

}  // namespace

Result<void, CryptoError> seal_in_place(std::span<unsigned char> text, KeySpan key, std::span<const unsigned char> aad,
                                        std::span<unsigned char, kNonceBytes> nonce,
                                        std::span<unsigned char, kTagBytes> tag) {
    crypto_init();
    // Must come before the cipher is built, because its constructor reads the nonce. A fresh one
    // is drawn for each call, as reusing a nonce under the same key would break the encryption.
    random::fill(nonce);
    BulkCipher cipher(key, nonce, aad);
    if (cipher.ready()) {
        // No fallback at this point: the text may already be partly overwritten, so encrypting it
        // again could seal garbage. After a failure the caller can no longer count on `text` being
        // plaintext.
        if (!cipher.encrypt_in_place(text, tag.data())) return fail(CryptoError::encryption_failed());
        return {};
    }
    // libsodium, too, may write each block where it read it.
    const StackKey k(key);
    unsigned long long tag_bytes = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text.data(), tag.data(), &tag_bytes, text.data(),
                                                                       text.size(), aad.empty() ? nullptr : aad.data(),
                                                                       aad.size(), nullptr, nonce.data(), k.bytes);
    if (rc != 0 || tag_bytes != kTagBytes) return fail(CryptoError::encryption_failed());
    return {};
}

Result<Blob, CryptoError> seal_blob(std::span<const unsigned char> plaintext, KeySpan key,
                                    std::span<const unsigned char> aad) {
    Blob blob(sealed_size(plaintext.size()));
    crypto_init();
    random::fill(std::span(blob.data(), kNonceBytes));
    if (auto sealed = sodium_seal(plaintext, key, aad, blob); !sealed.has_value()) return fail(sealed.error());
    return blob;
}

Result<SecretBytes, CryptoError> open_blob(std::span<const unsigned char> blob, KeySpan key,
                                           std::span<const unsigned char> aad) {
    // Anything under 40 bytes cannot hold nonce and tag, and the subtractions below would wrap
    // around. Exactly 40 bytes is valid and opens to an empty plaintext.
    if (blob.size() < kNonceBytes + kTagBytes) return fail(CryptoError::decryption_failed());
    crypto_init();
    StackKey k(key);
    const std::size_t clen = blob.size() - kNonceBytes;
    SecretBytes plain;
    // The cipher writes every byte, and clear() wipes them on failure.
    plain.resize_for_overwrite(clen - kTagBytes);
    unsigned long long mlen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr, blob.data() + kNonceBytes,
                                                              clen, aad.empty() ? nullptr : aad.data(), aad.size(),
                                                              blob.data(), k.bytes);
    // A wrong key, different associated data and a damaged blob all end here with the same error;
    // the cipher cannot tell them apart.
    if (rc != 0) {
        plain.clear();
        return fail(CryptoError::decryption_failed());
    }
    return plain;
}

Result<std::size_t, CryptoError> open_blob_in_place(std::span<const unsigned char, kNonceBytes> nonce,
                                                    std::span<unsigned char> sealed, KeySpan key,
                                                    std::span<const unsigned char> aad) {
    bool opened = false;
    // A span too short for a tag skips decryption and falls through to the wipe and the failure.
    if (sealed.size() >= kTagBytes) {
        const std::size_t mlen = sealed.size() - kTagBytes;
        BulkCipher cipher(key, nonce, aad);
        if (cipher.ready()) {
            opened = cipher.decrypt_in_place(sealed.first(mlen), sealed.data() + mlen);
        } else {
            // libsodium reads each block before it writes it back, so input and output may coincide.
            const StackKey k(key);
            opened = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                         sealed.data(), nullptr, sealed.data(), mlen, sealed.data() + mlen,
                         aad.empty() ? nullptr : aad.data(), aad.size(), nonce.data(), k.bytes) == 0;
        }
        // With 1016 bytes sealed, the plaintext fills the first 1000 and the tag still sits behind
        // it, so the caller must use only the returned length.
        if (opened) return mlen;
    }
    // Wipes the whole span, because decryption may have left plaintext there before the tag was
    // rejected.
    secure_wipe(sealed.data(), sealed.size());
    return fail(CryptoError::decryption_failed());
}

// The order and encoding of the fields are authenticated along with the payload, so any change
// here makes existing format 4 payloads fail to open.
std::vector<unsigned char> build_envelope_aad(std::string_view label, std::string_view salt_text,
                                              const KdfParams& params) {
    // Trimmed so that the same salt written with or without padding binds to the same bytes.
    const std::string_view salt = trim_salt_padding(salt_text);
    std::vector<unsigned char> out;
    // The 28 is seven four-byte numbers: three length prefixes, the format version and the three
    // cost parameters.
    out.reserve(28 + label.size() + salt.size() + params.algorithm.size());
    put_text(out, label);
    put_u32(out, 4);
    put_text(out, salt);
    put_text(out, params.algorithm);
    put_u32(out, params.m_cost);
    put_u32(out, params.t_cost);
    put_u32(out, params.p_cost);
    return out;
}

// Uses a label of its own, so a format 4 payload of one envelope kind does not open as the other
// even under the same key.
Result<std::vector<unsigned char>, CryptoError> vault_envelope_aad(const EncryptedFileFormat& envelope,
                                                                   const KdfParams& params) {
    return envelope_aad(label::kVaultEnvelopeAad, envelope, params);
}

Result<std::vector<unsigned char>, CryptoError> token_cache_aad(const EncryptedFileFormat& envelope,
                                                                const KdfParams& params) {
    return envelope_aad(label::kTokenCacheEnvelopeAad, envelope, params);
}

std::string encode_payload_b64(std::span<const unsigned char> bytes) { return base64::encode(bytes); }

std::string sha256_hex(std::span<const unsigned char> bytes) { return hex::lower(sha256({bytes})); }

// The parts are hashed back to back without separators, so {"ab", "c"} and {"a", "bc"} give the
// same digest. A caller that needs the boundaries to count must encode them itself.
std::array<unsigned char, 32> sha256(std::initializer_list<std::span<const unsigned char>> parts) {
    static_assert(crypto_hash_sha256_BYTES == 32);
    crypto_init();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (const auto& part : parts) crypto_hash_sha256_update(&st, part.data(), part.size());
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256_final(&st, digest.data());
    secure_wipe(&st, sizeof st);
    return digest;
}

Result<SecretBytes, CryptoError> open_with_attempt_limit(std::span<const unsigned char> blob, KeySpan key,
                                                         std::span<const unsigned char> aad,
                                                         const std::function<bool()>& right_key_proof,
                                                         std::span<const unsigned char> passphrase) {
    const std::uint32_t failed = storage::failed_decryptions();
    // Checked before decrypting, so once the limit is reached even the right key is refused.
    if (failed >= storage::kMaxFailedDecryptions) return fail(CryptoError::self_destruct_triggered(failed));
    // A blob too short to be genuine says nothing about the passphrase, so it fails without
    // counting as an attempt.
    if (blob.size() < storage::kMinSealedBlobBytes) return fail(CryptoError::decryption_failed());
    auto plain = open_blob(blob, key, aad);
    if (!plain.has_value()) {
        // The proof runs only after a failed decryption and may be absent. If it confirms the key,
        // the count is left alone; otherwise the failure is recorded, and the error from recording
        // it is what the caller gets.
        if (right_key_proof && right_key_proof()) return fail(CryptoError::decryption_failed());
        return fail(storage::record_failed_decryption(passphrase));
    }
    // Reached only after the tag has verified, so a success clears the earlier failures.
    storage::reset_failed_decryptions();
    return plain;
}

}  // namespace tarnwick::storage
