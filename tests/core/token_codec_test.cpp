/*
 * Checks how the token cache is sealed, decoded and unlocked with a passphrase, including caches
 * that are damaged or cannot be read. Helpers build the inner JSON and seal it either through the
 * codec or by hand, and tests then alter one envelope field at a time. Decoding takes a ready
 * master key, while unlocking derives one from the passphrase and turns to the local vault in the
 * same directory when the cache does not open. Failed guesses go to a process-wide counter shared
 * with the vault, so tests reset it before they rely on its value.
 */
#include "drive/token_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/attempts.h"
#include "drive/paths.h"
#include "storage/open.h"
#include "storage/seal.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::drive {
namespace {

using storage::EncryptedFileFormat;
using storage::KdfParams;
using test::as_bytes;
using test::EnvelopeParts;
using test::kPassphrase;
using test::kSaltText;

constexpr std::string_view kAccess = "access-token-text-1111";
constexpr std::string_view kCodecRefresh = "refresh-token-text-2222";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/drive.appdata";

// Builds the inner JSON, which repeats the salt and KDF so that decoding can compare them with the
// envelope. Passing nullopt for the KDF gives the inner form that fits format 2 and that format 4
// must refuse.
std::string cache_json(std::string_view salt, const std::optional<KdfParams>& kdf) {
    AuthenticatedTokenCache c;
    c.salt = std::string(salt);
    c.kdf = kdf;
    TokenInfo t;
    t.access_token = SecretString(kAccess.data(), kAccess.size());
    t.refresh_token = SecretString(kCodecRefresh.data(), kCodecRefresh.size());
    c.tokens.emplace(std::string(kScope), std::move(t));
    auto text = c.to_json();
    EXPECT_TRUE(text.has_value());
    return std::string(text->view());
}

std::string text_of(const EncryptedFileFormat& e) { return test::envelope_text(e); }

// An envelope sealed by hand, for the shapes the codec itself never writes.
std::string sealed_by_hand(std::optional<std::uint32_t> format, std::optional<KdfParams> kdf, std::string salt,
                           const hardening::LockedKey& master, std::string_view plaintext) {
    EncryptedFileFormat e;
    e.format_version = format;
    e.salt = std::move(salt);
    e.kdf = kdf;
    // An explicit format wins; otherwise the presence of a KDF decides. No format with a KDF gives
    // 3, and neither of them gives 2.
    const std::uint32_t effective = format.value_or(kdf ? 3 : 2);
    const auto key = storage::token_cache_key(master.bytes(), effective);
    std::vector<unsigned char> aad;
    // Only format 4 binds envelope fields as associated data, so salt and KDF must be set on the
    // envelope before this point. The dereference means a caller asking for format 4 has to pass a
    // KDF.
    if (effective == 4) aad = *storage::token_cache_aad(e, *kdf);
    e.payload_b64 = test::b64(*storage::seal_blob(as_bytes(plaintext), key->bytes(), aad));
    return text_of(e);
}

// The counter's or the codec's verdict on a passphrase unlock; none when it opened or failed for
// another reason.
std::optional<CryptoError> crypto_error_of(const Result<UnlockedTokenCache, TokenCacheUnlockError>& r) {
    if (r.has_value() || r.error().kind != TokenCacheUnlockError::Kind::Crypto) return std::nullopt;
    return r.error().crypto;
}

// Gives "ok" or the error text, so that one string comparison covers both outcomes and a failure
// prints the reason.
std::string decode_text(const std::string& bytes, const hardening::LockedKey& key) {
    auto r = decode_token_cache(as_bytes(bytes), key);
    return r.has_value() ? "ok" : r.error();
}

class TokenCodec : public test::StorageTest {
  protected:
    // The counter outlives each test, so it is cleared on both sides: a leftover count would shift
    // the attempt numbers the tests expect.
    void SetUp() override {
        test::StorageTest::SetUp();
        core::reset_failed_decryptions();
    }
    void TearDown() override {
        core::reset_failed_decryptions();
        test::StorageTest::TearDown();
    }
    // The master key that kPassphrase gives with kSaltText and the legacy parameters; the unlock
    // tests compare their result with it.
    hardening::SharedKey key_ = test::master_key_for();
};

TEST_F(TokenCodec, CurrentFormRoundTripsAndHoldsNoTokenText) {
    auto env = encrypt_token_cache(as_bytes(cache_json(kSaltText, KdfParams::legacy())), *key_, kSaltText,
                                   KdfParams::legacy());
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->format_version, 4u);
    // A token cache leaves these two envelope fields unset.
    EXPECT_EQ(env->etag, std::nullopt);
    EXPECT_EQ(env->hide_portable_warning, std::nullopt);
    const std::string file = text_of(*env);
    EXPECT_EQ(file.find(kAccess), std::string::npos);
    EXPECT_EQ(file.find(kCodecRefresh), std::string::npos);

