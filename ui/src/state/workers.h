// The workers of the program: each starts on a stack that is wiped when it ends, and the count of
// those running now, which the test build's widget dump reports. Below the jobs layer, because the
// sync passes (ui/src/sync) start workers too.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "gui/repaint.h"
#include "hardening.h"

namespace tarnwick::state {

namespace detail {
inline std::atomic<std::size_t> g_running{0};
}  // namespace detail

// Workers started and not yet ended: the jobs state::spawn_detached and the sync passes start.
// Not counted: the idle-lock watchdog, which runs as long as the program, and a file dialog's
// wait, which lasts as long as the user takes. A frame whose count is 0 and that owes no frame
// after input is idle: nothing more happens until input or a timer (tests/e2e/driver.py's
// wait_idle waits for one).
inline std::size_t running_jobs() { return detail::g_running.load(); }

// Counts one worker from before it is started until this token, moved into the worker, is
// destroyed at its end (or with the worker's closure when it could not be started). The end asks
// for a frame, so that the frame after it shows the count without it.
class RunningJob {
  public:
    RunningJob() { detail::g_running.fetch_add(1); }
    RunningJob(RunningJob&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
    RunningJob& operator=(RunningJob&&) = delete;
    ~RunningJob() {
        if (!counted_) return;
        detail::g_running.fetch_sub(1);
        gui::request_repaint();
    }

  private:
    bool counted_ = true;
};

[[noreturn]] void failed_to_spawn_thread();

// Whether a detached worker counts as a running job (running_jobs) while it runs.
enum class Lifetime { Job, Resident };

// Starts a detached job on a stack that is wiped when it ends (jobs hold keys, passphrases and
// decrypted vaults); false when no thread could be started (the body has not run). A resident
// worker (the idle-lock watchdog) runs as long as the program and is not counted.
template <typename Body>
[[nodiscard]] bool try_spawn_detached(Body&& body, Lifetime lifetime = Lifetime::Job) {
    // std::function needs a copyable target and the jobs own move-only secrets: the body moves
    // onto the worker's own stack first, so its secrets are released there too.
    auto holder = std::make_shared<std::decay_t<Body>>(std::forward<Body>(body));
    auto running = std::make_shared<std::optional<RunningJob>>();
    if (lifetime == Lifetime::Job) running->emplace();
    return hardening::spawn_on_wiped_stack([holder, running] {
        // Ends after the body and its closure: the job counts until nothing of it is left.
        const std::optional<RunningJob> job = std::move(*running);
        std::decay_t<Body> local = std::move(*holder);
        local();
    });
}

// The same for a job that must run: a thread that cannot be started stops the program with
// "failed to spawn thread".
template <typename Body>
void spawn_detached(Body&& body, Lifetime lifetime = Lifetime::Job) {
    if (!try_spawn_detached(std::forward<Body>(body), lifetime)) failed_to_spawn_thread();
}

}  // namespace tarnwick::state
