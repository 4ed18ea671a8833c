#include "storage/envelope.h"

namespace tarnwick::storage {

Result<KdfParams, CryptoError> EncryptedFileFormat::effective_kdf() const {
    if (!kdf.has_value()) return KdfParams::legacy();
    // Checked before any work is spent: a hostile file must not make us reserve 4 GiB.
    if (!kdf->within_bounds()) return fail(CryptoError::key_derivation_failed());
    return *kdf;
}

Result<std::uint32_t, CryptoError> EncryptedFileFormat::effective_format_version() const {
    if (!format_version.has_value()) return kdf.has_value() ? 3u : 2u;
    const std::uint32_t v = *format_version;
    if (v < 2 || v > 4) return fail(CryptoError::unsupported_format_version(v));
    return v;
}

}  // namespace tarnwick::storage
