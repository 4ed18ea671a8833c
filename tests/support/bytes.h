// Test support: text as the byte views and vectors the core's interfaces take, and the UUID
// shape the core gives new ids. One spelling for every test file, since the test files of one
// executable are compiled together in batches and a second local copy would collide.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::test {

inline std::span<const unsigned char> as_bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline std::vector<unsigned char> byte_vector(std::string_view s) { return {s.begin(), s.end()}; }

// Lower-case version 4, variant 1 UUID text.
inline bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

}  // namespace tarnwick::test
