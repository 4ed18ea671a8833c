// Base64 (RFC 4648) in the spellings the formats use: the standard alphabet with "=" padding
// (sealed payloads, entry passwords), without padding (salts), and the URL-safe alphabet without
// padding (the sign-in's code challenge and state). One table-driven encoder and one decoder that
// accepts only the canonical spelling of its variant. It makes no constant-time promise, so
// plaintext secrets are not run through it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base64 {

enum class Variant {
    Padded,           // standard alphabet, "=" padding to a multiple of 4
    Unpadded,         // standard alphabet, no padding
    UrlSafeUnpadded,  // "-" and "_" in place of "+" and "/", no padding
};

// The text of `bytes`: 4 characters per 3 bytes; the last group padded with "=" or cut short.
std::string encode(std::span<const unsigned char> bytes, Variant variant = Variant::Padded);

// The length of encode()'s text for `n` bytes.
constexpr std::size_t encoded_size(std::size_t n, Variant variant = Variant::Padded) {
    const std::size_t rest = n % 3;
    return n / 3 * 4 + (rest == 0 ? 0 : variant == Variant::Padded ? 4 : rest + 1);
}

// encode() written to `out`, which holds encoded_size(bytes.size(), variant) characters, for callers
// that place the text inside a larger buffer instead of copying it there.
void encode_to(std::span<const unsigned char> bytes, char* out, Variant variant = Variant::Padded);

// The bytes of a canonical text, or none. Padded: the length must be a multiple of 4 and the
// padding exactly what the length calls for (at most two "=", only at the end). Unpadded: no "="
// at all and a length that leaves 0, 2 or 3 characters in the last group. Always: the unused bits
// of the last group zero, and no character outside the variant's alphabet (no white space, no
// line breaks).
std::optional<std::vector<unsigned char>> decode(std::string_view text, Variant variant = Variant::Padded);
// For callers that decode into a buffer of their own: the length of decode()'s bytes, or none when
// the text's length or padding already rules it out; then decode() written to `out`, which holds
// decoded_size(text) bytes, and whether the text was canonical (`out` is then unspecified). `out`
// may be the text's own first byte or any before it, as the decoder writes behind what it has read.
std::optional<std::size_t> decoded_size(std::string_view text, Variant variant = Variant::Padded);
bool decode_to(std::string_view text, unsigned char* out, Variant variant = Variant::Padded);

}  // namespace tarnwick::base64
