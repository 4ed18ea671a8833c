// The one way a frame waits for a worker's result. `start` runs the body on a wiped-stack worker
// (counted in state::running_jobs) under the session generation of the moment it started; the body's
// result goes into the job's channel, which closes at the worker's end, and that end asks for the
// frame that takes it. `poll` takes it in a later frame, and drops a result from before a change of
// the session generation (a lock, a factory reset), as every other worker's result is dropped.
// A body whose session ended before it began does not run at all, unless it was started as one the
// user's request outlives (a disconnect: the device leaves Google Drive whatever the session does).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/sync_state.h"
#include "gui/repaint.h"
#include "jobs/channel.h"
#include "scope_guard.h"
#include "state/state.h"

namespace tarnwick::jobs {

// What the frame holds for a started job. A dialog that waits keeps it (or a record deriving from
// it) in its own state; dropping it tells the worker nobody waits any more, and the worker's end
// then wipes the result.
template <typename M>
struct Handle {
    using Message = M;
    std::shared_ptr<Channel<Message>> channel;
    std::uint64_t session_generation = 0;
};

enum class OnEndedSession : std::uint8_t { Skip, Run };

// `body()` returns the Message; it runs on the worker, which owns what the body captured.
template <typename Message, typename Body>
[[nodiscard]] Handle<Message> start(Body body, OnEndedSession ended = OnEndedSession::Skip) {
    Handle<Message> handle{std::make_shared<Channel<Message>>(), core::SESSION_GENERATION.load()};
    state::spawn_detached(
        [sender = handle.channel, generation = handle.session_generation, body = std::move(body), ended]() mutable {
            const ScopeGuard closing([&] {
                sender->close();
                // The result arrives without any input, so nothing else would draw the frame that takes it.
                gui::request_repaint();
            });
            if (ended == OnEndedSession::Skip && core::SESSION_GENERATION.load() != generation) return;
            sender->send(body());
        });
    return handle;
}

enum class Polled : std::uint8_t {
    Waiting,  // a frame is asked for a little later, in case the worker's own request is missed
    Taken,    // the result is in `out`
    Dropped,  // the worker ended without one, or the session generation moved since the start
};

template <typename Message>
[[nodiscard]] Polled poll(const Handle<Message>& handle, std::optional<Message>& out) {
    std::optional<Message> arrived;
    switch (handle.channel->poll(arrived)) {
        case Channel<Message>::Poll::Waiting:
            gui::request_repaint_after(std::chrono::milliseconds(100));
            return Polled::Waiting;
        case Channel<Message>::Poll::Gone:
            gui::request_repaint();
            return Polled::Dropped;
        case Channel<Message>::Poll::Arrived:
            break;
    }
    gui::request_repaint();
    // A dropped result is released here, which wipes what it holds.
    if (core::SESSION_GENERATION.load() != handle.session_generation) return Polled::Dropped;
    out = std::move(arrived);
    return Polled::Taken;
}

// For a job whose result is the toast that tells how it went (the backup's write, a settings
// save): once it has ended, its handle is let go and the toast, if it brought one, shown.
template <typename Job>
void take_toast_job(std::shared_ptr<Job>& job, std::optional<state::Toast>& toast) {
    if (!job) return;
    std::optional<std::string> text;
    if (poll(*job, text) == Polled::Waiting) return;
    job.reset();
    if (text) toast = state::Toast{std::move(*text), state::now()};
}

}  // namespace tarnwick::jobs
