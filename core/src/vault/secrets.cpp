// The vault's cryptographic side: the entry key, wrapping and unwrapping of entry passwords,
// duplicate fingerprints and the legacy identity hash. The only part of the vault module that
// talks to libsodium.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "byte_text.h"
#include "hex.h"
#include "storage/seal.h"
#include "utf8.h"
#include "vault.h"

namespace tarnwick::vault {

namespace {

// Marks the message of an entry whose password does not open, so that it can never collide with
// the message of a decryptable one (whose first eight bytes are a length).
constexpr unsigned char kUndecryptableMarker[14] = {'u', 'n', 'd', 'e', 'c', 'r', 'y', 'p', 't', 'a', 'b', 'l', 'e', 0};

// The hex form of a MAC, whose bytes are wiped.
std::string hex_of(Fingerprinter::Digest& mac) {
    std::string out;
    out.reserve(2 * mac.size());
    hex::append_lower(mac, out);
    sodium_memzero(mac.data(), mac.size());
    return out;
}

class Hmac {
  public:
    explicit Hmac(const hardening::LockedKey& key) {
        crypto_auth_hmacsha256_init(&st_, key.bytes().data(), key.bytes().size());
    }
    // Goes on from a state keyed earlier, which is left as it was.
    explicit Hmac(const crypto_auth_hmacsha256_state& keyed) : st_(keyed) {}
    ~Hmac() { sodium_memzero(&st_, sizeof st_); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(std::span<const unsigned char> b) { crypto_auth_hmacsha256_update(&st_, b.data(), b.size()); }
    void update(std::string_view s) { update(byte_text::as_bytes(s)); }
    void update_length_prefixed(std::span<const unsigned char> b) {
        update_u64(b.size());
        update(b);
    }
    void update_length_prefixed(std::string_view s) {
        update_u64(s.size());
        update(s);
    }
    Fingerprinter::Digest digest() {
        Fingerprinter::Digest mac;
        static_assert(sizeof mac == crypto_auth_hmacsha256_BYTES);
        crypto_auth_hmacsha256_final(&st_, mac.data());
        return mac;
    }
    std::string hex() {
        Fingerprinter::Digest mac = digest();
        return hex_of(mac);
    }

  private:
    void update_u64(std::uint64_t n) {
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
        update(le);
    }

    crypto_auth_hmacsha256_state st_;
};

}  // namespace

hardening::SharedKey Vault::entry_key(const hardening::LockedKey& master_key) const {
    if (version < 4) return hardening::locked_key_from_bytes(master_key.bytes());
    return storage::derive_subkey(master_key.bytes(), storage::label::kEntryPassword);
}

void PasswordEntry::set_password(std::span<const unsigned char> password, const hardening::LockedKey& entry_key) {
    auto blob = storage::seal_blob(password, entry_key.bytes());
    if (!blob.has_value()) {
        // Only a broken random source or cipher gets here. Going on would leave an entry whose
        // stored password is empty or stale while the user believes it saved the new one.
        std::fputs("Tarnwick: sealing an entry password failed; stopping so that no entry keeps a wrong password\n",
                   stderr);
        std::abort();
    }
    encrypted_password_b64 = storage::encode_payload_b64(*blob);
}

std::optional<SecretString> PasswordEntry::decrypt_password(const hardening::LockedKey& entry_key) const {
    const std::string& text = encrypted_password_b64;
    // Only the canonical spelling decodes, so one sealed password has one stored text.
    const std::optional<storage::Blob> blob = base64::decode(text);
    if (!blob.has_value()) return std::nullopt;
    auto plain = storage::open_blob(*blob, entry_key.bytes());
    if (!plain.has_value()) return std::nullopt;
    if (!utf8::is_valid(plain->view())) return std::nullopt;  // the buffer wipes itself on release
    return SecretString(reinterpret_cast<const char*>(plain->data()), plain->size());
}

SecretString PasswordEntry::decrypt_password_or_empty(const hardening::LockedKey& entry_key) const {
    std::optional<SecretString> p = decrypt_password(entry_key);
    return p ? std::move(*p) : SecretString();
}

std::string PasswordEntry::fingerprint(const hardening::LockedKey& master_key,
                                       const hardening::LockedKey& entry_key) const {
    return Fingerprinter(master_key).of(*this, entry_key);
}

std::string entry_fingerprint(const hardening::LockedKey& master_key, std::string_view title, std::string_view username,
                              std::span<const unsigned char> password) {
    return Fingerprinter(master_key)(title, username, password);
}

// Keying hashes both pads of the key, as much work as the rest of a short entry's fingerprint, so
// an import of thousands of rows keys once and copies the keyed state for each. The state stands
// for the key, so it is kept as the key is: locked, behind guard pages, wiped when freed.
struct Fingerprinter::Keyed {
    crypto_auth_hmacsha256_state st;
};

namespace {

std::shared_ptr<const Fingerprinter::Keyed> keyed_state(const hardening::LockedKey& key) {
    crypto_init();
    void* memory = sodium_malloc(sizeof(Fingerprinter::Keyed));
    if (memory == nullptr) return nullptr;
    auto* keyed = new (memory) Fingerprinter::Keyed;
    crypto_auth_hmacsha256_init(&keyed->st, key.bytes().data(), key.bytes().size());
    // The state is trivially destructible: sodium_free wipes it and releases its pages.
    return std::shared_ptr<const Fingerprinter::Keyed>(
        keyed, [](const Fingerprinter::Keyed* k) { sodium_free(const_cast<Fingerprinter::Keyed*>(k)); });
}

Hmac start(const hardening::LockedKey& key, const Fingerprinter::Keyed* keyed) {
    return keyed != nullptr ? Hmac(keyed->st) : Hmac(key);
}

}  // namespace

Fingerprinter::Fingerprinter(const hardening::LockedKey& master_key)
    : key_(storage::derive_subkey(master_key.bytes(), storage::label::kFingerprint)), keyed_(keyed_state(*key_)) {}

std::string Fingerprinter::operator()(std::string_view title, std::string_view username,
                                      std::span<const unsigned char> password) const {
    Digest mac = digest(title, username, password);
    return hex_of(mac);
}

Fingerprinter::Digest Fingerprinter::digest(std::string_view title, std::string_view username,
                                            std::span<const unsigned char> password) const {
    Hmac mac = start(*key_, keyed_.get());
    mac.update_length_prefixed(title);
    mac.update_length_prefixed(username);
    mac.update_length_prefixed(password);
    return mac.digest();
}

std::string Fingerprinter::of(const PasswordEntry& entry, const hardening::LockedKey& entry_key) const {
    if (std::optional<SecretString> password = entry.decrypt_password(entry_key))
        return (*this)(entry.title.view(), entry.username.view(), password->bytes());
    Hmac mac = start(*key_, keyed_.get());
    mac.update(kUndecryptableMarker);
    mac.update_length_prefixed(entry.title.view());
    mac.update_length_prefixed(entry.username.view());
    mac.update_length_prefixed(std::string_view(entry.encrypted_password_b64));
    return mac.hex();
}

WipedText Vault::effective_vault_id() const {
    if (!vault_id.empty()) return vault_id;
    crypto_init();
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kLegacyIdentityPrefix.data()),
                              kLegacyIdentityPrefix.size());
    crypto_hash_sha256_update(&st, salt.bytes().data(), salt.bytes().size());
    const unsigned char colon = ':';
    crypto_hash_sha256_update(&st, &colon, 1);
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(created_at >> (8 * i));
    crypto_hash_sha256_update(&st, le, sizeof le);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    SecretString hex(2 * sizeof digest);
    hex::append_lower(digest, hex);
    sodium_memzero(digest, sizeof digest);
    sodium_memzero(&st, sizeof st);
    return WipedText(std::move(hex));
}

}  // namespace tarnwick::vault
