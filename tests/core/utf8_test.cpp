#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::utf8 {
namespace {

// The boundaries of each sequence length, written out byte for byte, and back again.
TEST(Utf8, EncodeGivesTheShortestFormThatDecodeReadsBack) {
    struct Case {
        char32_t c;
        std::string bytes;
    };
    const Case cases[] = {
        {0x0000, std::string(1, '\0')}, {0x007F, "\x7F"},         {0x0080, "\xC2\x80"},
        {0x07FF, "\xDF\xBF"},           {0x0800, "\xE0\xA0\x80"}, {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},       {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        char out[4];
        const std::size_t n = encode(c.c, out);
        EXPECT_EQ(std::string(out, n), c.bytes);
        ASSERT_EQ(sequence_length(c.bytes, 0), c.bytes.size());
        EXPECT_EQ(decode(c.bytes, 0, c.bytes.size()), c.c);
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
