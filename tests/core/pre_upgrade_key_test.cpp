/*
 * Exercises the record that retains one key with its KDF parameters between calls. The test sets
 * it twice, takes a copy and clears it. Weak pointers made inside lambdas show when a key loses
 * its last handle.
 */
#include "storage/pre_upgrade_key.h"

#include <gtest/gtest.h>

#include <memory>

namespace tarnwick::storage {
namespace {

hardening::SharedKey key_of(unsigned char fill) {
    hardening::KeyBytes bytes;
    bytes.fill(fill);
    return hardening::locked_key_from_bytes(bytes);
}

TEST(PreUpgradeKey, SetReplacesAndClearReleasesTheRetainedKey) {
    clear_pre_upgrade_key();
    EXPECT_FALSE(has_pre_upgrade_key());
    EXPECT_FALSE(retained_pre_upgrade_key().has_value());

    std::weak_ptr<const hardening::LockedKey> first = [] {
        // k dies when the lambda returns, so the test keeps no handle of its own, and expiry
        // depends on the record and on copies taken from it.
        hardening::SharedKey k = key_of(1);
        set_pre_upgrade_key(KdfParams::legacy(), k);
        return std::weak_ptr<const hardening::LockedKey>(k);
    }();
    EXPECT_TRUE(has_pre_upgrade_key());
    EXPECT_FALSE(first.expired());  // the record is now its only holder

    const KdfParams older{"argon2id", 32768, 2, 1};
    std::weak_ptr<const hardening::LockedKey> second = [&] {
        hardening::SharedKey k = key_of(2);
        set_pre_upgrade_key(older, k);
        return std::weak_ptr<const hardening::LockedKey>(k);
    }();
    EXPECT_TRUE(first.expired());

    // A caller's copy keeps its own handle after the record lets go.
    std::optional<PreUpgradeKey> copy = retained_pre_upgrade_key();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->params, older);
    EXPECT_EQ(copy->key->bytes()[0], 2);
    clear_pre_upgrade_key();
    EXPECT_FALSE(has_pre_upgrade_key());
    EXPECT_FALSE(second.expired());
    copy.reset();
    EXPECT_TRUE(second.expired());
}

}  // namespace
}  // namespace tarnwick::storage
