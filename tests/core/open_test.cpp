/*
 * Exercises three ways of handling a vault envelope: checking its shape without a key, opening it
 * with a key already derived, and unlocking it from a typed passphrase. Small helpers reduce each
 * outcome to a text, either the error's or "ok", so tables of rows can state what each path says
 * about the same bytes. The fixture gives each test a populated data directory and a cleared
 * failure counter, while two derived keys are shared by the whole suite. That counter, the audit
 * log and the remembered key derivation parameters outlive a single call, so the order of rows and
 * calls matters wherever they are compared.
 */
#include "storage/open.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "storage/attempts.h"
#include "storage/kdf.h"
#include "storage/vault_payload.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::as_bytes;
using test::EnvelopeParts;
using test::kPassphrase;
using test::kSaltText;
using test::kWrongPassphrase;

// Stands for success among the error texts, so one string comparison covers both outcomes and a
// mismatch prints the actual error.
const std::string kOk = "ok";

// Takes no key, so it can judge only what lies outside the encrypted payload. A tampered payload
// or one that does not hold a vault still comes back as "ok" here.
std::string validate_text(const std::string& bytes) {
    auto r = parse_vault_envelope(as_bytes(bytes));
    return r.has_value() ? kOk : r.error().fmt();
}

// Both forms of the open, which must agree on every text.
std::string open_text(const std::string& bytes, const hardening::LockedKey& key) {
    // The first form reads the caller's bytes through a view; the second is handed a SecretBytes
    // of its own, built from the same text. `bytes` therefore has to stay unchanged between the
    // two calls for the comparison to mean anything.
    auto r = open_vault_envelope(as_bytes(bytes), key);
    const std::string text = r.has_value() ? kOk : r.error().fmt();
    auto in_place = open_vault_envelope(SecretBytes(as_bytes(bytes).data(), bytes.size()), key);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // cannot be used in a function that returns a string. A disagreement is recorded and the first
    // form's text is still returned.
    EXPECT_EQ(in_place.has_value() ? kOk : in_place.error().fmt(), text) << "opened where the payload lies";
    // Equal texts alone would not show that both forms produced the same vault, so the contents
    // and the etag are compared too, but only when both results hold a value to look at.
    if (r.has_value() && in_place.has_value()) {
        EXPECT_TRUE(vault::Vault::is_identical(r->vault, in_place->vault));
        EXPECT_EQ(r->etag, in_place->etag);
    }
    return text;
}

// Unlike the other two helpers this one can leave traces: a refused passphrase can raise the
// failure counter and add an audit line, and a successful unlock replaces the remembered
// parameters. Tests that check that state must account for each call.
std::string unlock_text(std::string_view passphrase, const std::string& bytes) {
    auto r = unlock_vault(as_bytes(passphrase), as_bytes(bytes));
    return r.has_value() ? kOk : r.error().fmt();
}

// A chain of folders `levels` deep below the root.
vault::Vault deep_vault(std::size_t levels) {
    // With `levels` 0 the sample vault comes back unchanged. With 2, the root gains "level-0",
    // which in turn holds "level-1".
    vault::Vault v = test::sample_vault();
    vault::Folder* at = &v.root;
    for (std::size_t i = 0; i < levels; ++i) {
        vault::Folder f;
        f.id = "level-" + std::to_string(i);
        f.name = "Level";
        at->subfolders.push_back(std::move(f));
        // Moving down to the new folder keeps the pointer valid: the next push_back grows that
        // folder's own list, not the list that contains it, so nothing `at` points to is
        // relocated.
        at = &at->subfolders.back();
    }
    return v;
}

// Changes the salt in the envelope and leaves the encrypted payload as it was. That suits rows
// where the salt text itself must be refused, because no decryption has to succeed afterwards.
std::string with_salt(std::string envelope_json, std::string_view salt) {
    auto env = parse_envelope(as_bytes(envelope_json));
    EXPECT_TRUE(env.has_value());
    env->salt = std::string(salt);
    return test::envelope_text(*env);
}

