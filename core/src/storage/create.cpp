/*
 * Judges new passphrases and creates an empty vault under one. assess_passphrase computes count,
 * score and first refusal; check_passphrase_policy turns that into an error, and create_vault runs
 * it before create_vault_with_passphrase. The latter generates a salt, derives the key, builds the
 * vault and saves it, returning the three together only once the save has succeeded.
 */
#include "storage/create.h"

#include <cassert>
#include <string_view>
#include <utility>

#include "byte_text.h"
#include "entropy.h"
#include "json.h"
#include "storage/kdf.h"
#include "storage/save.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 passphrase";

struct CharCount {
    std::size_t chars = 0;
    bool utf8 = true;
};

// Characters as the user typed them: scalar values for UTF-8, else bytes, so that a passphrase of
// accented letters is not refused for being "long" in bytes but short to the eye.
CharCount count_chars(std::string_view text) {
    CharCount c;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8::sequence_length(text, i);
        // One malformed sequence discards the count so far and uses the byte length. Nine letters
        // and a stray 0xFF byte give 10, which is long enough and is then refused for its
        // encoding.
        if (len == 0) return {text.size(), false};
        i += len;
        ++c.chars;
    }
    return c;
}

}  // namespace

PassphraseAssessment assess_passphrase(std::span<const unsigned char> passphrase) {
    const std::string_view text = byte_text::as_text(passphrase);
    const CharCount count = count_chars(text);
    PassphraseAssessment a;
    a.chars = count.chars;
    a.score = entropy::passphrase_strength(text);
    // Ten accented letters of two bytes each count as 10 and pass; five of them fill 10 bytes but
    // count as 5 and are refused.
    a.long_enough = count.chars >= kMinPassphraseChars;
    a.strong_enough = a.score >= kRequiredPassphraseScore;
    // Length, score and both flags are filled in before this, so a refused passphrase still
    // carries everything a screen shows.
    if (!a.long_enough) {
        a.refusal = StorageError::passphrase_too_short();
    } else if (!count.utf8) {
        a.refusal = StorageError::format(std::string(kInvalidUtf8));
    } else if (!a.strong_enough) {
        a.refusal = StorageError::passphrase_too_weak(a.score);
    }
    return a;
}

Result<void, StorageError> check_passphrase_policy(std::span<const unsigned char> passphrase) {
    PassphraseAssessment a = assess_passphrase(passphrase);
    if (!a.accepted()) return fail(std::move(*a.refusal));
    return {};
}

Result<CreatedVault, StorageError> create_vault(std::span<const unsigned char> passphrase) {
    if (auto policy = check_passphrase_policy(passphrase); !policy.has_value()) return fail(std::move(policy.error()));
    return create_vault_with_passphrase(passphrase);
}

Result<CreatedVault, StorageError> create_vault_with_passphrase(std::span<const unsigned char> passphrase) {
    const std::string_view text = byte_text::as_text(passphrase);
    const CharCount count = count_chars(text);
    // Repeated here because this function can be called without the policy; the length is tested
    // before the encoding, as in assess_passphrase, so both give the same refusal.
    if (count.chars < kMinPassphraseChars) return fail(StorageError::passphrase_too_short());

    std::string salt = generate_salt();
    if (!count.utf8) return fail(StorageError::format(std::string(kInvalidUtf8)));

    const std::optional<PreparedSalt> prepared = parse_salt_text(salt);
    assert(prepared.has_value() && "a generated salt is always a valid salt text");
    auto key = derive_and_remember_kdf(text, *prepared, KdfParams::recommended());
    if (!key.has_value()) return fail(StorageError::from(key.error()));

    vault::Vault v = vault::Vault::create(salt, std::nullopt);
    // On failure the vault and the key page are released here; the atomic write leaves no partial file.
    if (auto saved = save_vault_envelope(v, **key); !saved.has_value()) return fail(std::move(saved.error()));
    return CreatedVault{std::move(v), std::move(salt), std::move(key).value()};
}

}  // namespace tarnwick::storage
