// StorageError: the one error type of the storage procedures and of the merge, import and sync
// code that works on the vault files. It wraps a lower-level error or names a fixed refusal, and
// knows the text the user reads and the short category that diagnostics may show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "crypto_error.h"
#include "drive/records.h"
#include "fsutil.h"

namespace tarnwick::vault {
struct VaultError;
}

namespace tarnwick::storage {

inline constexpr std::size_t kMinPassphraseChars = 10;
// The largest vault file any reader accepts, in MiB, as the size refusal names it.
inline constexpr std::size_t kMaxVaultMiB = 64;
inline constexpr std::uint8_t kRequiredPassphraseScore = 3;

class StorageError {
  public:
    enum class Kind : std::uint8_t {
        Crypto,
        Io,
        Format,
        Drive,
        PassphraseTooShort,
        PassphraseTooWeak,
        WrongPassphrase,
        DifferentVault,
        SessionSuperseded,
        UnsupportedFormat,
        // Refusals of a passphrase change that a screen answers each in its own words; they read
        // as Format errors in every text, so logs and diagnostics did not change with them.
        SamePassphrase,
        PendingSyncDecision,
        ReadOnlyLocation,
        // A save refused because the envelope would pass the size every reader (and every other
        // device) accepts: kept apart so that a screen does not retry a save that cannot succeed
        // until the vault shrinks, and says so.
        VaultTooLarge,
    };

    struct Weakness {
        std::uint8_t score;
        std::uint8_t required;
        friend bool operator==(const Weakness&, const Weakness&) = default;
    };

    // UnsupportedFormatVersion(v) becomes UnsupportedFormat(v); every other cryptographic error is
    // wrapped as Crypto.
    static StorageError from(const CryptoError& e);
    // Io, except the size cap of read_vault_file: the same Format "Vault file is too large" that
    // validation gives for the bytes, so a file refused before reading reads like one refused
    // after.
    static StorageError from(fsutil::IoError e);
    static StorageError from(drive::DriveError e) { return StorageError(Kind::Drive, std::move(e)); }
    static StorageError format(std::string message) { return StorageError(Kind::Format, std::move(message)); }
    static StorageError passphrase_too_short(std::size_t min_chars = kMinPassphraseChars) {
        return StorageError(Kind::PassphraseTooShort, min_chars);
    }
    static StorageError passphrase_too_weak(std::uint8_t score, std::uint8_t required = kRequiredPassphraseScore) {
        return StorageError(Kind::PassphraseTooWeak, Weakness{score, required});
    }
    static StorageError wrong_passphrase() { return StorageError(Kind::WrongPassphrase, std::monostate{}); }
    static StorageError different_vault() { return StorageError(Kind::DifferentVault, std::monostate{}); }
    static StorageError session_superseded() { return StorageError(Kind::SessionSuperseded, std::monostate{}); }
    static StorageError unsupported_format(std::uint32_t version) {
        return StorageError(Kind::UnsupportedFormat, version);
    }
    static StorageError same_passphrase() { return StorageError(Kind::SamePassphrase, std::monostate{}); }
    static StorageError pending_sync_decision() { return StorageError(Kind::PendingSyncDecision, std::monostate{}); }
    static StorageError read_only_location() { return StorageError(Kind::ReadOnlyLocation, std::monostate{}); }
    static StorageError vault_too_large() { return StorageError(Kind::VaultTooLarge, std::monostate{}); }

    Kind kind() const { return kind_; }
    // The wrapped values; each is only meaningful for its kind.
    const CryptoError* crypto() const { return std::get_if<CryptoError>(&payload_); }
    const fsutil::IoError* io() const { return std::get_if<fsutil::IoError>(&payload_); }
    const drive::DriveError* drive() const { return std::get_if<drive::DriveError>(&payload_); }
    const std::string* message() const { return std::get_if<std::string>(&payload_); }
    const std::uint32_t* unsupported_version() const { return std::get_if<std::uint32_t>(&payload_); }

    // The text the user reads.
    std::string fmt() const;
    // The category for diagnostics; never includes the payload.
    std::string_view summary() const;

    friend bool operator==(const StorageError&, const StorageError&) = default;

  private:
    using Payload = std::variant<std::monostate, CryptoError, fsutil::IoError, std::string, drive::DriveError,
                                 std::size_t, Weakness, std::uint32_t>;
    StorageError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// A tree-operation failure met while storing, as a Format error with its text.
StorageError vault_error_to_format(const vault::VaultError& e);

}  // namespace tarnwick::storage
