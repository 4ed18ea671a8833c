// The sync module's view of the process-wide session values (kept in the core, where the upload
// step and the sign-in read them too) and a session's sync activity text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/sync_state.h"

namespace tarnwick::sync {

using core::FACTORY_RESET_RUNNING;
using core::invalidate_sync_sessions;
using core::SESSION_GENERATION;
using core::SYNC_FLAGS;
using core::SYNC_GENERATION;
using core::SyncFlags;

// The text of the sync pass that runs for a session; empty while none runs.
struct SyncActivity {
    std::mutex mutex;
    std::string text;

    std::string read() {
        std::lock_guard guard(mutex);
        return text;
    }
    bool idle() {
        std::lock_guard guard(mutex);
        return text.empty();
    }
};
using SharedSyncActivity = std::shared_ptr<SyncActivity>;

}  // namespace tarnwick::sync
