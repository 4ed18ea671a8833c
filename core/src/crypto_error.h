// CryptoError: the failures of key derivation, sealing and master decryption.
// The debug form (variant name, and the attempt count or version in parentheses for the
// variants that carry one) is part of what users read inside storage error messages.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

struct CryptoError {
    enum class Kind : std::uint8_t {
        SelfDestructTriggered,
        KeyDerivationFailed,
        EncryptionFailed,
        DecryptionFailed,
        MasterDecryptionFailed,
        UnsupportedFormatVersion,
    };
    Kind kind;
    // Attempt count for SelfDestructTriggered and MasterDecryptionFailed, the version for
    // UnsupportedFormatVersion; zero otherwise.
    std::uint32_t value = 0;

    static CryptoError self_destruct_triggered(std::uint32_t attempts) {
        return {Kind::SelfDestructTriggered, attempts};
    }
    static CryptoError key_derivation_failed() { return {Kind::KeyDerivationFailed, 0}; }
    static CryptoError encryption_failed() { return {Kind::EncryptionFailed, 0}; }
    static CryptoError decryption_failed() { return {Kind::DecryptionFailed, 0}; }
    static CryptoError master_decryption_failed(std::uint32_t attempts) {
        return {Kind::MasterDecryptionFailed, attempts};
    }
    static CryptoError unsupported_format_version(std::uint32_t v) { return {Kind::UnsupportedFormatVersion, v}; }

    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// "MasterDecryptionFailed(3)", "DecryptionFailed", ...
std::string debug_string(const CryptoError& e);

}  // namespace tarnwick
