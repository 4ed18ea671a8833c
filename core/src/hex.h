// Lower-case hexadecimal, the one spelling of bytes as hex in the system's files and logs
// (digests, fingerprints, identifiers). Not constant-time: it is for digests and random ids,
// never for keys.
#pragma once

#include <span>
#include <string>

namespace tarnwick::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";

// Appends two lower-case digits per byte to any text with push_back (std::string, SecretString).
template <class Text>
void append_lower(std::span<const unsigned char> bytes, Text& out) {
    for (unsigned char b : bytes) {
        out.push_back(kLowerDigits[b >> 4]);
        out.push_back(kLowerDigits[b & 0x0F]);
    }
}

inline std::string lower(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    append_lower(bytes, out);
    return out;
}

}  // namespace tarnwick::hex
