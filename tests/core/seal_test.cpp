/*
 * Checks that a sealed blob opens only with the key, bytes and associated data it was sealed with,
 * and that the layers built on sealing hold to that too. A blob is a 24-byte nonce, the ciphertext
 * and a 16-byte tag. The later tests go on to the bytes bound to a file's envelope, the choice of
 * format version, the keys derived from a master key, and the counter of failed openings. That
 * counter outlives a single call, so the fixture clears it around each test.
 */
#include "storage/seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "storage/attempts.h"
#include "support/bytes.h"

namespace tarnwick::storage {
namespace {

using tarnwick::test::as_bytes;

// Fills the whole key with one value, so two different fill numbers are enough to give two
// different keys.
hardening::KeyBytes key_bytes(unsigned char fill) {
    hardening::KeyBytes k;
    k.fill(fill);
    return k;
}

// Writes the high half of each byte first and keeps memory order, so a little-endian 65536 reads
// as 00000100.
std::string hex(std::span<const unsigned char> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// The reset before a test makes expected counts such as 1 or 5 exact. The reset after it keeps a
// test that runs up to the limit from leaving its count behind.
class Seal : public ::testing::Test {
  protected:
    void SetUp() override { storage::reset_failed_decryptions(); }
    void TearDown() override { storage::reset_failed_decryptions(); }
};

TEST_F(Seal, BlobsTooShortToHoldNonceAndTagDoNotOpen) {
    const auto key = key_bytes(1);
    // Nonce and tag alone take 24 + 16 = 40 bytes, so 39 is the longest length that must be
    // refused whatever it holds.
    for (std::size_t n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        const Blob blob(n, 0xAB);
        auto opened = open_blob(blob, key);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), CryptoError::decryption_failed());
    }
}

TEST_F(Seal, EmptyPlaintextSealsToFortyBytes) {
    const auto key = key_bytes(2);
    auto blob = seal_blob({}, key);
    ASSERT_TRUE(blob.has_value());
    // With no plaintext only nonce and tag remain: 24 + 0 + 16.
    EXPECT_EQ(blob->size(), 40u);
    auto opened = open_blob(*blob, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST_F(Seal, EverySealUsesAFreshNonce) {
    const auto key = key_bytes(3);
    auto a = seal_blob(as_bytes("same text"), key);
    auto b = seal_blob(as_bytes("same text"), key);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    // The inequality above would hold even if only later bytes differed, so the nonces are
    // compared on their own.
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 24, b->begin()));
}

TEST_F(Seal, OpeningFailsForAnyChangeOfKeyBlobOrAssociatedData) {
    const auto key = key_bytes(4);
    const std::string aad = "header";
    auto blob = seal_blob(as_bytes("secret"), key, as_bytes(aad));
    ASSERT_TRUE(blob.has_value());
    // Shows that the untouched inputs do open; without this the refusals below would prove
    // nothing.
    ASSERT_TRUE(open_blob(*blob, key, as_bytes(aad)).has_value());

    Blob flipped = *blob;
    // "secret" has six bytes, so its ciphertext fills 24 to 29 and index 30 is the first byte of
    // the tag.
    flipped[30] ^= 1;
    EXPECT_FALSE(open_blob(flipped, key, as_bytes(aad)).has_value());
    EXPECT_FALSE(open_blob(*blob, key_bytes(5), as_bytes(aad)).has_value());
    // Same length as the real header with one letter changed, so a check of the length alone would
    // not catch it.
    EXPECT_FALSE(open_blob(*blob, key, as_bytes("headeR")).has_value());
    EXPECT_FALSE(open_blob(*blob, key).has_value());
}

// Sealing and opening in place run another library's cipher than the other two: every blob
// libsodium seals must open in place to the same bytes, every blob sealed in place must open with
// libsodium, and a change anywhere (nonce, ciphertext, tag, key, associated data) must refuse and
// leave the buffer wiped.
TEST_F(Seal, BulkSealingAndOpeningAgreeWithTheBlobForms) {
    const auto key = key_bytes(6);
    // Splits a blob into its nonce and the rest, and returns the plaintext, or nullopt once the
    // error and the wiping have been checked. The blob must hold at least kNonceBytes, or the
    // subtraction below would wrap. Work goes on in a separate buffer because callers use the same
    // blob again.
    auto open_in_place = [](const Blob& blob, KeySpan k, std::string_view aad) -> std::optional<std::string> {
        std::array<unsigned char, kNonceBytes> nonce{};
        std::copy(blob.begin(), blob.begin() + kNonceBytes, nonce.begin());
        SecretBytes sealed(blob.data() + kNonceBytes, blob.size() - kNonceBytes);
        auto opened = open_blob_in_place(nonce, sealed.span(), k, as_bytes(aad));
        if (!opened.has_value()) {
            EXPECT_EQ(opened.error(), CryptoError::decryption_failed());
            EXPECT_TRUE(std::all_of(sealed.begin(), sealed.end(), [](unsigned char c) { return c == 0; }));
            return std::nullopt;
        }
        // A successful opening gives the plaintext length, while the buffer is still longer by the
        // tag: for 65 bytes of text it holds 81, so the view is cut to 65.
        return std::string(sealed.view().substr(0, *opened));
    };
    // Besides the empty and one-byte cases, 63, 64 and 65 sit on either side of a 64-byte
    // boundary, where code working in blocks is likeliest to slip.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                std::size_t{1000}, std::size_t{1} << 20}) {
        for (const std::string_view aad : {std::string_view(), std::string_view("bound to its header")}) {
            SCOPED_TRACE(::testing::Message() << n << " bytes, associated data " << aad.size());
            std::string plain(n, '\0');
            // The values go 17, 148, 23 and so on. As 131 is odd, they repeat only after 256
            // bytes, so a 64-byte stretch put in the wrong place would show.
            for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 131 + 17);
            auto blob = seal_blob(as_bytes(plain), key, as_bytes(aad));
            ASSERT_TRUE(blob.has_value());
            EXPECT_EQ(open_in_place(*blob, key, aad), plain);
            // Sealed where it lies, then put together as a blob.
            Blob in_place(sealed_size(n));
            std::copy(plain.begin(), plain.end(), in_place.begin() + kNonceBytes);
            // The text is sealed where it lies, and nonce and tag get the ranges on either side.
            // The three spans do not overlap, and together they fill the vector, which is a
            // complete blob once the call returns.
            ASSERT_TRUE(seal_in_place(std::span(in_place).subspan(kNonceBytes, n), key, as_bytes(aad),
                                      std::span(in_place).first<kNonceBytes>(), std::span(in_place).last<kTagBytes>())
                            .has_value());
            auto from_place = open_blob(in_place, key, as_bytes(aad));
            ASSERT_TRUE(from_place.has_value());
            EXPECT_EQ(from_place->view(), plain);
            EXPECT_EQ(open_in_place(in_place, key, aad), plain);
            // First and last byte of the nonce, the byte right after it, and the last byte of the
            // tag. When n is 0 there is no ciphertext, so the third position already falls in the
            // tag.
            for (const std::size_t at : {std::size_t{0}, kNonceBytes - 1, kNonceBytes, blob->size() - 1}) {
                Blob flipped = *blob;
                flipped[at] ^= 0x40;
                EXPECT_EQ(open_in_place(flipped, key, aad), std::nullopt) << "byte " << at;
            }
            EXPECT_EQ(open_in_place(*blob, key_bytes(7), aad), std::nullopt);
            EXPECT_EQ(open_in_place(*blob, key, "other"), std::nullopt);
        }
    }
    std::array<unsigned char, kNonceBytes> nonce{};
    // One byte less than a tag. A plaintext length taken as buffer size minus tag size would wrap
    // here, so the size has to be checked first.
    SecretBytes too_short(15);
    too_short.resize(15);
    EXPECT_EQ(open_blob_in_place(nonce, too_short.span(), key).error(), CryptoError::decryption_failed());
}

