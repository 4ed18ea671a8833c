#include "entropy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/create.h"
#include "support/local_env.h"
#include "support/vault_files.h"

using namespace tarnwick;

namespace {

// These passphrases sit well inside one band of both builds' estimates (in bits, Linux's zxcvbn-c
// 2.5: 0 / 5.9, 12.5 / 16.3, 22.7 / 23.5, 28.2 / 28.6, 47.4 / 71.4; Windows' 1.0.1: 0 / 4.9,
// 17.9 / 13.7, 21.7 / 21.5, 29.6 / 27.6, 45.6 / 75.6), so the pins hold the behaviour, not a
// rounding edge.
TEST(Entropy, ScoresPinnedPassphrasesOfEachBand) {
    struct Case {
        const char* passphrase;
        std::uint8_t score;
    };
    const std::vector<Case> cases = {
        {"password", 0},     {"qwerty123", 0}, {"tiger77", 1},
        {"iloveyou12", 1},   {"Kq8!", 2},      {"greenhouse42", 2},
        {"mT4#x", 3},        {"Hu8mLp", 3},    {"correcthorsebatterystaple", 4},
        {"xK9#mP2$vL5@", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passphrase);
        EXPECT_EQ(entropy::passphrase_strength(c.passphrase), c.score);
    }
}

// The estimator is a platform facility: Debian's zxcvbn-c 2.5 on Linux, the 1.0.1 that Debian's
// haskell-zxcvbn-c bundles in the Windows build. These passwords score differently on the two (the
// older one rates years and some names otherwise); each build is held to its own column, and the
// passphrase policy follows whatever its estimator says, even where the verdict flips.
TEST(Entropy, ScoresOfThisBuildsEstimatorWhereTheTwoDiffer) {
    struct Case {
        const char* passphrase;
        std::uint8_t linux_score;    // zxcvbn-c 2.5
        std::uint8_t windows_score;  // zxcvbn-c 1.0.1
    };
    const std::vector<Case> cases = {
        {"Summer2023!", 1, 2},
        {"Football99", 0, 1},
        {"hunter22", 0, 1},
        {"michael1985", 1, 0},
        {"correct horse", 3, 2},
        {"Spring2022", 1, 3},
        // Ten of one accented letter: the older estimator reads each byte of UTF-8 as a symbol.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passphrase);
        const std::uint8_t expected = test::kWindows ? c.windows_score : c.linux_score;
        EXPECT_EQ(entropy::passphrase_strength(c.passphrase), expected);
        const std::string_view text(c.passphrase);
        if (storage::assess_passphrase(test::as_bytes(text)).chars < 10) continue;
        const storage::PassphraseAssessment a = storage::assess_passphrase(test::as_bytes(text));
        EXPECT_EQ(a.score, expected);
        EXPECT_EQ(a.strong_enough, expected >= 3);
        EXPECT_EQ(storage::check_passphrase_policy(test::as_bytes(text)).has_value(), expected >= 3);
    }
}

TEST(Entropy, EmptyPassphraseScoresZero) { EXPECT_EQ(entropy::passphrase_strength(""), 0); }

TEST(Entropy, ScoreCutOffsAreZxcvbnsGuessThresholds) {
    struct Case {
        double bits;
        std::uint8_t score;
    };
    // log2(10^3+5) = 9.97298, log2(10^6+5) = 19.93158, log2(10^8+5) = 26.57542, log2(10^10+5) = 33.21928.
    const std::vector<Case> cases = {
        {0.0, 0},     {9.9729, 0},  {9.9730, 1},  {19.9315, 1}, {19.9316, 2},
        {26.5754, 2}, {26.5755, 3}, {33.2192, 3}, {33.2193, 4}, {200.0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(entropy::score_from_bits(c.bits), c.score);
    }
}

TEST(Entropy, OnlyTheFirst128CharactersAreRated) {
    // 128 repeated letters rate 1 on their own; the strong tail would lift the whole text to 2.
    const std::string head(128, 'b');
    const std::string tail = "xK9#mP2$vL5@Qw7&nB3*zR8^tY6%uI1!oP0)aS4(dF5_gH9+jK2=lZ3;xC7:vB8,nM1.qW2<";
    ASSERT_EQ(head.size() + tail.size(), 200u);
    EXPECT_EQ(entropy::passphrase_strength(head + tail), entropy::passphrase_strength(head));
    EXPECT_EQ(entropy::passphrase_strength(head), 1);
    EXPECT_EQ(entropy::estimator_input(head + tail), head);

    // Characters, not bytes: 128 two-byte and three-byte characters go in whole.
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += (i % 2 ? "\xC3\xA9" : "\xE6\x97\xA5");
    for (int i = 0; i < 64; ++i) wide += "\xC3\xB6";
    EXPECT_EQ(entropy::estimator_input(wide), wide);
    EXPECT_EQ(entropy::estimator_input(wide + "\xF0\x9F\x94\x91tail"), wide);
    EXPECT_EQ(entropy::estimator_input("short"), "short");
}

}  // namespace
