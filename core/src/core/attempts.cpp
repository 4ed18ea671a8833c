#include "core/attempts.h"

#include <atomic>

#include "storage/seal.h"

namespace tarnwick::core {

namespace {
std::atomic<std::uint32_t> g_failed_decryptions{0};
}  // namespace

std::uint32_t failed_decryptions() { return g_failed_decryptions.load(); }

void reset_failed_decryptions() { g_failed_decryptions.exchange(0); }

CryptoError record_failed_decryption() {
    std::uint32_t c = g_failed_decryptions.load();
    // Compare-and-exchange so that two concurrent failures count as two, and a counter already
    // at the limit is never pushed past it.
    while (c < kMaxFailedDecryptions && !g_failed_decryptions.compare_exchange_weak(c, c + 1)) {
    }
    if (c >= kMaxFailedDecryptions) return CryptoError::self_destruct_triggered(c);
    const std::uint32_t n = c + 1;
    if (n < kMaxFailedDecryptions) return CryptoError::master_decryption_failed(n);
    return CryptoError::self_destruct_triggered(n);
}

Result<MasterDecryption, CryptoError> decrypt_with_attempt_limit(
    std::span<const unsigned char> blob, std::span<const unsigned char, hardening::kKeyBytes> key1,
    std::optional<std::span<const unsigned char, hardening::kKeyBytes>> key2) {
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
    return fail(record_failed_decryption());
}

}  // namespace tarnwick::core
