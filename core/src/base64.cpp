#include "base64.h"

#include <array>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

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

// The decode table spread over the four places of a group: place k holds a character's six bits
// already shifted to where they land in the group's 24, or kInvalidPlace. ORing a group's four
// lookups gives its three bytes, or a value past 24 bits when any character is not in the alphabet.
constexpr std::uint32_t kInvalidPlace = 0x01FFFFFF;

struct PlaceTables {
    std::array<std::array<std::uint32_t, 256>, 4> place{};
};

constexpr PlaceTables make_place_tables(const std::array<std::uint8_t, 256>& table) {
    PlaceTables t;
    for (std::size_t c = 0; c < 256; ++c) {
        for (std::size_t k = 0; k < 4; ++k)
            t.place[k][c] = table[c] == kInvalid ? kInvalidPlace : std::uint32_t{table[c]} << (18 - 6 * k);
    }
    return t;
}

constexpr PlaceTables kPlacesStandard = make_place_tables(kDecodeStandard);
constexpr PlaceTables kPlacesUrlSafe = make_place_tables(kDecodeUrlSafe);

bool is_padded(Variant v) { return v == Variant::Padded; }
const char* alphabet_of(Variant v) { return v == Variant::UrlSafeUnpadded ? kUrlSafe : kStandard; }
const std::array<std::uint8_t, 256>& table_of(Variant v) {
    return v == Variant::UrlSafeUnpadded ? kDecodeUrlSafe : kDecodeStandard;
}
const PlaceTables& places_of(Variant v) { return v == Variant::UrlSafeUnpadded ? kPlacesUrlSafe : kPlacesStandard; }

}  // namespace

std::string encode(std::span<const unsigned char> bytes, Variant variant) {
    std::string out(encoded_size(bytes.size(), variant), '\0');
    encode_to(bytes, out.data(), variant);
    return out;
}

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TARNWICK_BASE64_SSSE3 1

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

// The standard alphabet's encoding twelve bytes at a time with SSSE3: each block's bytes are
// spread to one six-bit value per byte and shifted into the alphabet by range. Reads 16 bytes
// per block, so it stops while fewer than 16 are left, and returns how many bytes it encoded.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(const unsigned char* in, std::size_t n, char* o) {
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Per range of values (A-Z, a-z, 0-9, "+", "/"), what to add to reach its character.
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t done = 0;
    for (; done + 16 <= n; done += 12, in += 12, o += 16) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(high, low);
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        range = _mm_sub_epi8(range, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range)));
    }
    return done;
}
#endif

}  // namespace

