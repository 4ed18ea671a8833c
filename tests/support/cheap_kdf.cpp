// Linked only into test binaries whose subject is not key derivation (tarnwick_use_cheap_kdf in
// tests/CMakeLists.txt): replaces the core's weak definition, which answers null.
#include "support/cheap_kdf.h"

namespace tarnwick::storage::testing {

const KdfParams* cheap_test_kdf() { return &test::kCheapKdf; }

}  // namespace tarnwick::storage::testing