    auto decoded = decode_token_cache(as_bytes(file), *key_);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->salt, std::string(kSaltText));
    ASSERT_EQ(decoded->tokens.count(std::string(kScope)), 1u);
    EXPECT_EQ(decoded->tokens.at(std::string(kScope)).refresh_token->view(), kCodecRefresh);
}

TEST_F(TokenCodec, DecodingRefusesEachFaultWithItsOwnText) {
    const KdfParams kdf = KdfParams::legacy();
    // The base for the edited cases: it opens as it stands, so each refusal below comes from the
    // one thing that was changed.
    const std::string good = sealed_by_hand(4, kdf, std::string(kSaltText), *key_, cache_json(kSaltText, kdf));
    KdfParams weak = kdf;
    weak.m_cost = 8;
    // Parses the good envelope anew on each call, so edits from one case never carry over to the
    // next.
    auto with = [&](auto edit) {
        auto e = *storage::parse_envelope(as_bytes(good));
        edit(e);
        return text_of(e);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The format and KDF cases get their own texts rather than the decryption one, so those fields
    // are checked before the payload is opened. The last three cases are sealed with the right key
    // and matching associated data, so they decrypt and reach the checks on the inner content.
    const std::vector<Case> cases = {
        {"newer format", with([](EncryptedFileFormat& e) { e.format_version = 5; }),
         "Token cache uses a newer Tarnwick format (v5). Please update Tarnwick."},
        {"bad parameters", with([&](EncryptedFileFormat& e) { e.kdf = weak; }),
         "Unsupported key derivation parameters in token cache"},
        {"payload not base64", with([](EncryptedFileFormat& e) { e.payload_b64 = "not base64!"; }),
         "Failed to decode token cache"},
        {"salt bound as associated data", with([](EncryptedFileFormat& e) { e.salt = "b3RoZXJzYWx0b3RoZXI"; }),
         "Failed to decrypt token cache"},
        {"inner salt differs",
         sealed_by_hand(4, kdf, std::string(kSaltText), *key_, cache_json("b3RoZXJzYWx0b3RoZXI", kdf)),
         "Token cache envelope salt does not match authenticated inner salt"},
        {"inner kdf absent", sealed_by_hand(4, kdf, std::string(kSaltText), *key_, cache_json(kSaltText, std::nullopt)),
         "Token cache envelope KDF does not match authenticated inner KDF"},
        {"neither JSON form", sealed_by_hand(4, kdf, std::string(kSaltText), *key_, "[1,2]"),
         "Invalid token cache JSON: invalid type: array, expected a map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_text(c.bytes, *key_), c.expected);
    }
    // The rest of this message comes from the JSON parser, so only the prefix is compared; rfind
    // with position 0 matches at the start or not at all.
    EXPECT_EQ(decode_text("{", *key_).rfind("Corrupted token cache: ", 0), 0u);
    // A wrong key gives the same text as the altered salt above: decoding does not tell the two
    // apart.
    EXPECT_EQ(decode_text(good, *test::random_key()), "Failed to decrypt token cache");
}

TEST_F(TokenCodec, OlderShapesOpen) {
    const KdfParams kdf = KdfParams::legacy();
    // A padded envelope salt names the same salt as the unpadded inner one.
    const std::string padded = sealed_by_hand(4, kdf, std::string(kSaltText) + "=", *key_, cache_json(kSaltText, kdf));
    EXPECT_EQ(decode_text(padded, *key_), "ok");

    // No format_version and no kdf: format 2, the master key itself, no associated data.
    const std::string v2 =
        sealed_by_hand(std::nullopt, std::nullopt, std::string(kSaltText), *key_, cache_json(kSaltText, std::nullopt));
    // An absent inner KDF passes here because the envelope has none either. The same inner JSON
    // inside a format 4 envelope is refused as a mismatch.
    EXPECT_EQ(decode_text(v2, *key_), "ok");

    // The oldest inner form is a bare map from scope to token. It holds no salt, so there is
    // nothing to compare with the envelope and the decoded salt is nullopt.
    const std::string bare = R"({")" + std::string(kScope) + R"(":{"access_token":"a"}})";
    auto decoded =
        decode_token_cache(as_bytes(sealed_by_hand(std::nullopt, kdf, std::string(kSaltText), *key_, bare)), *key_);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->salt, std::nullopt);
    EXPECT_EQ(decoded->tokens.size(), 1u);
}

TEST_F(TokenCodec, SealingFollowsTheLocalVaultsFormat) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string plain = cache_json(kSaltText, kdf);
    struct Case {
        const char* name;
        std::optional<EnvelopeParts> local;
        std::optional<std::uint32_t> expected_format;  // nullopt: the legacy form
        bool refused = false;
    };
    // The older form is written only when the local vault is itself format 3 and shares the
    // cache's salt. No vault, a format 4 vault or a different salt all lead to format 4.
    const std::vector<Case> cases = {
        {"no local vault", std::nullopt, 4u},
        {"format 4", EnvelopeParts(), 4u},
        {"format 3, same salt", EnvelopeParts().with_format(std::nullopt), std::nullopt},
        {"format 3, other salt", EnvelopeParts().with_format(std::nullopt).with_salt("b3RoZXJzYWx0b3RoZXI"), 4u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the vault of the previous case, so that a case without one really runs without
        // one. Removing a file that does not exist is not an error.
        std::filesystem::remove(vault_path());
        if (c.local) {
            std::filesystem::create_directories(dir());
            test::put_file(vault_path(), test::make_envelope(*c.local));
        }
        // The vault is not passed in: it is found through the directory of the cache path, which
        // is why each case puts its vault file there first.
        auto env = write_token_cache(as_bytes(plain), *key_, kSaltText, kdf, dir() / kTokenCacheFile);
        ASSERT_TRUE(env.has_value()) << env.error();
        EXPECT_EQ(env->format_version, c.expected_format);
        EXPECT_EQ(decode_text(text_of(*env), *key_), "ok");
    }
    // A vault in a format newer than the code knows stops the write altogether instead of falling
    // back to format 4, and the error names the version it found.
    auto seven = *storage::parse_envelope(as_bytes(test::make_envelope()));
    seven.format_version = 7;
    test::put_file(vault_path(), text_of(seven));
    auto refused = write_token_cache(as_bytes(plain), *key_, kSaltText, kdf, dir() / kTokenCacheFile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Refusing to overwrite token cache: local vault uses newer format v7");
}

TEST_F(TokenCodec, KeyTagIgnoresSaltPaddingOnly) {
    const auto other_key = test::random_key();
    // Padding is dropped before the tag is computed, so "c2FsdA==" and "c2FsdA" agree. A change in
    // the last character or in the key must still give another tag.
    EXPECT_EQ(token_cache_key_tag(*key_, "c2FsdA=="), token_cache_key_tag(*key_, "c2FsdA"));
    EXPECT_NE(token_cache_key_tag(*key_, "c2FsdA"), token_cache_key_tag(*key_, "c2FsdB"));
    EXPECT_NE(token_cache_key_tag(*key_, "c2FsdA"), token_cache_key_tag(*other_key, "c2FsdA"));
}

TEST_F(TokenCodec, PassphraseUnlockSharesTheVaultsAttemptCounter) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string file = text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *key_, kSaltText, kdf));

    // The count runs across both entry points: guess 1 at the cache gives 1, guess 2 at the vault
    // gives 2, guess 2 again at the cache stays at 2, and guess 3 gives 3.
    auto wrong = unlock_token_cache(as_bytes(file), as_bytes(test::wrong_passphrase(1)));
    EXPECT_EQ(crypto_error_of(wrong), CryptoError::master_decryption_failed(1));
    const std::string vault = test::make_envelope();
    EXPECT_FALSE(storage::unlock_vault(as_bytes(test::wrong_passphrase(2)), as_bytes(vault)).has_value());
    EXPECT_EQ(core::failed_decryptions(), 2u);
    // A guess already made at either screen tells nothing new and is not counted again.
    EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(file), as_bytes(test::wrong_passphrase(2)))),
              CryptoError::master_decryption_failed(2));
    auto third = unlock_token_cache(as_bytes(file), as_bytes(test::wrong_passphrase(3)));
    EXPECT_EQ(crypto_error_of(third), CryptoError::master_decryption_failed(3));

    // A successful unlock hands back the derived key with the salt and KDF it was derived from,
    // and sets the shared counter back to 0.
    auto right = unlock_token_cache(as_bytes(file), as_bytes(kPassphrase));
    ASSERT_TRUE(right.has_value());
    EXPECT_TRUE(hardening::keys_equal(*right->master_key, *key_));
    EXPECT_EQ(right->salt, kSaltText);
    EXPECT_EQ(right->kdf, kdf);
    EXPECT_FALSE(right->cache_removed);
    EXPECT_EQ(core::failed_decryptions(), 0u);

    auto newer = *storage::parse_envelope(as_bytes(file));
    newer.format_version = 5;
    // Even the right passphrase ends in a crypto error that names the version, since a newer
    // format cannot be opened at all.
    EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(text_of(newer)), as_bytes(kPassphrase))),
              CryptoError::unsupported_format_version(5));
}

