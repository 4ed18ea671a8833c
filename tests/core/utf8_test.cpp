#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::utf8 {
namespace {

TEST(Utf8, SequencesAreWellFormedOnlyInTheirShortestFormAndRoundTrip) {
    struct Case {
        const char* name;
        std::string bytes;
        char32_t code_point;
    };
    const Case cases[] = {
        {"ASCII", "A", U'A'},
        {"two bytes, lowest", "\xC2\x80", 0x80},
        {"three bytes, lowest", "\xE0\xA0\x80", 0x800},
        {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF},
        {"first after the surrogates", "\xEE\x80\x80", 0xE000},
        {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000},
        {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sequence_length(c.bytes, 0), c.bytes.size());
        EXPECT_EQ(decode(c.bytes, 0, c.bytes.size()), c.code_point);
        char out[4];
        ASSERT_EQ(encode(c.code_point, out), c.bytes.size());
        EXPECT_EQ(std::string(out, c.bytes.size()), c.bytes);
    }
}

TEST(Utf8, MalformedSequencesNameTheFirstByteAtFault) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t valid_prefix;  // bytes before the one at fault
    };
    const Case cases[] = {
        {"lone continuation byte", "\x80", 0},
        {"overlong two bytes", "\xC0\xAF", 0},
        {"C1 is never a lead", "\xC1\xBF", 0},
        {"F5 is never a lead", "\xF5\x80\x80\x80", 0},
        {"overlong three bytes", "\xE0\x9F\xBF", 1},
        {"surrogate", "\xED\xA0\x80", 1},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 1},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 1},
        {"truncated at the end", "\xE2\x82", 2},
        {"ASCII where a continuation belongs", "\xE2\x82\"", 2},
        {"four bytes cut after three", "\xF0\x9F\x94x", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sequence_length(c.bytes, 0), 0u);
        EXPECT_FALSE(is_valid(c.bytes));
        EXPECT_EQ(valid_prefix(c.bytes, 0), c.valid_prefix);
    }
}

// Long ASCII runs are checked eight bytes at a time; a fault just after one, or in its last bytes,
// is found all the same.
TEST(Utf8, AFaultAnywhereInALongTextIsFound) {
    const std::string run(19, 'a');
    for (std::size_t at = 0; at <= run.size(); ++at) {
        SCOPED_TRACE(at);
        std::string text = run;
        EXPECT_TRUE(is_valid(text.insert(at, "\xC3\xA4")));
        text = run;
        EXPECT_FALSE(is_valid(text.insert(at, "\x80")));
        text = run;
        EXPECT_FALSE(is_valid(text.insert(at, "\xE2\x82")));
    }
}

TEST(Utf8, TrimWhiteSpaceRemovesEveryWhiteSpaceCharacterAtBothEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"nothing to trim", "a b", "a b"},
        {"empty", "", ""},
        {"only ASCII space", " \t\r\n\v\f ", ""},
        {"inner space kept", "  a \xC2\xA0 b  ", "a \xC2\xA0 b"},
        {"no-break space and NEL", "\xC2\xA0\xC2\x85x\xC2\x85\xC2\xA0", "x"},
        {"ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
        {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x8A", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"narrow no-break, medium math space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
        {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
        {"only Unicode space", "\xE3\x80\x80\xC2\xA0", ""},
        // Not White_Space: zero width space, word joiner, byte order mark, Mongolian vowel separator.
        {"zero width characters stay", "\xE2\x80\x8Bx\xE2\x81\xA0", "\xE2\x80\x8Bx\xE2\x81\xA0"},
        {"byte order mark stays", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"Mongolian vowel separator stays", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        // Malformed bytes are text: a lone continuation byte 0xA0 is not a no-break space, nor is
        // an overlong spelling of a space.
        {"lone 0xA0 at the start", "\xA0x ", "\xA0x"},
        {"lone 0x85 at the end", " x\x85", "x\x85"},
        {"overlong space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"truncated sequence at the end", "x \xE3\x80", "x \xE3\x80"},
        {"space after a four-byte character", "\xF0\x9F\x94\x91 ", "\xF0\x9F\x94\x91"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

}  // namespace
}  // namespace tarnwick::utf8