// Each test sees a data directory holding a vault and its companion files, and a counter at 0.
class Open : public test::LocalEnvTest {
  protected:
    // The base class sets up first and tears down last, so the data directory is looked up and
    // filled inside the environment it provides. The counter is not a member of the fixture, hence
    // the reset at both ends: no count leaks in from an earlier test or out to a later one.
    void SetUp() override {
        LocalEnvTest::SetUp();
        storage::reset_failed_decryptions();
        dir_ = user_data_path();
        test::populate_data_dir(dir_, test::make_envelope());
    }
    void TearDown() override {
        storage::reset_failed_decryptions();
        LocalEnvTest::TearDown();
    }

    // The keys are derived once for the suite because key derivation is slow by design. They fit
    // envelopes made with the default parts; a test that changes the passphrase or the parameters
    // has to derive its own.
    static void SetUpTestSuite() {
        key_ = test::master_key_for();
        wrong_key_ = test::master_key_for(EnvelopeParts().with_passphrase(std::string(kWrongPassphrase)));
    }
    // Releases the suite's references here instead of leaving them to the destruction of statics
    // at program exit.
    static void TearDownTestSuite() {
        key_.reset();
        wrong_key_.reset();
    }

    fs::path dir_;
    static inline hardening::SharedKey key_;
    static inline hardening::SharedKey wrong_key_;
};