TEST_F(Seal, AssociatedDataLayoutKnownAnswer) {
    const KdfParams p{"argon2id", 65536, 3, 1};
    // The salt is passed with its padding, yet the expected bytes hold only its six other
    // characters. Blobs are bound to this exact layout, so a change to it would stop format 4
    // files already written from opening.
    const auto aad = build_envelope_aad("LBL", "c2FsdA==", p);
    // len(3) "LBL" 4 len(6) "c2FsdA" len(8) "argon2id" 65536 3 1, all u32 little-endian.
    EXPECT_EQ(hex(aad),
              "03000000"
              "4c424c"    // label
              "04000000"  // format 4
              "06000000"
              "633246736441"  // salt text without padding
              "08000000"
              "6172676f6e326964"  // algorithm
              "00000100"
              "03000000"
              "01000000");  // m, t, p
    // Seven u32 values make 28 bytes: three lengths, the format number and the three costs. The
    // label, salt and algorithm texts add 3, 6 and 8, giving 45.
    EXPECT_EQ(aad.size(), 28u + 3 + 6 + 8);
}

TEST_F(Seal, FormatFourPayloadIsBoundToSaltAndParameters) {
    const auto master = key_bytes(6);
    EncryptedFileFormat env;
    env.format_version = 4;
    env.salt = "c29tZXNhbHRzb21lc2FsdA";
    const KdfParams p = KdfParams::recommended();
    const auto outer = vault_outer_key(master, 4);
    auto aad = vault_envelope_aad(env, p);
    ASSERT_TRUE(aad.has_value());
    auto blob = seal_blob(as_bytes("{}"), outer->bytes(), *aad);
    ASSERT_TRUE(blob.has_value());

    EncryptedFileFormat padded = env;
    padded.salt += "==";
    // Padding is left out of the associated data, so both spellings of the salt must open the same
    // blob.
    EXPECT_TRUE(open_blob(*blob, outer->bytes(), *vault_envelope_aad(padded, p)).has_value());

    struct Case {
        const char* what;
        KdfParams params;
        std::string salt;
    };
    // Each row is meant to change one field. The literals repeat the recommended parameters, so if
    // those change, update the rows too; otherwise several fields would differ at once and a row
    // would still pass without testing its own. The salt row changes only the last of 22 base64
    // characters, in bits beyond the 16 bytes they encode, so it shows that the text of the salt
    // is bound and not just its decoded bytes.
    const Case changed[] = {
        {"algorithm", {"argon2i", 65536, 3, 1}, env.salt},
        {"m_cost", {"argon2id", 65537, 3, 1}, env.salt},
        {"t_cost", {"argon2id", 65536, 4, 1}, env.salt},
        {"p_cost", {"argon2id", 65536, 3, 2}, env.salt},
        {"salt", p, "c29tZXNhbHRzb21lc2FsdB"},
    };
    for (const Case& c : changed) {
        SCOPED_TRACE(c.what);
        EncryptedFileFormat other = env;
        other.salt = c.salt;
        auto opened = open_blob(*blob, outer->bytes(), *vault_envelope_aad(other, c.params));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), CryptoError::decryption_failed());
    }
    // The token cache label gives different associated data for the same envelope.
    EXPECT_NE(*token_cache_aad(env, p), *aad);
}

