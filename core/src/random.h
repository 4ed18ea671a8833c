// The operating system's random source for everything in the core that is not a salt: record ids,
// password characters and cipher nonces. A failure of the source ends the process inside the
// crypto library; nothing here ever hands out predictable bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick::random {

void fill(std::span<unsigned char> out);

// While one is alive on a thread, fill() on that thread hands out bytes the system source gave in
// one larger request, rather than asking it once per call: for bulk work (an import makes an id
// and seals a password per row, and one system call per request cost more than the sealing).
// Every byte is handed out once and wiped from the store as it goes; what is left is wiped when
// the last scope ends, and a forked child never sees its parent's store. Scopes nest.
class BatchScope {
  public:
    BatchScope() noexcept;
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;
};

std::uint64_t u64();

// A random (version 4, variant 1) UUID as 36 lower-case characters with hyphens, in a stack array
// so that callers which keep ids in wiped storage can wipe the source too.
using UuidText = std::array<char, 36>;
UuidText uuid_v4();

}  // namespace tarnwick::random
