// The cheap Argon2id parameters that test binaries linked with tarnwick_cheap_kdf (cheap_kdf.cpp)
// use in place of the recommended set. Argon2's own floor is 8 KiB per lane and one pass; no build
// without that library accepts them.
#pragma once

#include "storage/kdf.h"

namespace tarnwick::test {

inline const storage::KdfParams kCheapKdf{"argon2id", 8, 1, 1};

}  // namespace tarnwick::test
