/*
 * Checks how a passphrase, a salt text and a set of cost parameters become a master key, and which
 * inputs are refused before any work is done. A salt passes through parse_salt_text first, and
 * derive_master_key then decodes it, checks the parameters and runs Argon2id. The same bounds have
 * to hold when an envelope is checked or a vault unlocked. Results are compared with libsodium as
 * a second implementation. Two tests run in a child process, because they depend on state of the
 * whole process: its peak memory and the remembered session parameters.
 */
#include "storage/kdf.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "hardening.h"
#include "storage/envelope.h"
#include "storage/open.h"
#include "storage/save.h"
#include "support/bytes.h"
#include "support/cheap_kdf.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

using tarnwick::test::as_bytes;

// Keeps the tables short. The order is memory in KiB, passes, lanes, and the algorithm stays free
// text so that wrong names can be tried too.
KdfParams params(std::string alg, std::uint32_t m, std::uint32_t t, std::uint32_t p) {
    return {std::move(alg), m, t, p};
}

// libsodium's Argon2id is a separate implementation from libargon2; for one lane and a 16-byte
// salt both must give the same bytes.
std::array<unsigned char, 32> sodium_argon2id(std::string_view pw, std::string_view salt_text, const KdfParams& p) {
    unsigned char salt[16];
    size_t len = 0;
    EXPECT_EQ(sodium_base642bin(salt, sizeof salt, salt_text.data(), salt_text.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    EXPECT_EQ(len, 16u);
    std::array<unsigned char, 32> out{};
    // crypto_pwhash wants bytes where m_cost is in KiB. Widening to size_t before multiplying
    // keeps the product from wrapping in 32 bits on a 64-bit platform.
    EXPECT_EQ(crypto_pwhash(out.data(), out.size(), pw.data(), pw.size(), salt, p.t_cost, std::size_t{p.m_cost} * 1024,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    return out;
}

TEST(Kdf, ParameterBoundsAreInclusiveAndRefusedEverywhere) {
    struct Case {
        KdfParams p;
        bool accepted;
    };
    // The first two rows sit on the lower and upper bounds: memory 19456 to 262144, passes 2 to 6,
    // lanes 1 to 4. The rows after them step one past a single bound, and the last three show that
    // the algorithm name must match exactly, including case and spaces.
    const Case cases[] = {
        {params("argon2id", 19456, 2, 1), true},   {params("argon2id", 262144, 6, 4), true},
        {params("argon2id", 19455, 2, 1), false},  {params("argon2id", 262145, 2, 1), false},
        {params("argon2id", 19456, 1, 1), false},  {params("argon2id", 19456, 7, 1), false},
        {params("argon2id", 19456, 2, 0), false},  {params("argon2id", 19456, 2, 5), false},
        {params("argon2i", 19456, 2, 1), false},   {params("Argon2id", 19456, 2, 1), false},
        {params("argon2id ", 19456, 2, 1), false},
    };
    const auto salt = parse_salt_text("c27aILUalWWjn60at7YwrN");
    ASSERT_TRUE(salt.has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p.algorithm + " " + std::to_string(c.p.m_cost) + "/" + std::to_string(c.p.t_cost) + "/" +
                     std::to_string(c.p.p_cost));
        EncryptedFileFormat env;
        env.kdf = c.p;
        auto eff = env.effective_kdf();
        EXPECT_EQ(eff.has_value(), c.accepted);
        // A refusal has to come from both places with the same error: from the envelope that names
        // the parameters and from the derivation itself. Accepted rows are not derived here, as
        // that costs real time and memory.
        if (!c.accepted) {
            EXPECT_EQ(eff.error(), CryptoError::key_derivation_failed());
            auto key = derive_master_key(as_bytes("pw"), *salt, c.p);
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), CryptoError::key_derivation_failed());
        }
    }
}

// This binary does not link the tests' cheap key derivation, just as the program does not: a
// vault keyed with those parameters must be refused, whether it is checked, derived or unlocked.
TEST(Kdf, TheTestsCheapParametersAreRefusedWithoutTheTestLibrary) {
    // Only the core calls the hook: the PE linker drops a weak definition's default once any other
    // object refers to the symbol itself, so a direct check here would fail to link on Windows.
    ASSERT_EQ(KdfParams::recommended(), params("argon2id", 65536, 3, 1));
    // The cheap set asks for a memory cost of 8, far below the minimum of 19456.
    EXPECT_FALSE(test::kCheapKdf.within_bounds());

    const std::string salt_text(test::kSaltText);
    const auto salt = parse_salt_text(salt_text);
    ASSERT_TRUE(salt.has_value());
    auto refused = derive_master_key(as_bytes(test::kPassphrase), *salt, test::kCheapKdf);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CryptoError::key_derivation_failed());

    // The key such a vault was sealed under, made without the bounds check.
    unsigned char raw_salt[16];
    std::size_t raw_len = 0;
    // The lower-level function used next takes raw salt bytes, so the text is decoded by hand
    // here.
    ASSERT_EQ(sodium_base642bin(raw_salt, sizeof raw_salt, salt_text.data(), salt_text.size(), nullptr, &raw_len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0);
    auto key = hardening::argon2_into_locked_key({.password = as_bytes(test::kPassphrase),
                                                  .salt = std::span<const unsigned char>(raw_salt, raw_len),
                                                  .m_cost = test::kCheapKdf.m_cost,
                                                  .t_cost = test::kCheapKdf.t_cost,
                                                  .p_cost = test::kCheapKdf.p_cost});
    ASSERT_TRUE(key.has_value());
    const std::string text = test::vault_text(test::sample_vault());
    // The vault is properly sealed under the matching key, so the parameters are the only ground
    // left for refusing it.
    auto sealed = seal_vault_payload(as_bytes(text), **key, salt_text, test::kCheapKdf, 4);
    ASSERT_TRUE(sealed.has_value());
    // Salt and parameters must be the ones used for sealing, or the envelope would not describe
    // its own payload.
    EncryptedFileFormat env;
    env.format_version = sealed->format_version;
    env.salt = salt_text;
    env.payload_b64 = sealed->payload_b64;
    env.kdf = test::kCheapKdf;
    auto bytes = envelope_to_json(env);
    ASSERT_TRUE(bytes.has_value());

    const StorageError expected = StorageError::from(CryptoError::key_derivation_failed());
    // Checking alone, without any passphrase, already has to refuse the envelope.
    auto checked = parse_vault_envelope(bytes->span());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().fmt(), expected.fmt());
    // The unlock names the parameter that is out of bounds, and no passphrase was tried.
    auto unlocked = unlock_vault(as_bytes(test::kPassphrase), bytes->span());
    ASSERT_FALSE(unlocked.has_value());
    // The passphrase handed in is the right one, so this message also shows that correct input
    // does not get around the bounds.
    EXPECT_EQ(unlocked.error().fmt(), "Format error: Key derivation parameter m_cost 8 is outside 19456 to 262144");
}

