#include "lower_case.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::lower_case {
namespace {

TEST(LowerCase, LowerCasesFullUnicodeWithItsContextRules) {
    const struct {
        std::string_view text;
        std::string_view lowered;
    } cases[] = {
        {"Hello World", "hello world"},
        {"ÄÖÜ Straẞe", "äöü straße"},
        {"\u0130stanbul", "i\u0307stanbul"},  // İ has a two-character lower case
        {"\u212A", "k"},                      // the Kelvin sign lower-cases to ASCII
        {"ΟΔΟΣ", "οδος"},                     // word-final sigma
        {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},           // initial sigma stays medial; final before punctuation
        {"Σ", "σ"},                           // a lone sigma ends no word
        {"ΟΔΟΣ'Α", "οδοσ'α"},                 // a letter after an apostrophe keeps it inside the word
        {"\xFF\x41\x42", "\xFF\x61\x62"},     // a malformed byte passes unchanged
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        SecretString out = secret_string(">");
        append_lower(c.text, out);
        EXPECT_EQ(out.view(), ">" + std::string(c.lowered));
    }
}

TEST(LowerCase, ComparesLowerCasedBytesWithPrefixesFirst) {
    const struct {
        std::string_view a;
        std::string_view b;
        int sign;
    } cases[] = {
        {"apple", "Apple", 0}, {"Apple", "banana", -1}, {"a", "Z", -1},      {"zebra", "Äpfel", -1}, {"Ab", "abc", -1},
        {"abc", "AB", 1},      {"", "a", -1},           {"ΟΔΟΣ", "οδος", 0}, {"\u0130", "i", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        const int got = compare_lower(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

}  // namespace
}  // namespace tarnwick::lower_case
