/*
 * Builds a fresh FrameFacts on each call from file checks and from mode and biometric queries, so
 * a file that appears or goes away shows at the next call.
 */
#include "state/facts.h"

#include "biometric.h"
#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"

namespace tarnwick::state::facts {

FrameFacts gather() {
    FrameFacts f;
    f.portable = core::is_portable_mode();
    f.local_vault_present = fsutil::exists(core::local_vault_path());
    f.pending_remote_present = fsutil::exists(core::pending_remote_path());
    f.biometric_available = biometric::is_available();
    f.biometric_enabled = biometric::is_enabled();
    f.drive.token_cache_present = fsutil::exists(core::token_cache_path());
    return f;
}

}  // namespace tarnwick::state::facts
