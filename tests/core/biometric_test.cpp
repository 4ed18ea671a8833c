/*
 * Pins the behaviour of biometric login where it is unavailable: enabling and unlocking fail with
 * fixed texts, and no call changes the state.
 */
#include "biometric.h"

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

TEST(Biometric, NeverAvailableNorEnabledAndRefusesWithFixedTexts) {
    hardening::KeyBytes raw{};
    raw[0] = 7;
    const hardening::SharedKey key = hardening::locked_key_from_bytes(raw);
    const std::string not_available = "Hardware-backed Touch ID / Secure Enclave is not available on this device.";
    const std::string not_enrolled = "Biometric login is not enrolled.";
    // The lengths guard the expected texts themselves against an accidental edit.
    ASSERT_EQ(not_available.size(), 74u);
    ASSERT_EQ(not_enrolled.size(), 32u);

    // Later rounds repeat the calls after disable has run, and with the legacy parameters instead
    // of the recommended ones.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(biometric::is_available());
        EXPECT_FALSE(biometric::is_enabled());
        const auto params = round == 0 ? storage::KdfParams::recommended() : storage::KdfParams::legacy();
        auto enabled = biometric::enable(*key, params);
        ASSERT_FALSE(enabled.has_value());
        EXPECT_EQ(enabled.error(), not_available);
        EXPECT_FALSE(biometric::is_enabled());
        auto unlocked = biometric::unlock();
        ASSERT_FALSE(unlocked.has_value());
        EXPECT_EQ(unlocked.error(), not_enrolled);
        biometric::disable();
        // The second call shows that disabling may be repeated with nothing enrolled.
        biometric::disable();
        EXPECT_FALSE(biometric::is_available());
    }
}

}  // namespace
