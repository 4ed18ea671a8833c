// The sync module's view of the process-wide session values (kept in the core, where the upload
// step and the sign-in read them too) and a session's sync activity text.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/sync_state.h"

namespace tarnwick::state {

using core::FACTORY_RESET_RUNNING;
using core::invalidate_sync_sessions;
using core::SESSION_GENERATION;
using core::SYNC_FLAGS;
using core::SYNC_GENERATION;
using core::SyncFlags;

// What the pass that runs for a session is doing, for the buttons that depend on it: only a
// sign-in waiting for the browser can be cancelled. Its text is what the status line shows.
enum class ActivityKind : unsigned char { Checking, Authorizing, Syncing };

// The text of the sync pass that runs for a session; empty while none runs.
struct SyncActivity {
    std::mutex mutex;
    std::string text;
    ActivityKind kind = ActivityKind::Checking;  // meaningful only while the text is not empty

    struct Snapshot {
        std::string text;
        ActivityKind kind = ActivityKind::Checking;
    };

    std::string read() {
        std::lock_guard guard(mutex);
        return text;
    }
    Snapshot snapshot() {
        std::lock_guard guard(mutex);
        return Snapshot{text, kind};
    }
    bool idle() {
        std::lock_guard guard(mutex);
        return text.empty();
    }
};
using SharedSyncActivity = std::shared_ptr<SyncActivity>;

}  // namespace tarnwick::state
