// UTF-8 well-formedness: the one check every module uses before it trusts text as UTF-8 (file
// names, log lines, passphrases, JSON strings). It only inspects bytes; it never converts.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::utf8 {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points past U+10FFFF count as malformed.
std::size_t sequence_length(std::string_view s, std::size_t i);

// True when all of s is well-formed UTF-8 by the rule above.
bool is_valid(std::string_view s);

}  // namespace tarnwick::utf8
