#include "random.h"

#include <sodium.h>

#include "hex.h"
#include "secret.h"

namespace tarnwick::random {

void fill(std::span<unsigned char> out) {
    crypto_init();
    // randombytes_buf aborts when the system source fails: the only safe answer for ids and
    // passwords, which must never come out predictable.
    randombytes_buf(out.data(), out.size());
}

std::uint64_t u64() {
    unsigned char raw[8];
    fill(raw);
    std::uint64_t v = 0;
    for (unsigned char b : raw) v = (v << 8) | b;
    sodium_memzero(raw, sizeof raw);
    return v;
}

UuidText uuid_v4() {
    unsigned char raw[16];
    fill(raw);
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    UuidText text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex::kLowerDigits[raw[i] >> 4];
        text[at++] = hex::kLowerDigits[raw[i] & 0x0F];
    }
    sodium_memzero(raw, sizeof raw);
    return text;
}

}  // namespace tarnwick::random