TEST(Kdf, DerivationAtTheBoundsSucceeds) {
    const auto salt = parse_salt_text("c27aILUalWWjn60at7YwrN");
    // Together the sets touch the lowest and highest value of each cost, but not all the highest
    // at once. The third one needs 262144 KiB, that is 256 MiB, so the machine running the tests
    // must have that to spare.
    for (const KdfParams& p : {params("argon2id", 19456, 2, 1), params("argon2id", 19456, 2, 4),
                               params("argon2id", 262144, 2, 4), params("argon2id", 19456, 6, 1)}) {
        SCOPED_TRACE(p.m_cost);
        EXPECT_TRUE(derive_master_key(as_bytes("pw"), *salt, p).has_value());
    }
}

// The legacy set is part of the file format: an envelope without parameters is derived with it.
// Changing one of its numbers would give another key for such vaults, and they would no longer
// open.
TEST(Kdf, EnvelopeWithoutKdfUsesTheLegacySet) {
    EncryptedFileFormat env;
    auto eff = env.effective_kdf();
    ASSERT_TRUE(eff.has_value());
    EXPECT_EQ(*eff, params("argon2id", 19456, 2, 1));
    EXPECT_EQ(KdfParams::legacy(), params("argon2id", 19456, 2, 1));
    EXPECT_EQ(KdfParams::recommended(), params("argon2id", 65536, 3, 1));
}

