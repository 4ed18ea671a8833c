// UTF-8, the one layer every module uses before it trusts text as UTF-8 (file names, log lines,
// passphrases, JSON strings) and when it decodes or encodes a code point, over utf8proc; the
// White_Space trim the modules that take pasted text share; and the one conversion between UTF-8
// and the UTF-16 of Windows' calls. It never allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points past U+10FFFF count as malformed.
std::size_t sequence_length(std::string_view s, std::size_t i);

// For bytes at s[i] that sequence_length refuses: how many of them begin some well-formed sequence
// (0 when s[i] cannot start one). s[i + that] is the first byte at fault, and the maximal
// ill-formed subpart that a lossy decoder replaces by one U+FFFD is max(1, that) bytes long.
std::size_t valid_prefix(std::string_view s, std::size_t i);

// True when all of s is well-formed UTF-8 by the rule above.
bool is_valid(std::string_view s);

// The code point of the well-formed sequence of `len` bytes at s[i], len as sequence_length gave it.
char32_t decode(std::string_view s, std::size_t i, std::size_t len);

// Writes the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF) to out and
// returns its length, 1 to 4.
std::size_t encode(char32_t c, char* out);

// Unicode's White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), so that text pasted with a no-break or ideographic
// space around it is trimmed like text with plain spaces.
bool is_white_space(char32_t c);

// s without its leading and trailing White_Space characters. Malformed bytes are never space:
// trimming stops at them.
std::string_view trim_white_space(std::string_view s);

// UTF-16 of s, written into out[0, utf16_length(s)) without allocating, so that a caller holding
// a secret decides where the units live and wipes them; malformed bytes become U+FFFD each.
std::size_t utf16_length(std::string_view s);
void encode_utf16(std::string_view s, char16_t* out);

// The UTF-8 of UTF-16 units; none when an unpaired surrogate makes them no text.
std::optional<std::string> from_utf16(std::u16string_view units);

}  // namespace tarnwick::utf8
