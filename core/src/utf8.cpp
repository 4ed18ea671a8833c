#include "utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace tarnwick::utf8 {
namespace {

// The length of the sequence utf8proc decodes at p (n bytes available), or 0 when it refuses it.
std::size_t iterate(const unsigned char* p, std::size_t n, utf8proc_int32_t& c) {
    const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(n, 4)), &c);
    return len > 0 ? static_cast<std::size_t>(len) : 0;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Whether the k bytes at p begin a well-formed sequence: completed with the lowest or with the
// highest continuation byte to some length, one of them is well-formed. Each restricted range of
// a second byte (after E0, ED, F0 and F4) holds one end of 80..BF, so the two fills cover them all.
bool begins_sequence(const unsigned char* p, std::size_t k) {
    for (std::size_t total = k; total <= 4; ++total) {
        for (const unsigned char fill : {0x80, 0xBF}) {
            unsigned char buf[4] = {fill, fill, fill, fill};
            std::copy(p, p + k, buf);
            utf8proc_int32_t c = 0;
            if (iterate(buf, total, c) == total) return true;
        }
    }
    return false;
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    utf8proc_int32_t c = 0;
    return iterate(bytes(s) + i, s.size() - i, c);
}

std::size_t valid_prefix(std::string_view s, std::size_t i) {
    std::size_t k = 0;
    while (k < 4 && i + k < s.size() && begins_sequence(bytes(s) + i, k + 1)) ++k;
    return k;
}

bool is_valid(std::string_view s) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size();) {
        // ASCII eight bytes at a time: most texts are nothing else.
        std::uint64_t w = 0;
        if (i + sizeof w <= s.size() && (std::memcpy(&w, s.data() + i, sizeof w), (w & kHigh) == 0)) {
            i += sizeof w;
            continue;
        }
        const std::size_t len = sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    utf8proc_int32_t c = 0;
    [[maybe_unused]] const std::size_t got = iterate(bytes(s) + i, len, c);
    assert(got == len);
    return static_cast<char32_t>(c);
}

std::size_t encode(char32_t c, char* out) {
    assert(utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(c)));
    return static_cast<std::size_t>(
        utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), reinterpret_cast<utf8proc_uint8_t*>(out)));
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The White_Space character of `len` bytes at s[i], if that is what stands there.
bool space_at(std::string_view s, std::size_t i, std::size_t len) {
    return len != 0 && sequence_length(s, i) == len && is_white_space(decode(s, i, len));
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size() && space_at(s, begin, sequence_length(s, begin))) begin += sequence_length(s, begin);
    // Backwards from the end over at most three continuation bytes, so that a long field costs
    // only its trailing spaces.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!space_at(s, start, end - start)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

namespace {
// Calls emit(unit) for each UTF-16 unit of s.
template <class Emit>
void for_each_utf16_unit(std::string_view s, Emit emit) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_length(s, i);
        const char32_t c = len == 0 ? U'\uFFFD' : decode(s, i, len);
        i += len == 0 ? 1 : len;
        if (c >= 0x10000) {
            emit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            emit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            emit(static_cast<char16_t>(c));
        }
    }
}
}  // namespace

std::size_t utf16_length(std::string_view s) {
    std::size_t n = 0;
    for_each_utf16_unit(s, [&](char16_t) { ++n; });
    return n;
}

void encode_utf16(std::string_view s, char16_t* out) {
    for_each_utf16_unit(s, [&](char16_t unit) { *out++ = unit; });
}

std::optional<std::string> from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace tarnwick::utf8
