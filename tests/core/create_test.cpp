/*
 * Checks vault creation from the passphrase rule to the files it leaves on disk. The policy test
 * compares the rule with the assessment that the screens show, and needs no files. The fixture
 * tests call either create_vault, which applies the whole policy, or create_vault_with_passphrase,
 * which skips the strength rule, and then look at three traces: the data directory, the session
 * KDF parameters and the returned error or vault. The session takes its parameters before the
 * save, so those parameters show how far a failed creation got.
 */
#include "storage/create.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/paths.h"
#include "entropy.h"
#include "storage/kdf.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "support/bytes.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

using tarnwick::test::is_uuid_v4;

namespace fs = std::filesystem;
using test::read_file;

// Long enough at 28 characters and rated at least 3 by the estimator, so it passes every rule of
// the policy.
constexpr std::string_view kStrong = "correct horse battery staple";

// The expected order is length, then UTF-8 validity, then strength. Each row of the table breaks a
// rule while meeting those before it, so a changed order shows up as a different refusal.
TEST(CreatePolicy, RulesApplyInOrderWithTheirOwnRefusals) {
    struct Case {
        const char* name;
        std::string passphrase;
        std::optional<StorageError> refusal;
    };
    std::string accented9;  // nine characters, eighteen bytes
    // A length rule counting bytes would see 18 and accept this text, while one counting
    // characters sees 9 and refuses it.
    for (int i = 0; i < 9; ++i) accented9 += "\u00e9";
    // The two rows of 0xFF bytes fix the order of the first two rules: nine such bytes are refused
    // as too short and ten as invalid UTF-8, so an undecodable byte still counts as one character.
    const std::vector<Case> cases = {
        {"nine characters, strong", "xK9#mP2$v", StorageError::passphrase_too_short(10)},
        {"nine accented letters", accented9, StorageError::passphrase_too_short(10)},
        {"nine bytes, not UTF-8", std::string(9, '\xff'), StorageError::passphrase_too_short(10)},
        {"ten bytes, not UTF-8", std::string(10, '\xff'), StorageError::format("Invalid UTF-8 passphrase")},
        {"ten of one letter", "aaaaaaaaaa",
         StorageError::passphrase_too_weak(entropy::passphrase_strength("aaaaaaaaaa"), 3)},
        // The Windows build's older estimator rates ten of one accented letter 4 (entropy_test).
        {"ten accented letters (twenty bytes)", accented9 + "\u00e9",
         test::kWindows
             ? std::nullopt
             : std::optional(StorageError::passphrase_too_weak(entropy::passphrase_strength(accented9 + "\u00e9"), 3))},
        {"strong", std::string(kStrong), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_passphrase_policy(test::as_bytes(c.passphrase));
        // The screens show the assessment while typing; it must announce the refusal the check makes.
        const PassphraseAssessment a = assess_passphrase(test::as_bytes(c.passphrase));
        EXPECT_EQ(a.refusal, c.refusal);
        // accepted() must be true exactly when no refusal is given, so a screen can use either of
        // the two.
        EXPECT_EQ(a.accepted(), !c.refusal.has_value());
        if (!c.refusal) {
            // The streamed error text is evaluated only when the expectation fails, so r.error()
            // is not touched for an accepted passphrase.
            EXPECT_TRUE(r.has_value()) << r.error().fmt();
            continue;
        }
        // Stops here if the passphrase was accepted, since the next line reads an error that would
        // not exist.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), *c.refusal);
    }
    const PassphraseAssessment nine = assess_passphrase(test::as_bytes(accented9));
    EXPECT_EQ(nine.chars, 9u);
    EXPECT_FALSE(nine.long_enough);
    const PassphraseAssessment short_strong = assess_passphrase(test::as_bytes("xK9#mP2$v"));
    EXPECT_FALSE(short_strong.long_enough);
    // Strength is reported even for a passphrase that is too short. The expected value comes from
    // the same estimator, so the line holds whatever the nine characters are rated.
    EXPECT_EQ(short_strong.strong_enough, entropy::passphrase_strength("xK9#mP2$v") >= 3);
    // The weak cases must really be below the bar, or the table above proves nothing.
    EXPECT_LT(entropy::passphrase_strength("aaaaaaaaaa"), 3);
    // The same exception as in the table, where the Windows row expects this text to be accepted.
    if (!test::kWindows) {
        EXPECT_LT(entropy::passphrase_strength(accented9 + "\u00e9"), 3);
    }
    // The number in the message is taken from the estimator and not written out, so only the
    // wording is fixed here.
    EXPECT_EQ(check_passphrase_policy(test::as_bytes("aaaaaaaaaa")).error().fmt(),
              "Passphrase is too easy to guess (strength " +
                  std::to_string(entropy::passphrase_strength("aaaaaaaaaa")) +
                  "/4, at least 3/4 required). Try a longer phrase made of several unrelated words that you compose "
                  "yourself.");
}

// Runs each test in the local environment of LocalEnvTest, where a refused creation can be
// recognised by the data directory not existing at all.
class Create : public test::LocalEnvTest {
  protected:
    fs::path vault_path() const { return user_data_path() / core::kLocalVaultFile; }
};

// Covers both entry points, and shows that a refusal comes before anything is derived or written.
TEST_F(Create, RefusedPassphraseDerivesAndWritesNothing) {
    // The first text fails on length with five characters; the second has the required ten and
    // fails on strength.
    for (std::string_view p : {std::string_view("short"), std::string_view("aaaaaaaaaa")}) {
        SCOPED_TRACE(p);
        auto r = create_vault(test::as_bytes(p));
        ASSERT_FALSE(r.has_value());
        // An Io error would mean that creation got as far as the disk before it stopped.
        EXPECT_NE(r.error().kind(), StorageError::Kind::Io);
    }
    // Twelve continuation bytes with no lead byte are long enough but not UTF-8, so the entry
    // point without the strength rule still has to check the encoding.
    auto r = create_vault_with_passphrase(test::as_bytes(std::string(12, '\x80')));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::format("Invalid UTF-8 passphrase"));
    EXPECT_FALSE(fs::exists(user_data_path()));
    // Creation sets the session parameters before it saves, so their absence shows that it stopped
    // ahead of that step.
    EXPECT_FALSE(storage::session_kdf_params().has_value());
}