void encode_to(std::span<const unsigned char> bytes, char* o, Variant variant) {
    const char* alphabet = alphabet_of(variant);
    const std::size_t rest = bytes.size() % 3;
    std::size_t i = 0;
#ifdef TARNWICK_BASE64_SSSE3
    if (variant != Variant::UrlSafeUnpadded && has_ssse3()) {
        i = encode_blocks_ssse3(bytes.data(), bytes.size(), o);
        o += i / 3 * 4;
    }
#endif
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

namespace {

// A text's groups once its padding is checked: `text` without the "=" characters, and how many of
// its characters fall in the last, short group (0 when every group is whole).
struct Groups {
    std::string_view text;
    std::size_t last = 0;
    std::size_t full() const { return (text.size() - last) / 4; }
    std::size_t bytes() const { return full() * 3 + (last == 0 ? 0 : last - 1); }
};

std::optional<Groups> groups_of(std::string_view text, Variant variant) {
    Groups g{text, 0};
    if (is_padded(variant)) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t padding = 0;
        if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
        if (padding > 0) {
            g.last = 4 - padding;
            g.text = std::string_view(text.data(), text.size() - padding);
        }
    } else {
        g.last = text.size() % 4;
        if (g.last == 1) return std::nullopt;
    }
    return g;
}

#ifdef TARNWICK_BASE64_SSSE3
// The standard alphabet's full groups sixteen characters at a time, with the byte shuffle of
// SSSE3 (every x86-64 processor of the last fifteen years; the caller asks first): each block is
// classified by its nibbles, shifted to its six-bit values and packed to twelve bytes. Writes 16
// bytes per block, so it leaves the last block with fewer than four bytes of room behind it to
// the caller, and returns how many groups it decoded, or none when a character is not in the
// alphabet ("=" included).
__attribute__((target("ssse3"))) std::optional<std::size_t> decode_blocks_ssse3(const unsigned char* in,
                                                                                std::size_t groups, unsigned char* o) {
    // Per low and high nibble, a bit set for each class of character that nibble can belong to;
    // a character is in the alphabet exactly when its two sets have no bit in common.
    const __m128i lut_lo =
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lut_hi =
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character of each high nibble ("/" apart) to get its six-bit value.
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2F);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    // A block is four groups, and its 16-byte store needs a fifth and sixth group's room behind.
    for (; done + 6 <= groups; done += 4, in += 16, o += 12) {
        const __m128i str = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(str, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(str, mask_2f);
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0xFFFF)
            return std::nullopt;
        const __m128i eq_2f = _mm_cmpeq_epi8(str, mask_2f);
        const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
        const __m128i values = _mm_add_epi8(str, roll);
        // Four six-bit values to one 24-bit group per 32-bit lane, then the lanes' bytes in order.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups24 = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(groups24, pack));
    }
    return done;
}
#endif

bool decode_groups(const Groups& g, Variant variant, unsigned char* o) {
    const std::array<std::uint8_t, 256>& table = table_of(variant);
    const auto& [p0, p1, p2, p3] = places_of(variant).place;
    const auto* in = reinterpret_cast<const unsigned char*>(g.text.data());
    std::size_t full_groups = g.full();
#ifdef TARNWICK_BASE64_SSSE3
    if (variant != Variant::UrlSafeUnpadded && has_ssse3()) {
        const auto done = decode_blocks_ssse3(in, full_groups, o);
        if (!done.has_value()) return false;
        in += *done * 4;
        o += *done * 3;
        full_groups -= *done;
    }
#endif
    for (std::size_t n = 0; n < full_groups; ++n, in += 4) {
        const std::uint32_t v = p0[in[0]] | p1[in[1]] | p2[in[2]] | p3[in[3]];
        if (v > 0xFFFFFF) return false;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    if (g.last > 0) {
        const std::uint8_t a = table[in[0]], b = table[in[1]];
        const std::uint8_t c = g.last == 3 ? table[in[2]] : 0;
        if ((a | b | c) & 0xC0) return false;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        // Canonical: the bits below the last whole byte are zero.
        if ((g.last == 2 && (v & 0xFFFF) != 0) || (g.last == 3 && (v & 0xFF) != 0)) return false;
        *o++ = static_cast<unsigned char>(v >> 16);
        if (g.last == 3) *o++ = static_cast<unsigned char>(v >> 8);
    }
    return true;
}

}  // namespace

std::optional<std::size_t> decoded_size(std::string_view text, Variant variant) {
    const auto g = groups_of(text, variant);
    if (!g.has_value()) return std::nullopt;
    return g->bytes();
}

bool decode_to(std::string_view text, unsigned char* out, Variant variant) {
    const auto g = groups_of(text, variant);
    return g.has_value() && decode_groups(*g, variant, out);
}

std::optional<std::vector<unsigned char>> decode(std::string_view text, Variant variant) {
    const auto g = groups_of(text, variant);
    if (!g.has_value()) return std::nullopt;
    std::vector<unsigned char> out(g->bytes());
    if (!decode_groups(*g, variant, out.data())) return std::nullopt;
    return out;
}

}  // namespace tarnwick::base64

// This file's own macro: a batch of the unity build compiles later files after it.
#undef TARNWICK_BASE64_SSSE3
