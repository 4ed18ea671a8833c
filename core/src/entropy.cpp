#include "entropy.h"

#include <zxcvbn.h>

#include <cmath>

#include "secret.h"

namespace tarnwick::entropy {

std::string_view estimator_input(std::string_view passphrase) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < passphrase.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(passphrase[i]) & 0xC0) == 0x80;
        if (continuation) continue;
        if (characters == kMaxEstimatedCharacters) return passphrase.substr(0, i);
        ++characters;
    }
    return passphrase;
}

std::uint8_t score_from_bits(double bits) {
    // Compared as guesses, as zxcvbn does, so the cut-offs are exactly its published ones.
    const double guesses = std::exp2(bits);
    if (guesses < 1e3 + 5) return 0;
    if (guesses < 1e6 + 5) return 1;
    if (guesses < 1e8 + 5) return 2;
    if (guesses < 1e10 + 5) return 3;
    return 4;
}

std::uint8_t passphrase_strength(std::string_view passphrase) {
    if (passphrase.empty()) return 0;
    const std::string_view input = estimator_input(passphrase);
    // The estimator wants a zero-terminated text; the copy is wiped when it goes.
    SecretString text(input.size() + 1);
    text.append(input);
    text.push_back('\0');
    const double bits = ZxcvbnMatch(text.data(), nullptr, nullptr);
    return score_from_bits(bits);
}

}  // namespace tarnwick::entropy