TEST_F(Open, EachRefusalHasItsOwnTextAndLeavesTheDataDirectoryAlone) {
    // 40 bytes encode to 56 base64 characters ending in "==", so stripping the padding leaves 54.
    // 39 bytes divide evenly by three and encode to 52 characters with no padding, so that row can
    // fail for its length alone.
    const std::vector<unsigned char> forty(40, 0x5A);
    const std::vector<unsigned char> thirty_nine(39, 0x5A);
    std::string forty_unpadded = test::b64(forty);
    while (forty_unpadded.back() == '=') forty_unpadded.pop_back();
    // The payload is decoded as its nonce (the first 32 characters) and the rest apart: a stray
    // "=" that would pass for padding at the end of the nonce's characters, and a character
    // outside the alphabet past them, are refused as in the whole text.
    std::string padding_in_nonce = test::b64(forty);
    // Indexes 30 and 31 are the last two of the 32 characters that decode to the 24 nonce bytes. A
    // decoder given just that part would see well-placed padding, although it is in the middle of
    // the whole text.
    padding_in_nonce[30] = padding_in_nonce[31] = '=';
    std::string bad_after_nonce = test::b64(forty);
    // Index 40 lies past the 32 nonce characters and before the final padding, so the fault falls
    // in the second part of the decoding.
    bad_after_nonce[40] = '@';

    // Flips one bit of byte 30, which is past the 24-byte nonce and so in the encrypted part. The
    // result is still valid base64 of the same length, which leaves decryption as the step that
    // must notice.
    std::string tampered;
    {
        auto env = test::envelope_of({});
        auto blob = decode_payload_b64(env.payload_b64);
        ASSERT_TRUE(blob.has_value());
        (*blob)[30] ^= 0x01;
        env.payload_b64 = test::b64(*blob);
        tampered = test::envelope_text(env);
    }
    const std::string not_envelope = R"({"salt":"c29tZXNhbHRzb21lc2FsdA"})";
    // The parsers' own messages are taken from the parsers, so the rows pin down the prefix each
    // path puts before them and not the wording of the JSON errors.
    const std::string envelope_parse_error = parse_envelope(as_bytes(not_envelope)).error().message;
    const std::string vault_parse_error = parse_vault(as_bytes("not a vault")).error().message;
    const std::string good = test::make_envelope();
    // The payload's first character written as an escape, which the reader decodes into a copy.
    std::string escaped_payload = good;
    {
        const std::string key = "\"payload_b64\":\"";
        const std::size_t at = escaped_payload.find(key);
        ASSERT_NE(at, std::string::npos);
        char hex[7];
        std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(escaped_payload[at + key.size()]));
        escaped_payload.replace(at + key.size(), 1, hex);
    }
    const std::string newer = "This vault uses a newer Tarnwick format (v5). Please update Tarnwick before opening it.";
    const std::string bad_kdf = "Cryptographic error: KeyDerivationFailed";
    const std::string bad_salt = "Format error: Invalid salt string in vault file";
    const std::string decryption_failed = "Cryptographic error: DecryptionFailed";

    // Wrong: the wrong passphrase for unlocking, the key it gives for opening.
    enum class Guess { Right, Wrong, NotUtf8 };
    // One envelope with the text expected from each path. The columns differ on purpose: for
    // m_cost 1024, validation and opening report KeyDerivationFailed, while unlocking names the
    // value and its range. A 39-byte payload is "too short" to validation and unlocking but a
    // failed decryption to opening.
    struct Row {
        const char* name;
        Guess guess;
        std::string bytes;
        std::optional<std::string> validate;  // none: not asked of this path
        std::optional<std::string> open;
        std::optional<std::string> unlock;
    };
    // Rows run from top to bottom and share the failure counter and the audit log, so a new row's
    // place matters. Several form boundary pairs or test one fault at a time: 16 folder levels
    // pass and 17 are refused, and each parameter row has a single value out of range with the
    // others inside their bounds.
    const Row rows[] = {
        {"not an envelope", Guess::Right, not_envelope, "Format error: Vault envelope is not valid",
         "Format error: Corrupted format: " + envelope_parse_error, "Format error: " + envelope_parse_error},
        {"format version 5", Guess::Right, test::make_envelope(EnvelopeParts().with_format(5)), newer, newer, newer},
        {"format version 1", Guess::Right, test::make_envelope(EnvelopeParts().with_format(1)),
         "This vault uses a newer Tarnwick format (v1). Please update Tarnwick before opening it.",
         "This vault uses a newer Tarnwick format (v1). Please update Tarnwick before opening it.",
         "This vault uses a newer Tarnwick format (v1). Please update Tarnwick before opening it."},
        {"parameters out of bounds", Guess::Right,
         test::make_envelope(
             EnvelopeParts().with_kdf(KdfParams{"argon2id", 1024, 2, 1}).with_payload_b64(test::b64(forty))),
         bad_kdf, bad_kdf, "Format error: Key derivation parameter m_cost 1024 is outside 19456 to 262144"},
        {"passes out of bounds", Guess::Right,
         test::make_envelope(
             EnvelopeParts().with_kdf(KdfParams{"argon2id", 19456, 7, 1}).with_payload_b64(test::b64(forty))),
         bad_kdf, bad_kdf, "Format error: Key derivation parameter t_cost 7 is outside 2 to 6"},
        {"lanes out of bounds", Guess::Right,
         test::make_envelope(
             EnvelopeParts().with_kdf(KdfParams{"argon2id", 19456, 2, 0}).with_payload_b64(test::b64(forty))),
         bad_kdf, bad_kdf, "Format error: Key derivation parameter p_cost 0 is outside 1 to 4"},
        {"algorithm not argon2id", Guess::Right,
         test::make_envelope(
             EnvelopeParts().with_kdf(KdfParams{"argon2i", 19456, 2, 1}).with_payload_b64(test::b64(forty))),
         bad_kdf, bad_kdf, "Format error: Key derivation algorithm is not argon2id"},
        {"salt of three characters", Guess::Right, with_salt(good, "abc"), bad_salt, std::nullopt, bad_salt},
        {"salt with an underscore", Guess::Right, with_salt(good, "c29tZXNhbHRz_21lc2FsdA"), bad_salt, std::nullopt,
         bad_salt},
        {"passphrase not UTF-8", Guess::NotUtf8, good, kOk, kOk, "Format error: Invalid UTF-8 passphrase"},
        {"payload not base64", Guess::Right, test::make_envelope(EnvelopeParts().with_payload_b64("@@@@")),
         "Format error: Vault payload is not valid base64", "Format error: Base64 decode failed",
         "Format error: Failed to decode base64 payload"},
        {"payload without its padding", Guess::Right,
         test::make_envelope(EnvelopeParts().with_payload_b64(forty_unpadded)),
         "Format error: Vault payload is not valid base64", "Format error: Base64 decode failed",
         "Format error: Failed to decode base64 payload"},
        {"payload with padding among the nonce's characters", Guess::Right,
         test::make_envelope(EnvelopeParts().with_payload_b64(padding_in_nonce)),
         "Format error: Vault payload is not valid base64", "Format error: Base64 decode failed",
         "Format error: Failed to decode base64 payload"},
        {"payload not base64 past the nonce", Guess::Right,
         test::make_envelope(EnvelopeParts().with_payload_b64(bad_after_nonce)),
         "Format error: Vault payload is not valid base64", "Format error: Base64 decode failed",
         "Format error: Failed to decode base64 payload"},
        {"payload of a nonce alone", Guess::Right,
         test::make_envelope(EnvelopeParts().with_payload_b64(test::b64(std::vector<unsigned char>(24, 0x5A)))),
         "Format error: Vault payload is too short", decryption_failed, "Format error: Vault payload is too short"},
        {"payload of 39 bytes", Guess::Right,
         test::make_envelope(EnvelopeParts().with_payload_b64(test::b64(thirty_nine))),
         "Format error: Vault payload is too short", decryption_failed, "Format error: Vault payload is too short"},
        {"payload not a vault", Guess::Right, test::make_envelope(EnvelopeParts().with_plaintext("not a vault")), kOk,
         "Format error: JSON parse error: " + vault_parse_error,
         "Format error: Vault JSON parse error: " + vault_parse_error},
        {"folders 17 levels deep", Guess::Right,
         test::make_envelope(EnvelopeParts().with_plaintext(test::vault_text(deep_vault(17)))), kOk,
         "Format error: Maximum folder nesting depth (16) exceeded",
         "Format error: Maximum folder nesting depth (16) exceeded"},
        {"payload with an escape", Guess::Right, escaped_payload, kOk, kOk, kOk},
        {"folders 16 levels deep", Guess::Right,
         test::make_envelope(EnvelopeParts().with_plaintext(test::vault_text(deep_vault(16)))), kOk, kOk, kOk},
        {"salts disagree", Guess::Right,
         test::make_envelope(
             EnvelopeParts().with_plaintext(test::vault_text(test::sample_vault("ZGlmZmVyZW50c2FsdA")))),
         kOk, "Format error: Envelope salt does not match authenticated vault salt",
         "Format error: Envelope salt does not match authenticated vault salt"},
        // Last: every row above that gets past decryption sets the counter back to 0.
        {"wrong passphrase", Guess::Wrong, good, kOk, decryption_failed,
         "Cryptographic error: MasterDecryptionFailed(1)"},
        // Not counted: the intact local_vault.enc in the data directory opens with the passphrase.
        {"tampered payload", Guess::Right, tampered, kOk, decryption_failed,
         "Format error: Vault file is damaged; a backup copy opens with this passphrase: local_vault.enc"},
    };

    // Taken once before the loop, so a file changed by one row also shows up as a difference in
    // the rows after it.
    const test::DirSnapshot before = test::snapshot(dir_, false);
    std::vector<test::AuditLine> expected_log;
    int counted = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.validate) {
            EXPECT_EQ(validate_text(row.bytes), *row.validate);
        }
        if (row.open) {
            // A guess of NotUtf8 still uses the right key, since no passphrase takes part in this
            // path; that row therefore expects "ok" here and a refusal from unlocking.
            EXPECT_EQ(open_text(row.bytes, row.guess == Guess::Wrong ? *wrong_key_ : *key_), *row.open);
        }
        if (row.unlock) {
            // The bytes 0xFF and 0xFE cannot occur in well-formed UTF-8, so this passphrase is
            // refused whatever normalization would do.
            const std::string_view passphrase = row.guess == Guess::Wrong     ? kWrongPassphrase
                                                : row.guess == Guess::NotUtf8 ? std::string_view("pass\xFF\xFEword")
                                                                              : kPassphrase;
            // Sets a known value before each unlock, so the check below can tell that a refused
            // unlock left the remembered parameters alone. Without it, a value left by an earlier
            // successful row would be compared instead.
            remember_session_kdf(KdfParams::recommended());
            EXPECT_EQ(unlock_text(passphrase, row.bytes), *row.unlock);
            if (*row.unlock != kOk) {
                EXPECT_EQ(storage::session_kdf_params(), KdfParams::recommended());
            }
            // Only a refused passphrase is expected to count. The "wrong passphrase" row takes
            // `counted` from 0 to 1 and adds one log line; the tampered row after it adds nothing,
            // so the counter must still read 1.
            if (row.unlock->starts_with("Cryptographic error: MasterDecryptionFailed"))
                expected_log.push_back(test::warn_attempt(++counted));
        }
        EXPECT_EQ(storage::failed_decryptions(), static_cast<std::uint32_t>(counted));
        EXPECT_EQ(test::snapshot(dir_, false), before);
        EXPECT_EQ(test::audit_lines_in(dir_), expected_log);
    }
}

