// Creating a new vault under a new Master Passphrase, and the rule every new passphrase must meet
// (length, encoding, strength), which a passphrase change applies too. The screens may hint and
// show strength as they like; the binding refusal is made here. Nothing here unlocks a vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::storage {

// What the policy makes of a passphrase as it is being typed, so that a screen shows the same
// length, score and verdict the binding check will give, without a second copy of the rule.
struct PassphraseAssessment {
    std::size_t chars = 0;  // as the policy counts them
    std::uint8_t score = 0;
    bool long_enough = false;
    bool strong_enough = false;
    std::optional<StorageError> refusal;  // what check_passphrase_policy would refuse with; none when it accepts
    bool accepted() const { return !refusal.has_value(); }
};
PassphraseAssessment assess_passphrase(std::span<const unsigned char> passphrase);

// Refusals in this order, the first that fails deciding: fewer than 10 characters (Unicode scalar
// values when the bytes are UTF-8, else bytes) is PassphraseTooShort(10); bytes that are not UTF-8
// are Format "Invalid UTF-8 passphrase"; a strength score below 3 is PassphraseTooWeak(score, 3).
Result<void, StorageError> check_passphrase_policy(std::span<const unsigned char> passphrase);

struct CreatedVault {
    vault::Vault vault;
    std::string salt;  // 16 random bytes as unpadded base64, 22 characters
    hardening::SharedKey master_key;
};

// The policy, then create_vault_with_passphrase. The result becomes the unlocked session.
Result<CreatedVault, StorageError> create_vault(std::span<const unsigned char> passphrase);

// A new empty vault sealed with the recommended parameters (which become the session parameters)
// and saved as local_vault.enc. Applies the length and encoding rules but not the strength rule.
Result<CreatedVault, StorageError> create_vault_with_passphrase(std::span<const unsigned char> passphrase);

}  // namespace tarnwick::storage
