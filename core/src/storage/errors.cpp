/*
 * Turns lower-level errors into StorageError values and words them for two uses: fmt builds the
 * full text for the user, summary gives a short category without details. Both switch on the kind,
 * and fmt then reads the payload alternative that the factories in the header pair with that kind.
 * A new kind therefore needs a factory storing the payload that fmt expects and a case in both
 * switches; without a case its text comes out empty.
 */
#include "storage/errors.h"

#include "vault.h"

namespace tarnwick::storage {

namespace {
// Shared by Format and the three passphrase-change refusals, so an edit here changes all four
// texts together.
constexpr std::string_view kFormatPrefix = "Format error: ";
}  // namespace

StorageError StorageError::from(fsutil::IoError e) {
    // Only a size refusal without a system error code becomes a Format error; FileTooLarge with a
    // non-zero errnum stays an Io error and keeps its details.
    if (e.kind == fsutil::IoErrorKind::FileTooLarge && e.errnum == 0) return format("Vault file is too large");
    return StorageError(Kind::Io, std::move(e));
}

StorageError StorageError::from(const CryptoError& e) {
    if (e.kind == CryptoError::Kind::UnsupportedFormatVersion) return unsupported_format(e.value);
    return StorageError(Kind::Crypto, e);
}

// std::get throws std::bad_variant_access when the payload is not of the type asked for, so each
// case must name exactly the type that the factory for its kind stores.
std::string StorageError::fmt() const {
    switch (kind_) {
        case Kind::Crypto:
            return "Cryptographic error: " + debug_string(std::get<CryptoError>(payload_));
        case Kind::Io:
            return "I/O error: " + fsutil::to_string(std::get<fsutil::IoError>(payload_));
        case Kind::Format:
            return std::string(kFormatPrefix) + std::get<std::string>(payload_);
        case Kind::Drive:
            return "Drive error: " + std::get<drive::DriveError>(payload_).fmt();
        case Kind::PassphraseTooShort:
            return "Passphrase too short: minimum " + std::to_string(std::get<std::size_t>(payload_)) +
                   " characters required";
        case Kind::PassphraseTooWeak: {
            const Weakness w = std::get<Weakness>(payload_);
            // The scores are 8-bit integers, which std::to_string takes as int, so they print as
            // digits: score 2 with 3 required reads "strength 2/4, at least 3/4 required".
            return "Passphrase is too easy to guess (strength " + std::to_string(w.score) + "/4, at least " +
                   std::to_string(w.required) +
                   "/4 required). Try a longer phrase made of several unrelated words that you compose yourself.";
        }
        case Kind::WrongPassphrase:
            return "The passphrase is incorrect";
        case Kind::DifferentVault:
            return "The remote vault is a different vault from the one on this device";
        case Kind::SessionSuperseded:
            return "The vault session was locked or superseded before commit";
        case Kind::UnsupportedFormat:
            return "This vault uses a newer Tarnwick format (v" + std::to_string(std::get<std::uint32_t>(payload_)) +
                   "). Please update Tarnwick before opening it.";
        case Kind::SamePassphrase:
            return std::string(kFormatPrefix) + "The new passphrase must differ from the current passphrase";
        case Kind::PendingSyncDecision:
            return std::string(kFormatPrefix) + "Resolve the pending sync decision before changing the passphrase";
        case Kind::ReadOnlyLocation:
            return std::string(kFormatPrefix) + "The vault location is read-only";
        case Kind::VaultTooLarge:
            return "Vault would exceed the maximum size (" + std::to_string(kMaxVaultMiB) + " MiB)";
    }
    return {};
}

std::string_view StorageError::summary() const {
    switch (kind_) {
        case Kind::Crypto:
            return "decryption failed (wrong key or corrupted ciphertext)";
        case Kind::Io:
            return "I/O error";
        case Kind::Format:
        case Kind::SamePassphrase:
        case Kind::PendingSyncDecision:
        case Kind::ReadOnlyLocation:
            return "format/parse error";
        case Kind::Drive:
            return "drive error";
        case Kind::PassphraseTooShort:
        case Kind::PassphraseTooWeak:
            return "passphrase policy error";
        case Kind::WrongPassphrase:
            return "wrong passphrase";
        case Kind::DifferentVault:
            return "different vault";
        case Kind::SessionSuperseded:
            return "session superseded";
        case Kind::UnsupportedFormat:
            return "unsupported vault format version";
        case Kind::VaultTooLarge: {
            // The function returns a view, so the built text has to outlive the call; a plain
            // local string would leave the caller with a dangling view.
            static const std::string text =
                "vault would exceed the maximum size (" + std::to_string(kMaxVaultMiB) + " MiB)";
            return text;
        }
    }
    return {};
}

StorageError vault_error_to_format(const vault::VaultError& e) { return StorageError::format(vault::user_text(e)); }

}  // namespace tarnwick::storage