// Runs in a child process, so the session state that a successful creation sets ends with the
// child and does not reach later tests.
TEST_F(Create, NewVaultIsSavedPrivateInFormat4UnderTheRecommendedSet) {
    // In this style the child starts the test binary anew and does not continue from a fork, which
    // matters once threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent sees only the exit code, so the checks inside use the CHILD_CHECK forms and
    // exit_child(0) comes last. They compare the returned vault with the file reopened under the
    // returned key and with the local state record: all three must agree on the vault, and the
    // record starts at serial 1.
    EXPECT_EXIT(
        {
            auto created = create_vault(test::as_bytes(kStrong));
            CHILD_CHECK(created.has_value());
            const vault::Vault& v = created->vault;
            CHILD_CHECK_EQ(v.version, 4u);
            CHILD_CHECK_EQ(v.serial_number, 1u);
            CHILD_CHECK(is_uuid_v4(v.vault_id.view()));
            CHILD_CHECK(v.root.id == "root" && v.root.name == "Root");
            CHILD_CHECK(v.root.entries.empty() && v.root.subfolders.empty());
            CHILD_CHECK(!v.google_account_email.has_value());
            CHILD_CHECK_EQ(created->salt.size(), 22u);
            CHILD_CHECK(v.salt == created->salt);
            CHILD_CHECK_EQ(storage::session_kdf_params(), std::optional<KdfParams>(KdfParams::recommended()));

            const std::string text = read_file(vault_path());
            const auto j = nlohmann::json::parse(text);
            CHILD_CHECK_EQ(j["format_version"], 4);
            CHILD_CHECK_EQ(j["salt"], created->salt);
            CHILD_CHECK_EQ(j["unsynced_changes"], true);
            CHILD_CHECK_EQ(j["kdf"],
                           nlohmann::json::parse(R"({"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1})"));
            CHILD_CHECK(test::has_mode(vault_path(), 0600));
            CHILD_CHECK(test::has_mode(user_data_path(), 0700));

            auto opened = open_vault_envelope(test::as_bytes(text), *created->master_key);
            CHILD_CHECK(opened.has_value());
            CHILD_CHECK(vault::Vault::is_identical(opened->vault, v));

            const auto state = read_local_state(*created->master_key);
            CHILD_CHECK(state.has_value());
            CHILD_CHECK(state->vault_id == v.vault_id);
            CHILD_CHECK_EQ(state->max_serial, 1u);
            CHILD_CHECK_EQ(state->format_version, 4u);
            CHILD_CHECK_EQ(state->kdf, KdfParams::recommended());
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Create, SaveFailureIsReturnedAfterTheSessionTookTheParameters) {
    const fs::path dir = user_data_path();
    // The directory has to exist before it can be made read-only.
    fs::create_directories(dir);
    // The lambda reports by number, one per check, and the final expectation translates the number
    // back into words.
    const int rc = test::run_with_read_only_dir(
        root_, dir, [] {},
        [&](test::ReadOnlyBy how) {
            // Without the strength rule a weak passphrase gets as far as the save.
            auto r = create_vault_with_passphrase(test::as_bytes("aaaaaaaaaa"));
            if (r.has_value()) return 1;
            if (r.error().kind() != StorageError::Kind::Io) return 2;
            // A read-only mount refuses a write with EROFS and missing permission refuses it with
            // EACCES, so the expected errno depends on how the helper blocked the directory.
            if (r.error().io()->errnum != (how == test::ReadOnlyBy::Mount ? EROFS : EACCES)) return 3;
            // The parameters stay in the session although the save failed.
            if (storage::session_kdf_params() != KdfParams::recommended()) return 4;
            if (fs::exists(dir / core::kLocalVaultFile)) return 5;
            return 0;
        });
    // Without either way of blocking writes the save would succeed, so the test is skipped and not
    // reported as failed.
    if (rc == test::kNoReadOnlyDir) GTEST_SKIP() << "neither a read-only mount nor an unprivileged user";
    EXPECT_EQ(rc, 0) << "1: created, 2: not Io, 3: wrong errno, 4: session parameters, 5: file left";
}

}  // namespace
}  // namespace tarnwick::storage