TEST_F(Open, SizeLimitIsSixtyFourMebibytesInclusive) {
    std::string padded = test::make_envelope();
    // Spaces after the closing brace keep the JSON valid, so size is the only thing that changes
    // between the accepted text and the one that is a single byte longer.
    padded.resize(kMaxEnvelopeBytes, ' ');  // trailing JSON white space
    EXPECT_EQ(validate_text(padded), kOk);
    padded.push_back(' ');
    EXPECT_EQ(validate_text(padded), "Format error: Vault file is too large");
    // Opening with a key trusts its source and does not measure.
    EXPECT_EQ(open_text(padded, *key_), kOk);
}

// The file reader refuses by the size before reading, with the error validation gives.
TEST_F(Open, VaultFileReaderHoldsToTheEnvelopeCap) {
    const fs::path file = dir_ / "big.enc";
    for (const std::size_t size : {kMaxEnvelopeBytes, kMaxEnvelopeBytes + 1}) {
        SCOPED_TRACE(size);
        test::put_file(file, "");
        // Extends the empty file with zero bytes up to the wanted size. The content is no
        // envelope, which does not matter: the reader has to judge the size and return the bytes,
        // not parse them.
        fs::resize_file(file, size);
        auto r = read_vault_file(file);
        if (size <= kMaxEnvelopeBytes) {
            ASSERT_TRUE(r.has_value()) << fsutil::to_string(r.error());
            EXPECT_EQ(r->size(), size);
        } else {
            ASSERT_FALSE(r.has_value());
            // The file error is converted to a StorageError first, so its text can be compared
            // with the one validation gives for oversized bytes.
            EXPECT_EQ(StorageError::from(r.error()).fmt(), "Format error: Vault file is too large");
        }
    }
}

