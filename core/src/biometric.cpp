/*
 * Stateless answers: both queries return false, enable ignores its arguments, and each refusal
 * copies its fixed text into a new string.
 */
#include "biometric.h"

namespace tarnwick::biometric {

bool is_available() { return false; }

bool is_enabled() { return false; }

Result<void, std::string> enable(const hardening::LockedKey&, const storage::KdfParams&) {
    return fail(std::string(kNotAvailableText));
}

Result<EnrolledKey, std::string> unlock() { return fail(std::string(kNotEnrolledText)); }

void disable() {}

}  // namespace tarnwick::biometric
