#include "base64.h"

#include <array>
#include <cstdint>

namespace tarnwick::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& t : table) t = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string encode(std::span<const unsigned char> bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_to(bytes, out.data());
    return out;
}

void encode_to(std::span<const unsigned char> bytes, char* o) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = kAlphabet[v & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<unsigned char> out(text.size() / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full_groups = text.size() / 4 - (padding > 0 ? 1 : 0);
    unsigned char* o = out.data();
    for (std::size_t g = 0; g < full_groups; ++g, in += 4) {
        const std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
        // An invalid character has the top bits set, which survive the OR.
        if ((a | b | c | d) & 0xC0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    if (padding > 0) {
        const std::uint8_t a = kDecode[in[0]], b = kDecode[in[1]];
        const std::uint8_t c = padding == 1 ? kDecode[in[2]] : 0;
        if ((a | b | c) & 0xC0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        // Canonical: the bits below the last whole byte are zero.
        if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0)) return std::nullopt;
        *o++ = static_cast<unsigned char>(v >> 16);
        if (padding == 1) *o++ = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

}  // namespace tarnwick::base64
