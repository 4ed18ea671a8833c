// The strict check pass of the JSON layer and the lexical helpers its readers share: every rule of
// the grammar, duplicate keys, the depth limit and well-formed UTF-8, worded as the records have
// always been worded. Private to json/*.cpp.
#pragma once

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/pull.h"
#include "utf8.h"

namespace tarnwick::json::detail {

// Reading happens in two passes over the bytes. The check pass enforces every rule and words its
// faults as the records have always been worded (the texts of nlohmann's parser, positions
// counted the way its lexer counts: the offending byte included, the end of input counting as
// one byte). The read pass then walks text known to be well formed, so record readers never see
// a syntax fault and syntax faults always win over record faults, as with a whole-text parse.
// Nothing the passes copy out of the input lands outside wiped memory: keys that need decoding go
// to WipingAlloc strings, and decoded text goes straight to the caller's buffer.

inline bool is_json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string byte that needs no more than copying: not a quote, backslash, control character or
// non-ASCII.
inline bool is_plain_string_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if defined(__SSE2__)
// Skips whole 16-byte blocks from p on in which `marks` (a 16-byte load to a compare mask) marks no
// byte: the first marked byte of a block, or the start of the last 15 bytes or fewer, which the
// caller's byte loop then takes (it stops at once on a marked byte).
template <class Byte, class Marks>
const Byte* skip_unmarked_blocks(const Byte* p, const Byte* end, Marks marks) {
    while (end - p >= 64) {
        const __m128i any =
            _mm_or_si128(_mm_or_si128(marks(p), marks(p + 16)), _mm_or_si128(marks(p + 32), marks(p + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks(p)));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
    return p;
}
#endif

// The first byte from p on that is not plain (is_plain_string_byte), or end. Both the check pass
// and the writer skip a vault's plain runs with it, sixteen bytes at a time; the envelope's
// payload is one run of tens of megabytes.
inline const unsigned char* skip_plain_string_bytes(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Compared as signed bytes, non-ASCII is negative: one test takes it with the controls.
    auto care = [&](const unsigned char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmplt_epi8(v, space),
                            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    p = skip_unmarked_blocks(p, end, care);
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
        if (((w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | control) != 0) break;
        p += 8;
    }
#endif
    while (p < end && is_plain_string_byte(*p)) ++p;
    return p;
}

// The first quote or backslash from p on, or end: what the read pass looks for in a string the
// check pass accepted.
inline const char* find_quote_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto hits = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    };
    p = skip_unmarked_blocks(p, end, hits);
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// " at line L column C" for the byte at offset - 1, i.e. after `offset` bytes have been read.
inline std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t scan = offset < text.size() ? offset : text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < scan; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The value of a JSON number token that std::from_chars found out of a double's range: infinite
// when its magnitude is past the largest double, zero when below the smallest, as strtod gives.
// The magnitude's decimal exponent decides: the digits before the point (or minus the zeros after
// it) plus the written exponent.
inline double out_of_range_value(std::string_view t) {
    const bool negative = !t.empty() && t[0] == '-';
    if (negative) t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    long long magnitude = 0;
    const std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) {
        magnitude = static_cast<long long>(whole.size() - first);
    } else if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        const std::size_t nonzero = fraction.find_first_not_of('0');
        magnitude = -static_cast<long long>(nonzero == std::string_view::npos ? fraction.size() : nonzero);
    }
    bool large = magnitude > 0;
    if (e != std::string_view::npos) {
        std::string_view exponent = t.substr(e + 1);
        const bool exponent_negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
        long long written = 0;
        const auto r = std::from_chars(exponent.data(), exponent.data() + exponent.size(), written);
        // An exponent too long for 64 bits outweighs any mantissa that fits in memory.
        if (r.ec != std::errc())
            large = !exponent_negative;
        else
            // Compared rather than summed: a written exponent near the 64-bit limit would overflow
            // the sum (magnitude is bounded by the token's length, so its negation cannot).
            large = exponent_negative ? magnitude > written : written > -magnitude;
    }
    const double v = large ? HUGE_VAL : 0.0;
    return negative ? -v : v;
}

// Integers without sign, fraction or exponent are unsigned, with a minus sign signed; those that
// do not fit 64 bits and all others are floating point.
inline Number classify_number(std::string_view t) {
    // A loop rather than find_first_of, which searches the whole set once per character: a vault
    // has a number per entry.
    bool integral = true;
    for (const char c : t) integral = integral && c != '.' && c != 'e' && c != 'E';
    if (integral) {
        if (t[0] != '-') {
            std::uint64_t u = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Number{Number::Kind::Unsigned, u, 0, 0};
        } else {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Number{Number::Kind::Signed, 0, i, 0};
        }
    }
    // from_chars reads the C locale's form whatever the process locale is.
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = out_of_range_value(t);
    return Number{Number::Kind::Float, 0, 0, d};
}

inline std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, n.d);
    std::string number(buf, res.ptr);
    if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
    return "floating point `" + number + "`";
}

inline std::string field_suffix(std::string_view field) {
    return field.empty() ? std::string() : " for field `" + std::string(field) + "`";
}

// Decodes the bytes between the quotes of a string that the check pass accepted.
template <class Sink>
void decode_checked(std::string_view raw, Sink&& sink) {
    char buf[4];
    std::size_t run = 0;
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            ++i;
            continue;
        }
        if (i > run) sink(raw.data() + run, i - run);
        const char e = raw[i + 1];
        std::size_t n = 0;
        i += 2;
        switch (e) {
            case 'b':
                buf[n++] = '\b';
                break;
            case 'f':
                buf[n++] = '\f';
                break;
            case 'n':
                buf[n++] = '\n';
                break;
            case 'r':
                buf[n++] = '\r';
                break;
            case 't':
                buf[n++] = '\t';
                break;
            case 'u': {
                auto hex4 = [&](std::size_t at) {
                    std::uint32_t v = 0;
                    for (std::size_t k = 0; k < 4; ++k)
                        v = (v << 4) | static_cast<std::uint32_t>(hex_value(static_cast<unsigned char>(raw[at + k])));
                    return v;
                };
                std::uint32_t cp = hex4(i);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const std::uint32_t low = hex4(i + 2);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                n += utf8::encode(cp, buf + n);
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                buf[n++] = e;
                break;
        }
        sink(buf, n);
        run = i;
    }
    if (raw.size() > run) sink(raw.data() + run, raw.size() - run);
    secure_wipe(buf, sizeof buf);
}

Error type_error(std::string_view description, std::string_view expected, std::string_view field);
Error value_error(const Number& n, std::string_view expected, std::string_view field);

// Arrays of fewer elements than this get no ArraySize: growing their vector costs little.
inline constexpr std::size_t kArraySizeMin = 4;

// Strings shorter than this get no LongString: finding their end again costs little.
inline constexpr std::size_t kLongStringMin = 4096;

// The first fault of `text` as a whole JSON text, or none when it is well formed. When it is, and
// `sizes` is given, that holds the element counts of its arrays of kArraySizeMin elements or
// more, by the offsets of their opening brackets in increasing order; `long_strings` likewise
// the extents of its strings of kLongStringMin bytes or more.
std::optional<Error> check(std::string_view text, std::vector<ArraySize>* sizes = nullptr,
                           std::vector<LongString>* long_strings = nullptr);

}  // namespace tarnwick::json::detail
