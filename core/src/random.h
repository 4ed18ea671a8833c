// The operating system's random source for everything in the core that is not a cipher nonce or a
// salt: record ids and password characters. A failure of the source ends the process inside the
// crypto library; nothing here ever hands out predictable bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick::random {

void fill(std::span<unsigned char> out);
std::uint64_t u64();

// A random (version 4, variant 1) UUID as 36 lower-case characters with hyphens, in a stack array
// so that callers which keep ids in wiped storage can wipe the source too.
using UuidText = std::array<char, 36>;
UuidText uuid_v4();

}  // namespace tarnwick::random
