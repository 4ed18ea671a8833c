// UTF-8 well-formedness: the one check every module uses before it trusts text as UTF-8 (file
// names, log lines, passphrases, JSON strings), the conversion of one code point each way, and the
// White_Space trim the modules that take pasted text share. It never allocates.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::utf8 {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points past U+10FFFF count as malformed.
std::size_t sequence_length(std::string_view s, std::size_t i);

// True when all of s is well-formed UTF-8 by the rule above.
bool is_valid(std::string_view s);

// The code point of the well-formed sequence of `len` bytes at s[i], len as sequence_length gave it.
char32_t decode(std::string_view s, std::size_t i, std::size_t len);

// Writes the UTF-8 form of the scalar value c (not a surrogate, at most U+10FFFF) to out and
// returns its length, 1 to 4.
std::size_t encode(char32_t c, char (&out)[4]);

// Unicode's White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), so that text pasted with a no-break or ideographic
// space around it is trimmed like text with plain spaces.
bool is_white_space(char32_t c);

// s without its leading and trailing White_Space characters. Malformed bytes are never space:
// trimming stops at them.
std::string_view trim_white_space(std::string_view s);

}  // namespace tarnwick::utf8