TEST_F(Seal, FormatVersionClassification) {
    struct Case {
        std::optional<std::uint32_t> version;
        bool has_kdf;
        std::optional<std::uint32_t> effective;  // empty: UnsupportedFormatVersion
        bool empty_aad;
    };
    // Without a version number the presence of KDF parameters decides between 3 and 2. An explicit
    // 0 is refused and not treated as absent. For refused versions the last column is not read.
    const Case cases[] = {
        {std::nullopt, false, 2, true},
        {std::nullopt, true, 3, true},
        {2, false, 2, true},
        {3, true, 3, true},
        {4, true, 4, false},
        {1, false, std::nullopt, true},
        {5, true, std::nullopt, true},
        {0, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // 999 only labels the rows that have no version in the trace output.
        SCOPED_TRACE(c.version.value_or(999));
        EncryptedFileFormat env;
        env.salt = "c29tZXNhbHRzb21lc2FsdA";
        env.format_version = c.version;
        if (c.has_kdf) env.kdf = KdfParams::recommended();
        auto v = env.effective_format_version();
        auto vault_aad = vault_envelope_aad(env, KdfParams::recommended());
        auto token_aad = token_cache_aad(env, KdfParams::recommended());
        if (c.effective) {
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, *c.effective);
            ASSERT_TRUE(vault_aad.has_value() && token_aad.has_value());
            EXPECT_EQ(vault_aad->empty(), c.empty_aad);
            EXPECT_EQ(token_aad->empty(), c.empty_aad);
        } else {
            // Reads the version without a check, so a row with no effective version must always
            // give an explicit one.
            const auto expected = CryptoError::unsupported_format_version(*c.version);
            EXPECT_EQ(v.error(), expected);
            EXPECT_EQ(vault_aad.error(), expected);
            EXPECT_EQ(token_aad.error(), expected);
        }
    }
}

TEST_F(Seal, LegacyFormatsSealWithTheMasterKeyItself) {
    const auto master_bytes = key_bytes(7);
    const auto master = hardening::locked_key_from_bytes(master_bytes);
    // Formats 2 and 3 use the master key unchanged, so deriving a subkey for them would lock out
    // existing files. Format 4 must give the vault and the token cache keys that differ from the
    // master and from each other.
    EXPECT_TRUE(hardening::keys_equal(*vault_outer_key(master_bytes, 3), *master));
    EXPECT_TRUE(hardening::keys_equal(*token_cache_key(master_bytes, 2), *master));
    const auto outer = vault_outer_key(master_bytes, 4);
    const auto token = token_cache_key(master_bytes, 4);
    EXPECT_FALSE(hardening::keys_equal(*outer, *master));
    EXPECT_FALSE(hardening::keys_equal(*outer, *token));
}