TEST_F(TokenCodec, DecomposedPassphraseOpensAFormat3CacheSealedUnderItsComposedForm) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string composed = "caf\xC3\xA9 au lait passphrase";
    // Both strings show the same text, but the accented letter is one code point (C3 A9) in the
    // first and a plain e plus a combining accent (CC 81) in the second. Deriving from the typed
    // bytes alone would give another key, so the unlock has to reach the composed form.
    const std::string decomposed = "cafe\xCC\x81 au lait passphrase";
    const auto nfc_key = test::master_key_for(EnvelopeParts().with_passphrase(composed));
    const std::string file =
        sealed_by_hand(std::nullopt, kdf, std::string(kSaltText), *nfc_key, cache_json(kSaltText, kdf));
    auto r = unlock_token_cache(as_bytes(file), as_bytes(decomposed));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(hardening::keys_equal(*r->master_key, *nfc_key));
}

TEST_F(TokenCodec, ADamagedCacheBesideAVaultTheSamePassphraseOpensIsRemovedUncounted) {
    const KdfParams kdf = KdfParams::legacy();
    std::filesystem::create_directories(dir());
    // The default envelope opens with kPassphrase, so the vault can prove the passphrase right
    // when the cache cannot.
    test::put_file(vault_path(), test::make_envelope());
    // Sealed with the right salt and parameters under a key this passphrase does not give.
    const std::string damaged =
        text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *test::random_key(), kSaltText, kdf));
    test::put_file(dir() / kTokenCacheFile, damaged);

    // The cache does not open, but the vault does with the same passphrase. The damage is thus the
    // cache's own: the unlock succeeds with the vault's key, removes the cache and logs a warning.
    auto r = unlock_token_cache(as_bytes(damaged), as_bytes(kPassphrase));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cache_removed);
    EXPECT_TRUE(hardening::keys_equal(*r->master_key, *key_));
    EXPECT_EQ(core::failed_decryptions(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir() / kTokenCacheFile));
    EXPECT_TRUE(std::filesystem::exists(vault_path()));
    const auto lines = test::audit_lines_in(dir());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (test::AuditLine{"WARN", std::string(kTokenCacheRemovedWarning), false}));

    // A wrong passphrase opens neither: counted as usual, the cache kept.
    test::put_file(dir() / kTokenCacheFile, damaged);
    EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(damaged), as_bytes(test::kWrongPassphrase))),
              CryptoError::master_decryption_failed(1));
    EXPECT_TRUE(std::filesystem::exists(dir() / kTokenCacheFile));
}

