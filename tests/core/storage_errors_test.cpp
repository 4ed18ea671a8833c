/*
 * Checks the exact texts a storage error can show: fmt() gives the full message with its details,
 * while summary() gives a short label without them. Errors are made by wrapping failures of the
 * crypto, file and Drive layers or through named constructors, then compared with literal strings.
 * A second check follows the route by which a failure in the vault tree becomes a format error.
 */
#include <gtest/gtest.h>

#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::storage {
namespace {

// The label is coarser than the full text. For example, passphrase_too_weak(2) puts "strength 2/4"
// into the message but shares the label "passphrase policy error" with the too-short case, and the
// refusals for a read-only location or an unchanged passphrase are both labelled as format errors.
TEST(StorageErrors, DisplayTextsAndSummaries) {
    struct Case {
        StorageError error;
        std::string text;
        std::string summary;
    };
    const Case cases[] = {
        {StorageError::from(CryptoError::master_decryption_failed(3)), "Cryptographic error: MasterDecryptionFailed(3)",
         "decryption failed (wrong key or corrupted ciphertext)"},
        {StorageError::from(CryptoError::unsupported_format_version(7)),
         "This vault uses a newer Tarnwick format (v7). Please update Tarnwick before opening it.",
         "unsupported vault format version"},
        {StorageError::from(fsutil::IoError{fsutil::IoErrorKind::PermissionDenied, 13, "Permission denied"}),
         "I/O error: Permission denied (os error 13)", "I/O error"},
        {StorageError::format("Vault payload is too short"), "Format error: Vault payload is too short",
         "format/parse error"},
        {StorageError::format(""), "Format error: ", "format/parse error"},
        {StorageError::from(DriveError::network_error("timeout")), "Drive error: NetworkError(\"timeout\")",
         "drive error"},
        {StorageError::passphrase_too_short(), "Passphrase too short: minimum 10 characters required",
         "passphrase policy error"},
        {StorageError::passphrase_too_weak(2),
         "Passphrase is too easy to guess (strength 2/4, at least 3/4 required). Try a longer phrase made of several "
         "unrelated words that you compose yourself.",
         "passphrase policy error"},
        {StorageError::wrong_passphrase(), "The passphrase is incorrect", "wrong passphrase"},
        {StorageError::different_vault(), "The remote vault is a different vault from the one on this device",
         "different vault"},
        {StorageError::session_superseded(), "The vault session was locked or superseded before commit",
         "session superseded"},
        {StorageError::same_passphrase(), "Format error: The new passphrase must differ from the current passphrase",
         "format/parse error"},
        {StorageError::pending_sync_decision(),
         "Format error: Resolve the pending sync decision before changing the passphrase", "format/parse error"},
        {StorageError::read_only_location(), "Format error: The vault location is read-only", "format/parse error"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure report, because a failed EXPECT lets the loop go on to the
        // next row.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.fmt(), c.text);
        EXPECT_EQ(c.error.summary(), c.summary);
    }
}

TEST(StorageErrors, TreeFailuresBecomeFormatErrorsWithTheirText) {
    // The expected text is built from user_text() instead of a literal, so tree errors may be
    // reworded without breaking this test. What it fixes is the kind and the prefix.
    const auto e = vault_error_to_format(vault::VaultError::cannot_delete_root());
    EXPECT_EQ(e.kind(), StorageError::Kind::Format);
    EXPECT_EQ(e.fmt(), "Format error: " + vault::user_text(vault::VaultError::cannot_delete_root()));
}

}  // namespace
}  // namespace tarnwick::storage