TEST_F(Seal, EveryPurposeLabelGivesItsOwnSubkey) {
    const auto master = key_bytes(8);
    const std::string_view labels[] = {label::kEntryPassword, label::kVaultOuter,   label::kLocalState,
                                       label::kTokenCache,    label::kBaseSnapshot, label::kFingerprint};
    std::vector<hardening::SharedKey> keys;
    for (auto l : labels) keys.push_back(derive_subkey(master, l));
    // Compares each pair once, which for six labels is 15 comparisons.
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_FALSE(hardening::keys_equal(*keys[i], *keys[j]));
    // Deriving again must give the same key, or nothing sealed under it could be opened later.
    // Index 1 relies on kVaultOuter being second in the list above.
    EXPECT_TRUE(hardening::keys_equal(*derive_subkey(master, label::kVaultOuter), *keys[1]));
}

TEST_F(Seal, MasterDecryptionCountsFailuresUpToTheLimit) {
    const auto key = key_bytes(9);
    auto blob = seal_blob(as_bytes("payload"), key);
    ASSERT_TRUE(blob.has_value());
    // The count carries over from call to call and is reported in the error, so the order of these
    // calls matters.
    for (std::uint32_t n = 1; n <= 4; ++n) {
        auto r = open_with_attempt_limit(*blob, key_bytes(10));
        EXPECT_EQ(r.error(), CryptoError::master_decryption_failed(n));
    }
    // The fifth failure is the last; what follows it (wipe or lockout) is the attempt limit's own.
    EXPECT_EQ(open_with_attempt_limit(*blob, key_bytes(10)).error(), CryptoError::self_destruct_triggered(5));
}

TEST_F(Seal, SuccessAfterFailuresResetsTheCounter) {
    const auto key = key_bytes(11);
    auto blob = seal_blob(as_bytes("payload"), key);
    // Three failures stay below the limit of five, so the right key is still accepted afterwards.
    for (int i = 0; i < 3; ++i) (void)open_with_attempt_limit(*blob, key_bytes(12));
    EXPECT_EQ(storage::failed_decryptions(), 3u);
    auto r = open_with_attempt_limit(*blob, key);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->view(), "payload");
    EXPECT_EQ(storage::failed_decryptions(), 0u);
}

TEST_F(Seal, DamagedPayloadIsNotCountedAsAWrongPassphrase) {
    const auto key = key_bytes(13);
    // Nothing at all, one byte short of a nonce, a nonce alone, and one byte short of nonce and
    // tag. Both entry points must refuse these before the counter is touched.
    for (std::size_t n : {0u, 23u, 24u, 39u}) {
        SCOPED_TRACE(n);
        const Blob truncated(n, 0);
        EXPECT_EQ(open_with_attempt_limit(truncated, key).error(), CryptoError::decryption_failed());
        EXPECT_EQ(storage::decrypt_with_attempt_limit(truncated, key).error(), CryptoError::decryption_failed());
    }
    EXPECT_EQ(storage::failed_decryptions(), 0u);
    // A 40-byte blob is a real (empty) payload: a wrong key counts.
    const Blob forty(40, 0);
    EXPECT_EQ(open_with_attempt_limit(forty, key).error(), CryptoError::master_decryption_failed(1));
}

TEST_F(Seal, TwoCandidateKeysCountOneFailure) {
    const auto typed = key_bytes(14);
    const auto nfc = key_bytes(15);
    // Sealed under the second candidate, so the call below succeeds only if it goes on after the
    // first key fails.
    auto blob = seal_blob(as_bytes("legacy"), nfc);
    auto second = storage::decrypt_with_attempt_limit(*blob, typed, std::span<const unsigned char, 32>(nfc));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->second_key_used);
    EXPECT_EQ(second->plaintext.view(), "legacy");
    auto first = storage::decrypt_with_attempt_limit(*blob, nfc, std::span<const unsigned char, 32>(typed));
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->second_key_used);

    const auto wrong = key_bytes(16);
    auto neither = storage::decrypt_with_attempt_limit(*blob, wrong, std::span<const unsigned char, 32>(typed));
    // Both keys fail within one call and the count is 1. If each key counted, the limit of five
    // would be passed in the third call.
    EXPECT_EQ(neither.error(), CryptoError::master_decryption_failed(1));
}

// The number in brackets appears only for the errors that carry one: a failure count or a format
// version.
TEST_F(Seal, CryptoErrorDebugForms) {
    EXPECT_EQ(debug_string(CryptoError::self_destruct_triggered(5)), "SelfDestructTriggered(5)");
    EXPECT_EQ(debug_string(CryptoError::key_derivation_failed()), "KeyDerivationFailed");
    EXPECT_EQ(debug_string(CryptoError::encryption_failed()), "EncryptionFailed");
    EXPECT_EQ(debug_string(CryptoError::decryption_failed()), "DecryptionFailed");
    EXPECT_EQ(debug_string(CryptoError::master_decryption_failed(2)), "MasterDecryptionFailed(2)");
    EXPECT_EQ(debug_string(CryptoError::unsupported_format_version(7)), "UnsupportedFormatVersion(7)");
}

}  // namespace
}  // namespace tarnwick::storage