// Every way the cache can be damaged while the local vault beside it is intact: the right
// passphrase opens the vault, nothing is counted, and the cache is set aside for a reconnect.
TEST_F(TokenCodec, EachDamageOfTheCacheBesideAnIntactVaultOpensTheVaultUncounted) {
    const KdfParams kdf = KdfParams::legacy();
    KdfParams other_kdf = kdf;
    other_kdf.t_cost = 3;  // within bounds, so derived from as written
    KdfParams weak = kdf;
    weak.m_cost = 8;
    const std::string good = sealed_by_hand(4, kdf, std::string(kSaltText), *key_, cache_json(kSaltText, kdf));
    auto with = [&](auto edit) {
        auto e = *storage::parse_envelope(as_bytes(good));
        edit(e);
        return text_of(e);
    };
    // Picks a first character that is sure to differ: "B" where the payload starts with A,
    // otherwise "A". The text stays valid base64, so the damage shows only on decryption.
    const std::string flipped = storage::parse_envelope(as_bytes(good))->payload_b64.front() == 'A' ? "B" : "A";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The garbage bytes need an explicit length because they begin with a zero byte: 3 escaped
    // bytes, 14 of text and 1 at the end make 18. The literal is split so that the b of "binary"
    // is not read as part of the hex escape before it. The short payload is valid base64 but
    // decodes to only 10 bytes.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut in half", good.substr(0, good.size() / 2)},
        {"not JSON", std::string("\x00\x9f\x10"
                                 "binary garbage\xff",
                                 18)},
        {"payload not base64", with([](EncryptedFileFormat& e) { e.payload_b64 = "not base64!"; })},
        {"salt not a salt", with([](EncryptedFileFormat& e) { e.salt = "!!"; })},
        {"parameters out of bounds", with([&](EncryptedFileFormat& e) { e.kdf = weak; })},
        {"parameters changed within bounds", with([&](EncryptedFileFormat& e) { e.kdf = other_kdf; })},
        {"salt changed", with([](EncryptedFileFormat& e) { e.salt = "b3RoZXJzYWx0b3RoZXI"; })},
        {"payload too short", with([](EncryptedFileFormat& e) { e.payload_b64 = "AAAAAAAAAAAAAA=="; })},
        {"payload altered", with([&](EncryptedFileFormat& e) { e.payload_b64.replace(0, 1, flipped); })},
        {"sealed under another key",
         text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *test::random_key(), kSaltText, kdf))},
        {"format 3 under another key",
         sealed_by_hand(std::nullopt, kdf, std::string(kSaltText), *test::random_key(), cache_json(kSaltText, kdf))},
        {"opens but holds neither JSON form", sealed_by_hand(4, kdf, std::string(kSaltText), *key_, "[1,2]")},
    };
    std::filesystem::create_directories(dir());
    const std::string vault = test::make_envelope();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::reset_failed_decryptions();
        // Both files are written afresh for each case, because a successful unlock removes the
        // cache file of the case before.
        test::put_file(vault_path(), vault);
        test::put_file(dir() / kTokenCacheFile, c.bytes);
        // Two earlier wrong guesses: the right passphrase ends the count as a vault unlock does.
        EXPECT_FALSE(storage::unlock_vault(as_bytes(test::wrong_passphrase(1)), as_bytes(vault)).has_value());
        EXPECT_FALSE(storage::unlock_vault(as_bytes(test::wrong_passphrase(2)), as_bytes(vault)).has_value());
        ASSERT_EQ(core::failed_decryptions(), 2u);

        // The first round starts with two failed guesses and must bring the count to 0; the other
        // four must leave it there. Each round puts the cache back at its end, since the unlock
        // has just removed it.
        for (int typed = 0; typed < 5; ++typed) {
            SCOPED_TRACE(typed);
            auto r = unlock_token_cache(as_bytes(c.bytes), as_bytes(kPassphrase));
            ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind) << " " << r.error().reason;
            EXPECT_TRUE(r->cache_removed);
            EXPECT_TRUE(r->cache_gone);
            EXPECT_TRUE(hardening::keys_equal(*r->master_key, *key_));
            EXPECT_EQ(r->salt, kSaltText);
            EXPECT_EQ(r->kdf, kdf);
            EXPECT_EQ(core::failed_decryptions(), 0u);
            EXPECT_FALSE(fsutil::entry_exists(dir() / kTokenCacheFile));
            // Setting the cache aside must not touch the vault, so its bytes are compared with
            // what was written.
            EXPECT_EQ(test::read_file(vault_path()), vault);
            const auto lines = test::audit_lines_in(dir());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), (test::AuditLine{"WARN", std::string(kTokenCacheRemovedWarning), false}));
            test::put_file(dir() / kTokenCacheFile, c.bytes);
        }
    }
}