TEST(Kdf, MaxOfTakesEachCostSeparately) {
    EXPECT_EQ(KdfParams::max_of(KdfParams::legacy(), KdfParams::recommended()), KdfParams::recommended());
    // The result need not equal either input: memory and lanes come from the first set, the 3
    // passes from the second.
    EXPECT_EQ(KdfParams::max_of(params("argon2id", 131072, 2, 4), KdfParams::recommended()),
              params("argon2id", 131072, 3, 4));
    // The algorithms are not consulted: the result is always argon2id.
    EXPECT_EQ(KdfParams::max_of(params("scrypt", 1, 1, 1), params("", 2, 2, 2)).algorithm, "argon2id");
}

TEST(Kdf, GeneratedSaltsAreUnpaddedTwentyTwoCharacters) {
    const std::string a = generate_salt();
    const std::string b = generate_salt();
    // 16 bytes are 128 bits, and at 6 bits per character they need 22 characters; padding would
    // make it 24.
    EXPECT_EQ(a.size(), 22u);
    EXPECT_EQ(a.find('='), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(parse_salt_text(a).has_value());
}

TEST(Kdf, SaltPreparation) {
    struct Case {
        std::string text;
        bool prepared;
        // Only looked at when prepared is true: a text can pass the first stage and still fail
        // when it is decoded for the derivation.
        bool derives;
    };
    // Preparation strips any number of trailing '=' signs and checks length and spacing; 4 and 64
    // characters pass, 3 and 65 do not. Decoding comes later and is strict. 10 characters carry 60
    // bits, which is 7 whole bytes and too short, while 11 carry 66 bits and give the required 8.
    // In a 22-character salt the last 4 bits are unused and must be zero.
    const Case cases[] = {
        {"c27aILUalWWjn60at7YwrN", true, true},
        {"c25pNRKprQAsq81nn0ZccX==", true, true},
        {"c25pNRKprQAsq81nn0ZccX=====", true, true},
        {"abcd", true, false},        // 3 bytes once decoded
        {"abcdefghij", true, false},  // 7 bytes: below the 8-byte minimum
        {"abcdefghijk", true, true},  // 8 bytes
        {"abc", false, false},
        {std::string(65, 'A'), false, false},
        {std::string(64, 'A'), true, true},
        {"c29tZXNhbHR zb21lc2FsdA", false, false},  // a space
        {"c29tZXNhbHRzb21lc2Fsd.", true, false},    // passes preparation, not base64
        {"c29tZXNhbHRzb21lc2Fsd-", true, false},
        {"c29tZXNhbHRzb21lc2FsdB", true, false},  // non-zero unused bits in the last character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto salt = parse_salt_text(c.text);
        ASSERT_EQ(salt.has_value(), c.prepared);
        // A refused text leaves no salt to derive from, so the row ends here.
        if (!salt) continue;
        EXPECT_EQ(salt->text().find('='), std::string_view::npos);
        auto key = derive_master_key(as_bytes("pw"), *salt, KdfParams::legacy());
        EXPECT_EQ(key.has_value(), c.derives);
        if (!key.has_value()) {
            EXPECT_EQ(key.error(), CryptoError::key_derivation_failed());
        }
    }
}

TEST(Kdf, MatchesAnIndependentArgon2idForOneLane) {
    const std::string salt_text = "c27aILUalWWjn60at7YwrN";
    // Both sets use one lane, which the comparison with libsodium requires.
    for (const KdfParams& p : {KdfParams::legacy(), KdfParams::recommended()}) {
        SCOPED_TRACE(p.m_cost);
        auto key = derive_master_key(as_bytes("correct horse battery staple"), *parse_salt_text(salt_text), p);
        ASSERT_TRUE(key.has_value());
        const auto expected = sodium_argon2id("correct horse battery staple", salt_text, p);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (*key)->bytes().begin()));
    }
}

