/*
 * Turns a CryptoError into text by a switch over its kind, adding value in parentheses for the
 * three kinds that carry one.
 */
#include "crypto_error.h"

namespace tarnwick {

std::string debug_string(const CryptoError& e) {
    auto with_number = [&](const char* name) { return std::string(name) + "(" + std::to_string(e.value) + ")"; };
    switch (e.kind) {
        case CryptoError::Kind::SelfDestructTriggered:
            return with_number("SelfDestructTriggered");
        case CryptoError::Kind::KeyDerivationFailed:
            return "KeyDerivationFailed";
        case CryptoError::Kind::EncryptionFailed:
            return "EncryptionFailed";
        case CryptoError::Kind::DecryptionFailed:
            return "DecryptionFailed";
        case CryptoError::Kind::MasterDecryptionFailed:
            return with_number("MasterDecryptionFailed");
        case CryptoError::Kind::UnsupportedFormatVersion:
            return with_number("UnsupportedFormatVersion");
    }
    // Reached only by a kind outside the enumerators, so 9 gives "CryptoError(9)"; without a
    // default case, compilers can warn when a new kind is left out above.
    return "CryptoError(" + std::to_string(static_cast<int>(e.kind)) + ")";
}

}  // namespace tarnwick
