// Random passwords for the generator dialog: each character drawn uniformly from the alphabet of
// the chosen character sets with the operating system's random source. Keeps no state, never
// stores or logs what it made, and does not insist that every chosen set occurs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "secret.h"

namespace tarnwick::generator {

inline constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kSymbols = "!@#$%^&*()-_=+[]{}|;:,.<>?";

// Exactly `length` characters from the chosen sets, appended in the order above; with no set
// chosen, lower-case letters alone. A failing random source ends the process.
SecretString generate_password(std::size_t length, bool upper, bool lower, bool digits, bool symbols);

namespace testing {
// The same with the 64-bit draws taken from `draw`, to pin the rejection rule.
SecretString generate_password_from(const std::function<std::uint64_t()>& draw, std::size_t length, bool upper,
                                    bool lower, bool digits, bool symbols);
}  // namespace testing

}  // namespace tarnwick::generator
