// Standard base64 (RFC 4648 alphabet, "=" padding) for sealed payloads: a table-driven encoder and
// a decoder that accepts only the canonical spelling. It never sees plaintext, so it makes no
// constant-time promise; secrets are not to be run through it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base64 {

// The padded text of `bytes`: 4 characters per 3 bytes, the last group padded with "=".
std::string encode(std::span<const unsigned char> bytes);

// The length of encode()'s text for `n` bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// encode() written to `out`, which holds encoded_size(bytes.size()) characters, for callers that
// place the text inside a larger buffer instead of copying it there.
void encode_to(std::span<const unsigned char> bytes, char* out);

// The bytes of a canonical text, or none: the length must be a multiple of 4, padding exactly what
// the length calls for (at most two "=" and only at the end), the unused bits of the last group
// zero, and no character outside the alphabet (no white space, no line breaks).
std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace tarnwick::base64
