// The biometric unlock provider. Linux and Windows offer no hardware-backed key store the program
// could use, so this provider never reports biometric unlock as available or enrolled, refuses to
// enrol or unlock with fixed texts, and holds no key and no state.
#pragma once

#include <string>
#include <string_view>

#include "hardening.h"
#include "result.h"
#include "storage/kdf.h"

namespace tarnwick::biometric {

inline constexpr std::string_view kNotAvailableText =
    "Hardware-backed Touch ID / Secure Enclave is not available on this device.";
inline constexpr std::string_view kNotEnrolledText = "Biometric login is not enrolled.";

// What a successful biometric unlock would hand back.
struct EnrolledKey {
    hardening::SharedKey master_key;
    storage::KdfParams params;
};

bool is_available();
bool is_enabled();
// Always fails here with kNotAvailableText.
Result<void, std::string> enable(const hardening::LockedKey& master_key, const storage::KdfParams& params);
// Always fails here with kNotEnrolledText.
Result<EnrolledKey, std::string> unlock();
// Forgets an enrolment; there never is one here.
void disable();

}  // namespace tarnwick::biometric
