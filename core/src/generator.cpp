#include "generator.h"

#include <bit>
#include <string>

#include "random.h"

namespace tarnwick::generator {

namespace {

// Index below n without modulo bias: the high half of r × n, kept only when the low half falls
// inside the largest zone of whole multiples of n that starts at zero.
std::size_t uniform_index(const std::function<std::uint64_t()>& draw, std::uint64_t n) {
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(draw()) * n;
        const auto low = static_cast<std::uint64_t>(product);
        if (low <= zone) return static_cast<std::size_t>(product >> 64);
    }
}

}  // namespace

SecretString generate_password(std::size_t length, bool upper, bool lower, bool digits, bool symbols) {
    return testing::generate_password_from(&random::u64, length, upper, lower, digits, symbols);
}

namespace testing {

SecretString generate_password_from(const std::function<std::uint64_t()>& draw, std::size_t length, bool upper,
                                    bool lower, bool digits, bool symbols) {
    SecretString out(length);
    if (length == 0) return out;
    std::string alphabet;  // the sets in their fixed order; public characters, no wiping needed
    if (upper) alphabet += kUpper;
    if (lower) alphabet += kLower;
    if (digits) alphabet += kDigits;
    if (symbols) alphabet += kSymbols;
    if (alphabet.empty()) alphabet = kLower;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[uniform_index(draw, alphabet.size())]);
    return out;
}

}  // namespace testing

}  // namespace tarnwick::generator
