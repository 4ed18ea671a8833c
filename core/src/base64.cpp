#include "base64.h"

#include <array>
#include <cstdint>

namespace tarnwick::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table(const char* alphabet) {
    std::array<std::uint8_t, 256> table{};
    for (auto& t : table) t = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeStandard = make_decode_table(kStandard);
constexpr std::array<std::uint8_t, 256> kDecodeUrlSafe = make_decode_table(kUrlSafe);

bool is_padded(Variant v) { return v == Variant::Padded; }
const char* alphabet_of(Variant v) { return v == Variant::UrlSafeUnpadded ? kUrlSafe : kStandard; }
const std::array<std::uint8_t, 256>& table_of(Variant v) {
    return v == Variant::UrlSafeUnpadded ? kDecodeUrlSafe : kDecodeStandard;
}

}  // namespace

std::string encode(std::span<const unsigned char> bytes, Variant variant) {
    std::string out(encoded_size(bytes.size(), variant), '\0');
    encode_to(bytes, out.data(), variant);
    return out;
}

void encode_to(std::span<const unsigned char> bytes, char* o, Variant variant) {
    const char* alphabet = alphabet_of(variant);
    const std::size_t rest = bytes.size() % 3;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        *o++ = alphabet[(v >> 6) & 0x3F];
        *o++ = alphabet[v & 0x3F];
    }
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 0x3F];
        if (rest == 2) *o++ = alphabet[(v >> 6) & 0x3F];
        if (is_padded(variant)) {
            if (rest == 1) *o++ = '=';
            *o++ = '=';
        }
    }
}

std::optional<std::vector<unsigned char>> decode(std::string_view text, Variant variant) {
    const auto& table = table_of(variant);
    // Characters in the last, possibly short, group.
    std::size_t last = 0;
    if (is_padded(variant)) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t padding = 0;
        if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
        if (padding > 0) {
            last = 4 - padding;
            text.remove_suffix(4);
            text = std::string_view(text.data(), text.size() + last);
        }
    } else {
        last = text.size() % 4;
        if (last == 1) return std::nullopt;
    }
    const std::size_t full_groups = (text.size() - last) / 4;
    std::vector<unsigned char> out(full_groups * 3 + (last == 0 ? 0 : last - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char* o = out.data();
    for (std::size_t g = 0; g < full_groups; ++g, in += 4) {
        const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        // An invalid character has the top bits set, which survive the OR.
        if ((a | b | c | d) & 0xC0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    if (last > 0) {
        const std::uint8_t a = table[in[0]], b = table[in[1]];
        const std::uint8_t c = last == 3 ? table[in[2]] : 0;
        if ((a | b | c) & 0xC0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        // Canonical: the bits below the last whole byte are zero.
        if ((last == 2 && (v & 0xFFFF) != 0) || (last == 3 && (v & 0xFF) != 0)) return std::nullopt;
        *o++ = static_cast<unsigned char>(v >> 16);
        if (last == 3) *o++ = static_cast<unsigned char>(v >> 8);
    }
    return out;
}

}  // namespace tarnwick::base64