// The padding must not reach the key, so a vault opens the same whichever way its salt was
// written.
TEST(Kdf, PaddedAndUnpaddedSaltDeriveTheSameKey) {
    auto a = derive_master_key(as_bytes("pw"), *parse_salt_text("c25pNRKprQAsq81nn0ZccX=="), KdfParams::legacy());
    auto b = derive_master_key(as_bytes("pw"), *parse_salt_text("c27aILUalWWjn60at7YwrN"), KdfParams::legacy());
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(hardening::keys_equal(**a, **b));
}

TEST(Kdf, NormalisationComposesCanonicallyOnly) {
    struct Case {
        std::string in;
        std::string nfc;
    };
    // The ligature row separates NFC from NFKC, which would turn it into the two letters "fi". The
    // row with a zero byte shows that the passphrase is handled by length and not cut off there.
    const Case cases[] = {
        {"caf\x65\xcc\x81", "caf\xc3\xa9"},  // e + COMBINING ACUTE ACCENT -> é
        {"caf\xc3\xa9", "caf\xc3\xa9"},      // already composed
        {"\xef\xac\x81", "\xef\xac\x81"},    // the "fi" ligature: a compatibility mapping, kept
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_passphrase(c.in).view(), c.nfc);
    }
}

TEST(Kdf, NormalizedDerivationKeysFromTheComposedForm) {
    const auto salt = parse_salt_text("c27aILUalWWjn60at7YwrN");
    auto decomposed = derive_master_key_normalized("caf\x65\xcc\x81", *salt, KdfParams::legacy());
    auto composed = derive_master_key(as_bytes("caf\xc3\xa9"), *salt, KdfParams::legacy());
    // derive_master_key takes the bytes as they are. This key has to differ from the composed one,
    // or the equality above would prove nothing about normalisation.
    auto as_typed = derive_master_key(as_bytes("caf\x65\xcc\x81"), *salt, KdfParams::legacy());
    ASSERT_TRUE(decomposed.has_value() && composed.has_value() && as_typed.has_value());
    EXPECT_TRUE(hardening::keys_equal(**decomposed, **composed));
    EXPECT_FALSE(hardening::keys_equal(**as_typed, **composed));
}

TEST(Kdf, RefusedParametersReserveNoMemory) {
    // A fresh process, so the peak resident size is not already raised by an earlier derivation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 1 means that a set was accepted, 2 that peak memory grew by 16 MiB or more. The
    // first two sets fail on memory, the third on the algorithm and the last on its 7 passes, so
    // each kind of check has to come before the allocation.
    EXPECT_EXIT(
        {
            const long before = test::peak_resident_kib();
            const auto salt = parse_salt_text("c27aILUalWWjn60at7YwrN");
            // Each of these would ask for 256 MiB or more if the check came after the allocation.
            for (const KdfParams& p : {params("argon2id", 262145, 2, 1), params("argon2id", 4294967295u, 2, 1),
                                       params("argon2d", 262144, 2, 1), params("argon2id", 262144, 7, 4)})
                if (derive_master_key(as_bytes("pw"), *salt, p).has_value()) std::exit(1);
            std::exit(test::peak_resident_kib() - before < 16 * 1024 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Kdf, SessionRecordStartsEmptyAndKeepsTheLastUnlock) {
    // Run in a fresh process so that no earlier test has set the record.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each step has its own exit code, so a failure tells which one broke: 1 for a record that is
    // not empty at the start, 2 and 3 for the refused derivation, 4 for a legal one that fails, 5
    // when the parameters remembered last are not the ones read back.
    EXPECT_EXIT(
        {
            if (storage::session_kdf_params().has_value()) std::exit(1);
            const auto salt = parse_salt_text("c27aILUalWWjn60at7YwrN");
            if (derive_and_remember_kdf("pw", *salt, params("argon2id", 19455, 2, 1)).has_value()) std::exit(2);
            if (storage::session_kdf_params().has_value()) std::exit(3);  // a failed derivation stores nothing
            if (!derive_and_remember_kdf("pw", *salt, KdfParams::legacy()).has_value()) std::exit(4);
            remember_session_kdf(KdfParams::recommended());
            if (storage::session_kdf_params() != KdfParams::recommended()) std::exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::storage
