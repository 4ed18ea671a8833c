#include "drive/token_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "storage/attempts.h"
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
    const std::uint32_t effective = format.value_or(kdf ? 3 : 2);
    const auto key = storage::token_cache_key(master.bytes(), effective);
    std::vector<unsigned char> aad;
    if (effective == 4) aad = *storage::token_cache_aad(e, *kdf);
    e.payload_b64 = test::b64(*storage::seal_blob(as_bytes(plaintext), key->bytes(), aad));
    return text_of(e);
}

std::string decode_text(const std::string& bytes, const hardening::LockedKey& key) {
    auto r = decode_token_cache(as_bytes(bytes), key);
    return r.has_value() ? "ok" : r.error();
}

class TokenCodec : public test::StorageTest {
  protected:
    void SetUp() override {
        test::StorageTest::SetUp();
        storage::reset_failed_decryptions();
    }
    void TearDown() override {
        storage::reset_failed_decryptions();
        test::StorageTest::TearDown();
    }
    hardening::SharedKey key_ = test::master_key_for();
};

TEST_F(TokenCodec, CurrentFormRoundTripsAndHoldsNoTokenText) {
    auto env = encrypt_token_cache(as_bytes(cache_json(kSaltText, KdfParams::legacy())), *key_, kSaltText,
                                   KdfParams::legacy());
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->format_version, 4u);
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
    const std::string good = sealed_by_hand(4, kdf, std::string(kSaltText), *key_, cache_json(kSaltText, kdf));
    KdfParams weak = kdf;
    weak.m_cost = 8;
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
    EXPECT_EQ(decode_text("{", *key_).rfind("Corrupted token cache: ", 0), 0u);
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
    EXPECT_EQ(decode_text(v2, *key_), "ok");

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
    const std::vector<Case> cases = {
        {"no local vault", std::nullopt, 4u},
        {"format 4", EnvelopeParts(), 4u},
        {"format 3, same salt", EnvelopeParts().with_format(std::nullopt), std::nullopt},
        {"format 3, other salt", EnvelopeParts().with_format(std::nullopt).with_salt("b3RoZXJzYWx0b3RoZXI"), 4u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(vault_path());
        if (c.local) {
            std::filesystem::create_directories(dir());
            test::put_file(vault_path(), test::make_envelope(*c.local));
        }
        auto env = write_token_cache(as_bytes(plain), *key_, kSaltText, kdf, dir() / core::kTokenCacheFile);
        ASSERT_TRUE(env.has_value()) << env.error();
        EXPECT_EQ(env->format_version, c.expected_format);
        EXPECT_EQ(decode_text(text_of(*env), *key_), "ok");
    }
    auto seven = *storage::parse_envelope(as_bytes(test::make_envelope()));
    seven.format_version = 7;
    test::put_file(vault_path(), text_of(seven));
    auto refused = write_token_cache(as_bytes(plain), *key_, kSaltText, kdf, dir() / core::kTokenCacheFile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Refusing to overwrite token cache: local vault uses newer format v7");
}

TEST_F(TokenCodec, KeyTagIgnoresSaltPaddingOnly) {
    const auto other_key = test::random_key();
    EXPECT_EQ(token_cache_key_tag(*key_, "c2FsdA=="), token_cache_key_tag(*key_, "c2FsdA"));
    EXPECT_NE(token_cache_key_tag(*key_, "c2FsdA"), token_cache_key_tag(*key_, "c2FsdB"));
    EXPECT_NE(token_cache_key_tag(*key_, "c2FsdA"), token_cache_key_tag(*other_key, "c2FsdA"));
}

TEST_F(TokenCodec, PassphraseUnlockSharesTheVaultsAttemptCounter) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string file = text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *key_, kSaltText, kdf));

    auto wrong = unlock_token_cache(as_bytes(file), as_bytes(test::kWrongPassphrase));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), CryptoError::master_decryption_failed(1));
    const std::string vault = test::make_envelope();
    EXPECT_FALSE(storage::unlock_vault(as_bytes(test::kWrongPassphrase), as_bytes(vault)).has_value());
    EXPECT_EQ(storage::failed_decryptions(), 2u);
    auto third = unlock_token_cache(as_bytes(file), as_bytes(test::kWrongPassphrase));
    EXPECT_EQ(third.error(), CryptoError::master_decryption_failed(3));

    auto right = unlock_token_cache(as_bytes(file), as_bytes(kPassphrase));
    ASSERT_TRUE(right.has_value());
    EXPECT_TRUE(hardening::keys_equal(*right->master_key, *key_));
    EXPECT_EQ(right->salt, kSaltText);
    EXPECT_EQ(right->kdf, kdf);
    EXPECT_FALSE(right->cache_removed);
    EXPECT_EQ(storage::failed_decryptions(), 0u);

    auto newer = *storage::parse_envelope(as_bytes(file));
    newer.format_version = 5;
    EXPECT_EQ(unlock_token_cache(as_bytes(text_of(newer)), as_bytes(kPassphrase)).error(),
              CryptoError::unsupported_format_version(5));
}

TEST_F(TokenCodec, DecomposedPassphraseOpensAFormat3CacheSealedUnderItsComposedForm) {
    const KdfParams kdf = KdfParams::legacy();
    const std::string composed = "caf\xC3\xA9 au lait passphrase";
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
    test::put_file(vault_path(), test::make_envelope());
    // Sealed with the right salt and parameters under a key this passphrase does not give.
    const std::string damaged =
        text_of(*encrypt_token_cache(as_bytes(cache_json(kSaltText, kdf)), *test::random_key(), kSaltText, kdf));
    test::put_file(dir() / core::kTokenCacheFile, damaged);

    auto r = unlock_token_cache(as_bytes(damaged), as_bytes(kPassphrase));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cache_removed);
    EXPECT_TRUE(hardening::keys_equal(*r->master_key, *key_));
    EXPECT_EQ(storage::failed_decryptions(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir() / core::kTokenCacheFile));
    EXPECT_TRUE(std::filesystem::exists(vault_path()));
    const auto lines = test::audit_lines_in(dir());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (test::AuditLine{"WARN", std::string(kTokenCacheRemovedWarning), false}));

    // A wrong passphrase opens neither: counted as usual, the cache kept.
    test::put_file(dir() / core::kTokenCacheFile, damaged);
    EXPECT_EQ(unlock_token_cache(as_bytes(damaged), as_bytes(test::kWrongPassphrase)).error(),
              CryptoError::master_decryption_failed(1));
    EXPECT_TRUE(std::filesystem::exists(dir() / core::kTokenCacheFile));
}

}  // namespace
}  // namespace tarnwick::drive
