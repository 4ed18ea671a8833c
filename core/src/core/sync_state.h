// The process-wide values that keep background work from touching a session it no longer belongs
// to: the two generation counters, the lock that orders their raises against commits, the
// newer-format marker, the factory-reset flag, and the slot where a Google sign-in publishes its
// authorization URL. They live in the core because the upload step and the sign-in read them;
// the screens only share them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::core {

// Raised whenever a session ends or a screen abandons work still running for it; a job captures
// it when made and drops its result once it has changed.
inline std::atomic<std::uint64_t> SESSION_GENERATION{1};
// Raised with SESSION_GENERATION, and alone when the Drive configuration of a session changes.
inline std::atomic<std::uint64_t> SYNC_GENERATION{1};

struct SyncFlags {
    // Guards no data of its own: every raise of SESSION_GENERATION happens while it is held, and a
    // commit that is about to write its result checks the generation while holding it.
    std::mutex lock;
    // 0, or the format version of a cloud vault this build cannot open.
    std::atomic<std::uint32_t> remote_newer_format{0};
};
inline SyncFlags SYNC_FLAGS;

// Set while a factory reset runs: the window may not close and the busy screen offers no early exit.
inline std::atomic<bool> FACTORY_RESET_RUNNING{false};

// Under the SyncFlags lock: the newer-format marker to 0, then both generations raised. Returns
// the new session generation.
inline std::uint64_t invalidate_sync_sessions() {
    std::lock_guard guard(SYNC_FLAGS.lock);
    SYNC_FLAGS.remote_newer_format.store(0);
    SYNC_GENERATION.fetch_add(1);
    return SESSION_GENERATION.fetch_add(1) + 1;
}

// The Google authorization URL a sign-in publishes while it waits for the browser. The mutex is
// held only while the text is read or replaced, so the GUI thread may take it.
struct AuthUrlSlot {
    std::mutex mutex;
    std::optional<std::string> url;

    void publish(std::string text) {
        std::lock_guard guard(mutex);
        url = std::move(text);
    }
    std::optional<std::string> read() {
        std::lock_guard guard(mutex);
        return url;
    }
};
using SharedAuthUrlSlot = std::shared_ptr<AuthUrlSlot>;

}  // namespace tarnwick::core
