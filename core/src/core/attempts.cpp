#include "core/attempts.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "byte_text.h"
#include "core/audit_log.h"
#include "drive/paths.h"
#include "drive/wipe.h"
#include "fsutil.h"
#include "random.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/seal.h"

namespace tarnwick::core {

namespace {
std::atomic<std::uint32_t> g_failed_decryptions{0};

// The passphrases that failed in this run, each as HMAC-SHA256 under a key drawn at the first
// failure: a hash without the run's key cannot be tested against guesses, and neither the key
// nor the hashes ever leave their locked pages. At most one hash per counted failure is kept.
struct FailedGuesses {
    std::mutex mutex;
    hardening::SharedKey key;
    std::vector<hardening::SharedKey> hashes;
};

FailedGuesses& failed_guesses() {
    static FailedGuesses* guesses = new FailedGuesses;  // never destroyed: a late failure may still ask
    return *guesses;
}

hardening::SharedKey guess_hash(const hardening::LockedKey& key, std::span<const unsigned char> passphrase) {
    return storage::derive_subkey(key.bytes(), byte_text::as_text(passphrase));
}

}  // namespace

std::uint32_t failed_decryptions() { return g_failed_decryptions.load(); }

void reset_failed_decryptions() {
    FailedGuesses& guesses = failed_guesses();
    std::lock_guard lock(guesses.mutex);
    g_failed_decryptions.exchange(0);
    guesses.hashes.clear();  // each page is wiped as it is released
    guesses.key.reset();
}

CryptoError record_failed_decryption(std::span<const unsigned char> passphrase) {
    std::uint32_t c = 0;
    {
        FailedGuesses& guesses = failed_guesses();
        // Held from the look-up to the count, so that two threads failing with the same new
        // passphrase count it once. Released before the audit lines and a wipe, which resets.
        std::lock_guard lock(guesses.mutex);
        c = g_failed_decryptions.load();
        hardening::SharedKey hash;
        if (!passphrase.empty() && c < kMaxFailedDecryptions) {
            if (!guesses.key) {
                hardening::KeyBytes fresh{};
                random::fill(fresh);
                guesses.key = hardening::locked_key_from_bytes(fresh);
                secure_wipe(fresh.data(), fresh.size());
            }
            hash = guess_hash(*guesses.key, passphrase);
            for (const hardening::SharedKey& seen : guesses.hashes) {
                if (hardening::keys_equal(*seen, *hash)) return CryptoError::master_decryption_failed(c);
            }
        }
        // Compare-and-exchange so that two concurrent failures count as two, and a counter already
        // at the limit is never pushed past it.
        while (c < kMaxFailedDecryptions && !g_failed_decryptions.compare_exchange_weak(c, c + 1)) {
        }
        if (hash && c < kMaxFailedDecryptions) guesses.hashes.push_back(std::move(hash));
    }
    // Refusals after the limit are not logged: the line that reached it says all there is.
    if (c >= kMaxFailedDecryptions) return CryptoError::self_destruct_triggered(c);
    const std::uint32_t n = c + 1;
    append_audit_log(kAuditWarn, "Master decryption failed. Attempt " + std::to_string(n) + "/5", true);
    if (n < kMaxFailedDecryptions) return CryptoError::master_decryption_failed(n);

    // Only the thread whose exchange took the counter to the limit gets here.
    if (drive::is_portable_mode()) {
        // A portable drive may be the user's only copy and is easily taken along; locking it out
        // until restart stops guessing without destroying it. The counter stays at the limit.
        append_audit_log(kAuditSecurity,
                         "LOCKOUT TRIGGERED - 5/5 failed decryption attempts in Portable Mode; USB vault preserved",
                         true);
    } else {
        append_audit_log(kAuditSecurity, "SELF-DESTRUCT TRIGGERED - 5/5 failed decryption attempts reached", true);
        // A failed wipe leaves the counter at the limit, so the vault still accepts no guess.
        (void)drive::wipe_local_data();
    }
    return CryptoError::self_destruct_triggered(n);
}

Result<MasterDecryption, CryptoError> decrypt_with_attempt_limit(
    std::span<const unsigned char> blob, std::span<const unsigned char, hardening::kKeyBytes> key1,
    std::optional<std::span<const unsigned char, hardening::kKeyBytes>> key2, const RightKeyProof& right_key_proof,
    std::span<const unsigned char> passphrase) {
    const std::uint32_t failed = failed_decryptions();
    if (failed >= kMaxFailedDecryptions) return fail(CryptoError::self_destruct_triggered(failed));
    if (blob.size() < kMinSealedBlobBytes) return fail(CryptoError::decryption_failed());

    auto first = storage::open_blob(blob, key1);
    if (first.has_value()) {
        reset_failed_decryptions();
        return MasterDecryption{std::move(first).value(), false};
    }
    if (key2.has_value()) {
        auto second = storage::open_blob(blob, *key2);
        if (second.has_value()) {
            reset_failed_decryptions();
            return MasterDecryption{std::move(second).value(), true};
        }
    }
    if (right_key_proof && right_key_proof()) return fail(CryptoError::decryption_failed());
    return fail(record_failed_decryption(passphrase));
}

Result<bool, CryptoError> verify_passphrase(std::string_view passphrase) {
    const auto path = drive::local_vault_path();
    if (!fsutil::exists(path)) return false;

    auto bytes = storage::read_vault_file(path);
    if (!bytes.has_value()) return fail(CryptoError::decryption_failed());
    auto parsed = storage::parse_envelope(bytes->span());
    if (!parsed.has_value()) return fail(CryptoError::decryption_failed());
    const storage::EncryptedFileFormat& envelope = *parsed;
    const std::uint32_t format = TRY(envelope.effective_format_version());
    const storage::KdfParams kdf = TRY(envelope.effective_kdf());
    const auto salt = storage::parse_salt_text(envelope.salt);
    if (!salt.has_value()) return fail(CryptoError::decryption_failed());
    const auto payload = storage::decode_payload_b64(envelope.payload_b64);
    if (!payload.has_value()) return fail(CryptoError::decryption_failed());

    if (format < 4) {
        const auto typed = byte_text::as_bytes(passphrase);
        const hardening::SharedKey key = TRY(storage::derive_master_key(typed, *salt, kdf));
        if (storage::open_blob(*payload, key->bytes()).has_value()) return true;
        const SecretString nfc = storage::normalize_passphrase(passphrase);
        if (nfc.view() == passphrase) return false;
        const hardening::SharedKey nfc_key = TRY(storage::derive_master_key(nfc.bytes(), *salt, kdf));
        return storage::open_blob(*payload, nfc_key->bytes()).has_value();
    }
    const hardening::SharedKey key = TRY(storage::derive_master_key_normalized(passphrase, *salt, kdf));
    const hardening::SharedKey outer = storage::vault_outer_key(key->bytes(), format);
    const std::vector<unsigned char> aad = TRY(storage::vault_envelope_aad(envelope, kdf));
    return storage::open_blob(*payload, outer->bytes(), aad).has_value();
}

}  // namespace tarnwick::core