// The neighbours of the damaged cache: a wrong passphrase, a vault with a salt of its own, a
// damaged vault with and without an intact copy, nothing else to test against, the limit.
TEST_F(TokenCodec, ADamagedCacheStillCountsEveryGuessNothingElseProvesRight) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string other_key =
        text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *test::random_key(), kSaltText, kdf));
    // Twenty characters cut the JSON short, so this cache does not even parse, while other_key
    // parses and then fails to decrypt. As long as a vault or a copy of it lies in the directory,
    // both must behave alike.
    const std::string cut = other_key.substr(0, 20);
    std::filesystem::create_directories(dir());
    const std::string vault = test::make_envelope();
    auto altered_vault = *storage::parse_envelope(as_bytes(vault));
    // Swaps four characters in the middle without changing the length, so the envelope still
    // parses and only opening the payload fails.
    altered_vault.payload_b64.replace(altered_vault.payload_b64.size() / 2, 4, "AAAA");
    const std::string damaged_vault = text_of(altered_vault);

    for (const std::string& cache : {other_key, cut}) {
        SCOPED_TRACE(cache.size());
        // Empties the whole directory, audit log included, so each block below sees only its own
        // files and log lines. Extra files must therefore be added after the call.
        const auto reset = [&](const std::optional<std::string>& local) {
            core::reset_failed_decryptions();
            std::filesystem::remove_all(dir());
            std::filesystem::create_directories(dir());
            if (local) test::put_file(vault_path(), *local);
            test::put_file(dir() / kTokenCacheFile, cache);
        };

        // Wrong passphrases: each new one counted once, a repeat not at all, the cache kept.
        reset(vault);
        EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(cache), as_bytes(test::wrong_passphrase(1)))),
                  CryptoError::master_decryption_failed(1));
        EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(cache), as_bytes(test::wrong_passphrase(1)))),
                  CryptoError::master_decryption_failed(1));
        EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(cache), as_bytes(test::wrong_passphrase(2)))),
                  CryptoError::master_decryption_failed(2));
        EXPECT_TRUE(fsutil::entry_exists(dir() / kTokenCacheFile));
        // Three attempts leave just two lines: the repeated guess is neither counted nor logged.
        EXPECT_EQ(test::audit_lines_in(dir()), (std::vector{test::warn_attempt(1), test::warn_attempt(2)}));

        // A local vault under a salt of its own: its key and salt carry the unlock.
        const std::string other_salt = "b3RoZXJzYWx0b3RoZXI";
        // The vault's salt differs from the one in the cache, so a key derived from the cache's
        // salt could not open it. The unlock must derive from the vault's own salt and return that
        // salt.
        reset(test::make_envelope(EnvelopeParts().with_salt(other_salt)));
        auto own = unlock_token_cache(as_bytes(cache), as_bytes(kPassphrase));
        ASSERT_TRUE(own.has_value());
        EXPECT_TRUE(
            hardening::keys_equal(*own->master_key, *test::master_key_for(EnvelopeParts().with_salt(other_salt))));
        EXPECT_EQ(own->salt, other_salt);

        // The vault damaged too and nothing else kept: the right passphrase is counted like any.
        reset(damaged_vault);
        EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(cache), as_bytes(kPassphrase))),
                  CryptoError::master_decryption_failed(1));
        EXPECT_TRUE(fsutil::entry_exists(dir() / kTokenCacheFile));

        // The vault damaged and its older save intact: right passphrase, the copy named, nothing
        // counted, nothing removed.
        reset(damaged_vault);
        // Written after the reset, which would otherwise have wiped it.
        test::put_file(dir() / kLegacyBackupFile, vault);
        auto copy = unlock_token_cache(as_bytes(cache), as_bytes(kPassphrase));
        ASSERT_FALSE(copy.has_value());
        // The copy proves the passphrase but the vault itself is still damaged, so the result is
        // an error that names the file to go back to, not an unlock.
        EXPECT_EQ(copy.error().kind, TokenCacheUnlockError::Kind::IntactCopy);
        EXPECT_EQ(copy.error().copy, kLegacyBackupFile);
        EXPECT_EQ(core::failed_decryptions(), 0u);
        EXPECT_TRUE(fsutil::entry_exists(dir() / kTokenCacheFile));
        EXPECT_EQ(test::read_file(vault_path()), damaged_vault);

        // Four wrong guesses before: the right passphrase still opens and ends the count.
        reset(vault);
        // The guesses must differ from one another, since a repeated one would not raise the count
        // to 4.
        for (int i = 1; i <= 4; ++i)
            EXPECT_FALSE(storage::unlock_vault(as_bytes(test::wrong_passphrase(i)), as_bytes(vault)).has_value());
        EXPECT_EQ(core::failed_decryptions(), 4u);
        ASSERT_TRUE(unlock_token_cache(as_bytes(cache), as_bytes(kPassphrase)).has_value());
        EXPECT_EQ(core::failed_decryptions(), 0u);
    }

    // Nothing at all to test the passphrase against: a cache nobody can parse is set aside as
    // unusable, nothing counted; one that parses is counted as a guess it did not open with.
    core::reset_failed_decryptions();
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    test::put_file(dir() / kTokenCacheFile, cut);
    // No vault is left here, and the cut cache holds no readable envelope to test a guess against.
    // The result is therefore Unusable with the parser's reason, not a crypto error, and the file
    // is gone afterwards.
    auto unusable = unlock_token_cache(as_bytes(cut), as_bytes(kPassphrase));
    ASSERT_FALSE(unusable.has_value());
    EXPECT_EQ(unusable.error().kind, TokenCacheUnlockError::Kind::Unusable);
    EXPECT_EQ(unusable.error().reason.rfind("Corrupted token cache: ", 0), 0u) << unusable.error().reason;
    EXPECT_TRUE(unusable.error().cache_gone);
    EXPECT_FALSE(fsutil::entry_exists(dir() / kTokenCacheFile));
    EXPECT_EQ(core::failed_decryptions(), 0u);
    // This cache has a readable envelope, so the passphrase can be tested against it, and failing
    // to open it counts as guess 1.
    test::put_file(dir() / kTokenCacheFile, other_key);
    EXPECT_EQ(crypto_error_of(unlock_token_cache(as_bytes(other_key), as_bytes(kPassphrase))),
              CryptoError::master_decryption_failed(1));
}

