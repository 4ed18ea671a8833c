#include "generator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tarnwick;

namespace {

std::string text_of(const SecretString& s) { return std::string(s.view()); }

TEST(Generator, DrawsOnlyFromTheChosenSetsInTheirFixedOrder) {
    struct Case {
        const char* name;
        bool upper, lower, digits, symbols;
        std::string alphabet;
    };
    const std::string upper(generator::kUpper), lower(generator::kLower), digits(generator::kDigits),
        symbols(generator::kSymbols);
    const std::vector<Case> cases = {
        {"no set chosen: lower case alone", false, false, false, false, lower},
        {"digits only", false, false, true, false, digits},
        {"upper only", true, false, false, false, upper},
        {"symbols only", false, false, false, true, symbols},
        {"upper and digits", true, false, true, false, upper + digits},
        {"all four sets", true, true, true, true, upper + lower + digits + symbols},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<char> allowed(c.alphabet.begin(), c.alphabet.end());
        std::set<char> seen;
        // Enough draws that a character missing from the output would be a fault, not chance:
        // at 88 characters each is expected about 230 times.
        for (int round = 0; round < 320; ++round) {
            const std::string p = text_of(generator::generate_password(64, c.upper, c.lower, c.digits, c.symbols));
            ASSERT_EQ(p.size(), 64u);
            for (char ch : p) {
                ASSERT_TRUE(allowed.count(ch)) << "unexpected character code " << static_cast<int>(ch);
                seen.insert(ch);
            }
        }
        EXPECT_EQ(seen, allowed);
    }
}

TEST(Generator, AlphabetHasEightyEightDistinctCharacters) {
    const std::string all = std::string(generator::kUpper) + std::string(generator::kLower) +
                            std::string(generator::kDigits) + std::string(generator::kSymbols);
    EXPECT_EQ(all.size(), 88u);
    EXPECT_EQ(std::set<char>(all.begin(), all.end()).size(), 88u);
    EXPECT_NE(all.find('|'), std::string::npos);
    EXPECT_NE(all.find('<'), std::string::npos);
    EXPECT_NE(all.find('>'), std::string::npos);
}

TEST(Generator, LengthIsExactAndZeroDrawsNothing) {
    int draws = 0;
    auto counting = [&] {
        ++draws;
        return std::uint64_t{0};
    };
    EXPECT_TRUE(generator::testing::generate_password_from(counting, 0, true, true, true, true).empty());
    EXPECT_EQ(draws, 0);
    EXPECT_TRUE(generator::generate_password(0, false, false, false, false).empty());
    const std::string twenty = text_of(generator::generate_password(20, false, false, false, false));
    EXPECT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty.find_first_not_of(generator::kLower), std::string::npos);
    EXPECT_EQ(generator::generate_password(1000, true, true, true, true).size(), 1000u);
}

// r × n split into high and low halves: the high half indexes the alphabet unless the low half lies
// above (n << leading_zeros(n)) − 1, in which case r is discarded.
TEST(Generator, RejectsDrawsOutsideTheZoneAndIndexesByTheHighHalf) {
    struct Case {
        const char* name;
        bool upper, lower, digits, symbols;
        std::vector<std::uint64_t> draws;
        std::string want;
    };
    const std::uint64_t max = ~std::uint64_t{0};
    const std::vector<Case> cases = {
        // n = 88: zone = 0xAFFF…F. r = 2^64−1 gives low 2^64−88, above the zone: drawn again.
        {"88: maximum rejected, then zero", true, true, true, true, {max, 0}, "A"},
        // r = 2^63 gives high 44 ('s'), low 0.
        {"88: half way", true, true, true, true, {std::uint64_t{1} << 63}, "s"},
        // ceil(87 · 2^64 / 88) gives high 87 ("?") with a low half of 16, well inside the zone.
        {"88: last character", true, true, true, true, {0xFD1745D1745D1746ull}, "?"},
        // n = 10: zone = 0x9FFF…F; r = 0xFFFF…F rejected, 0x8000… gives 5, 0x1999…9A gives 1.
        {"10: digits", false, false, true, false, {max, std::uint64_t{1} << 63, 0x199999999999999Aull}, "51"},
        // n = 26: r = 2^64/26 rounded up gives index 1 ('b').
        {"26: lower", false, false, false, false, {0x09D89D89D89D89D9ull}, "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        auto draw = [&] { return c.draws.at(next++); };
        const std::string got = text_of(
            generator::testing::generate_password_from(draw, c.want.size(), c.upper, c.lower, c.digits, c.symbols));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(next, c.draws.size());
    }
}

}  // namespace
