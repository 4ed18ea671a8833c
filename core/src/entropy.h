// The passphrase strength score, 0 (weakest) to 4, from the zxcvbn estimator with no context
// words. Keeps nothing: the passphrase is copied only into a wiped buffer for the one call.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::entropy {

inline constexpr std::size_t kMaxEstimatedCharacters = 128;

// 0 for the empty passphrase; otherwise the estimator's score on estimator_input(passphrase).
std::uint8_t passphrase_strength(std::string_view passphrase);

// The first 128 characters (Unicode scalar values, counted by their UTF-8 lead bytes) of the
// passphrase, or all of it when shorter.
std::string_view estimator_input(std::string_view passphrase);

// zxcvbn's score for an estimate of log2(guesses): the published cut-offs at 10^3+5, 10^6+5,
// 10^8+5 and 10^10+5 guesses.
std::uint8_t score_from_bits(double bits);

}  // namespace tarnwick::entropy