// A tokencache.enc that cannot be read at all gives its real reason and never stands in the way of
// the vault beside it.
TEST_F(TokenCodec, AnUnreadableCacheLeavesTheVaultToTestThePassphrase) {
    namespace fs = std::filesystem;
    const fs::path cache = dir() / kTokenCacheFile;
    // One way of making the cache unreadable. The make step puts it on disk, reason is the text
    // the reader must give for it, and removable says whether the unlock can clear it away.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
        bool removable = true;
    };
    // Windows refuses a directory at the path itself, before opening it.
    const std::string directory_reason(test::kWindows ? fsutil::kPathNotRegularNonSymlink : fsutil::kPathNotRegular);
    std::vector<Case> cases = {
        {"an empty directory", [&] { fs::create_directory(cache); }, directory_reason},
        {"a directory with a file in it",
         [&] {
             fs::create_directory(cache);
             // The file inside keeps the directory from being removed, which makes this the one
             // case where the entry stays on disk.
             test::put_file(cache / "x", "x");
         },
         directory_reason, false},
        {"over the size limit",
         [&] {
             test::put_file(cache, "{");
             // Grows the file to one byte past the limit without writing a large test file.
             fs::resize_file(cache, storage::kMaxEnvelopeBytes + 1);
         },
         std::string(fsutil::kFileTooLarge)},
    };
    // Windows has no named pipes in the file system.
    if (!test::kWindows)
        cases.push_back(
            {"a pipe", [&] { ASSERT_EQ(test::make_fifo(cache), 0); }, std::string(fsutil::kPathNotRegular)});
    const std::string vault = test::make_envelope();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same state is built twice: with a vault that can test the passphrase, and with
        // nothing beside the cache.
        for (const bool with_vault : {true, false}) {
            SCOPED_TRACE(with_vault);
            core::reset_failed_decryptions();
            fs::remove_all(dir());
            fs::create_directories(dir());
            if (with_vault) test::put_file(vault_path(), vault);
            c.make();
            // The unlock below gets this error in place of the cache's bytes, so the reader must
            // fail first and with the expected reason.
            auto read = storage::read_vault_file(cache);
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(fsutil::to_string(read.error()), c.reason);
            auto r = unlock_beside_unreadable_token_cache(read.error(), as_bytes(kPassphrase));
            // Holds with and without a vault: the right passphrase is never counted merely because
            // the cache could not be read.
            EXPECT_EQ(core::failed_decryptions(), 0u);
            EXPECT_EQ(fsutil::entry_exists(cache), !c.removable);
            if (with_vault) {
                ASSERT_TRUE(r.has_value());
                EXPECT_TRUE(r->cache_removed);
                // The two flags differ for the directory with a file in it: cache_removed is still
                // true because the cache is out of use, while cache_gone is false because the
                // entry remains on disk.
                EXPECT_EQ(r->cache_gone, c.removable);
                EXPECT_TRUE(hardening::keys_equal(*r->master_key, *key_));
                // A wrong passphrase is still a guess the vault tested.
                EXPECT_EQ(crypto_error_of(
                              unlock_beside_unreadable_token_cache(read.error(), as_bytes(test::kWrongPassphrase))),
                          CryptoError::master_decryption_failed(1));
            } else {
                // Without a vault nothing can test the passphrase, so the caller gets the read
                // error's own text as the reason, not a failed guess.
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().kind, TokenCacheUnlockError::Kind::Unusable);
                EXPECT_EQ(r.error().reason, c.reason);
                EXPECT_EQ(r.error().cache_gone, c.removable);
            }
        }
    }
    // No permission (not reproducible for root, so the error as the reader gives it).
    test::put_file(vault_path(), vault);
    const fsutil::IoError denied{fsutil::IoErrorKind::PermissionDenied, EACCES, "Permission denied"};
    core::reset_failed_decryptions();
    // The vault alone is enough to unlock. Once it is removed below, the same error becomes the
    // reason for the failure.
    ASSERT_TRUE(unlock_beside_unreadable_token_cache(denied, as_bytes(kPassphrase)).has_value());
    fs::remove(vault_path());
    auto alone = unlock_beside_unreadable_token_cache(denied, as_bytes(kPassphrase));
    ASSERT_FALSE(alone.has_value());
    // The error number is added to the message: EACCES is 13, which gives "(os error 13)".
    EXPECT_EQ(alone.error().reason, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tarnwick::drive