TEST_F(Open, OlderFormatsUseTheMasterKeyWithoutAssociatedData) {
    struct Case {
        const char* name;
        EnvelopeParts parts;
        KdfParams effective;
    };
    // Three passes, with the fields in the order algorithm, m_cost, t_cost, p_cost. The value is
    // inside the accepted range of 2 to 6.
    const KdfParams costlier{"argon2id", 19456, 3, 1};
    const Case cases[] = {
        {"no format_version, kdf present: format 3", EnvelopeParts().with_format(std::nullopt).with_kdf(costlier),
         costlier},
        {"format_version 3 written", EnvelopeParts().with_format(3).with_kdf(costlier), costlier},
        {"no format_version, no kdf: format 2, legacy parameters",
         EnvelopeParts().with_format(std::nullopt).with_kdf(std::nullopt), KdfParams::legacy()},
        {"format_version 2 written", EnvelopeParts().with_format(2).with_kdf(std::nullopt), KdfParams::legacy()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = test::make_envelope(c.parts);
        EXPECT_EQ(validate_text(bytes), kOk);
        // The key is derived from the case's own parts, because the parameters vary from case to
        // case and a key made with others would not decrypt the payload.
        EXPECT_EQ(open_text(bytes, *test::master_key_for(c.parts)), kOk);
        auto r = unlock_vault(as_bytes(kPassphrase), as_bytes(bytes));
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        // Shows which parameters were really used: those written in the envelope for format 3, and
        // the legacy set for format 2, where the envelope has no kdf to read.
        EXPECT_EQ(r->kdf, c.effective);
        EXPECT_TRUE(vault::Vault::is_identical(r->vault, test::sample_vault()));
    }
}

TEST_F(Open, PaddedAndUnpaddedSaltTextsAreTheSameSalt) {
    const std::string padded_salt = std::string(kSaltText) + "==";
    for (std::optional<std::uint32_t> format : {std::optional<std::uint32_t>(4), std::optional<std::uint32_t>()}) {
        SCOPED_TRACE(format ? "format 4" : "format 3");
        // The vault inside carries the unpadded spelling; the envelope the padded one.
        const std::string bytes = test::make_envelope(EnvelopeParts().with_format(format).with_salt(padded_salt));
        EXPECT_EQ(validate_text(bytes), kOk);
        EXPECT_EQ(open_text(bytes, *key_), kOk);
        auto r = unlock_vault(as_bytes(kPassphrase), as_bytes(bytes));
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        // The same key from both spellings shows that the padding characters do not enter the
        // derivation. The returned salt keeps the envelope's spelling all the same; it is not
        // rewritten to the unpadded form.
        EXPECT_TRUE(hardening::keys_equal(*r->master_key, *key_));
        EXPECT_EQ(r->salt, padded_salt);
    }
}

TEST_F(Open, OlderFormatsTryTheTypedBytesThenTheNfcFormAndFormatFourOnlyNfc) {
    // Both strings look alike on screen but differ in bytes: é is C3 A9 when composed, and "e"
    // followed by CC 81 when decomposed; î is C3 AE, or "i" followed by CC 82. NFC turns the
    // second string into the first.
    const std::string composed = "caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt";
    const std::string decomposed = "cafe\xCC\x81 au lait, s'il vous plai\xCC\x82t";
    struct Case {
        const char* name;
        EnvelopeParts parts;
        std::string typed;
    };
    // In the first case the typed bytes give a key that fails, and the NFC form then gives the one
    // that fits. In the second the typed bytes fit at once, and normalizing them straight away
    // would have lost the right key.
    const Case cases[] = {
        {"format 3 keyed from the NFC form, typed decomposed (second key)",
         EnvelopeParts().with_format(std::nullopt).with_passphrase(composed), decomposed},
        {"format 3 keyed from decomposed bytes, typed so (first key)",
         EnvelopeParts().with_format(std::nullopt).with_passphrase(decomposed).keyed_from_typed_bytes(), decomposed},
        {"format 3 keyed from the NFC form, typed composed",
         EnvelopeParts().with_format(std::nullopt).with_passphrase(composed), composed},
        {"format 4, typed decomposed", EnvelopeParts().with_passphrase(composed), decomposed},
        {"format 4, typed composed", EnvelopeParts().with_passphrase(composed), composed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = unlock_vault(as_bytes(c.typed), as_bytes(test::make_envelope(c.parts)));
        ASSERT_TRUE(r.has_value()) << r.error().fmt();
        // The key that opened the payload is the one the session keeps.
        EXPECT_TRUE(hardening::keys_equal(*r->master_key, *test::master_key_for(c.parts)));
    }
    // Format 4 never tries the bytes as typed: a vault keyed from them stays shut.
    const EnvelopeParts typed_bytes_v4 = EnvelopeParts().with_passphrase(decomposed).keyed_from_typed_bytes();
    // NFC turns the typed text into the composed form, whose key does not match. The intact vault
    // in the data directory has a different passphrase, so the failure counts as a wrong
    // passphrase and not as damage, and it is number 1 because the successful unlocks above left
    // no count.
    EXPECT_EQ(unlock_text(decomposed, test::make_envelope(typed_bytes_v4)),
              "Cryptographic error: MasterDecryptionFailed(1)");
}

TEST_F(Open, EmptyVaultSaltIsTakenFromTheEnvelope) {
    const std::string bytes =
        test::make_envelope(EnvelopeParts().with_plaintext(test::vault_text(test::sample_vault(""))));
    // Both the path with a key and the path with a passphrase are checked: each must return a
    // vault whose salt is the envelope's.
    auto opened = open_vault_envelope(as_bytes(bytes), *key_);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_EQ(opened->vault.salt, kSaltText);
    auto unlocked = unlock_vault(as_bytes(kPassphrase), as_bytes(bytes));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().fmt();
    EXPECT_EQ(unlocked->vault.salt, kSaltText);
}

TEST_F(Open, UnlockHandsBackWhatTheSessionNeedsAndRemembersTheParameters) {
    const KdfParams params{"argon2id", 19456, 3, 1};
    const EnvelopeParts parts = EnvelopeParts().with_kdf(params).with_etag("\"etag-7\"");
    const std::string bytes = test::make_envelope(parts);
    // Puts another set in place first, so the later check shows that the successful unlock
    // replaced it with the envelope's parameters.
    remember_session_kdf(KdfParams::recommended());

    auto r = unlock_vault(as_bytes(kPassphrase), as_bytes(bytes));
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    EXPECT_TRUE(vault::Vault::is_identical(r->vault, test::sample_vault()));
    EXPECT_EQ(r->salt, kSaltText);
    EXPECT_EQ(r->kdf, params);
    // The inner quotation marks belong to the etag's value and must survive the trip through JSON.
    EXPECT_EQ(r->etag, std::optional<std::string>("\"etag-7\""));
    EXPECT_TRUE(hardening::keys_equal(*r->master_key, *test::master_key_for(parts)));
    EXPECT_EQ(storage::session_kdf_params(), params);

    // The key handed back is enough to open the same bytes again, so a session need not keep the
    // passphrase for that.
    auto opened = open_vault_envelope(as_bytes(bytes), *r->master_key);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_EQ(opened->etag, std::optional<std::string>("\"etag-7\""));
    auto no_etag = open_vault_envelope(as_bytes(test::make_envelope()), *key_);
    ASSERT_TRUE(no_etag.has_value());
    // A missing etag has to arrive as no value at all, distinct from an empty text.
    EXPECT_EQ(no_etag->etag, std::nullopt);
}

TEST_F(Open, OpeningWithAWrongKeyNeverCounts) {
    const std::string bytes = test::make_envelope();
    // Each open_text call opens twice, so this makes twelve failed decryptions. None may raise the
    // counter or create the audit log; the single unlock that follows does count, as number 1.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(open_text(bytes, *wrong_key_), "Cryptographic error: DecryptionFailed");
    EXPECT_EQ(storage::failed_decryptions(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / core::kAuditLogFile));
    EXPECT_EQ(unlock_text(kWrongPassphrase, bytes), "Cryptographic error: MasterDecryptionFailed(1)");
    EXPECT_EQ(storage::failed_decryptions(), 1u);
}

// Absent and unusable parameters are kept apart: an envelope without kdf yields the legacy set,
// but a t_cost of 7, outside 2 to 6, yields nothing and is neither clamped nor replaced by a
// default.
TEST_F(Open, LocalParametersAreReadFromTheVaultFileOrNotAtAll) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no local_vault.enc
        std::optional<KdfParams> expected;
    };
    const KdfParams params{"argon2id", 65536, 3, 1};
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"not an envelope", "[]", std::nullopt},
        {"parameters out of bounds",
         test::make_envelope(EnvelopeParts().with_kdf(KdfParams{"argon2id", 19456, 7, 1}).with_payload_b64("")),
         std::nullopt},
        {"no kdf: the legacy set", test::make_envelope(EnvelopeParts().with_kdf(std::nullopt).with_payload_b64("")),
         KdfParams::legacy()},
        {"kdf given", test::make_envelope(EnvelopeParts().with_kdf(params).with_payload_b64("")), params},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already put a vault in the data directory, and each case leaves its own file
        // behind, so the old one goes first. fs::remove just returns false when there is nothing
        // to delete, which covers the case after "no file".
        fs::remove(core::local_vault_path());
        if (c.file) test::put_file(core::local_vault_path(), *c.file);
        EXPECT_EQ(read_local_kdf_params(), c.expected);
    }
}

}  // namespace
}  // namespace tarnwick::storage
