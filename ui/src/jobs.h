// The one-message channel between a worker and the GUI thread: the worker sends its result and
// closes, the frame polls once per frame. Whoever lets go last releases the message, so a result
// nobody waits for any more (the dialog closed, the vault locked) is wiped by the worker's own end.
// Also the count of the workers running now, which the test build's widget dump reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "gui/repaint.h"

namespace tarnwick::jobs {

namespace detail {
inline std::atomic<std::size_t> g_running{0};
}  // namespace detail

// Workers started and not yet ended: the jobs state::spawn_detached and the sync passes start.
// Not counted: the idle-lock watchdog, which runs as long as the program, and a file dialog's
// wait, which lasts as long as the user takes. A frame whose count is 0 and that owes no frame
// after input is idle: nothing more happens until input or a timer (tests/e2e/driver.py's
// wait_idle waits for one).
inline std::size_t running() { return detail::g_running.load(); }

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

template <typename Message>
class Channel {
  public:
    enum class Poll { Waiting, Gone, Arrived };

    void send(Message m) {
        std::lock_guard lock(mutex_);
        if (!closed_) message_ = std::make_unique<Message>(std::move(m));
    }
    // Marks the worker's end, sent or not, so a poll tells a worker that stopped without a word
    // from one still running.
    void close() noexcept {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Takes the message when one arrived.
    Poll poll(Message& out) {
        std::lock_guard lock(mutex_);
        if (message_) {
            out = std::move(*message_);
            message_.reset();
            return Poll::Arrived;
        }
        return closed_ ? Poll::Gone : Poll::Waiting;
    }
    // The same into an empty slot, for a message that has no empty state of its own.
    Poll poll(std::optional<Message>& out) {
        std::lock_guard lock(mutex_);
        if (message_) {
            out.emplace(std::move(*message_));
            message_.reset();
            return Poll::Arrived;
        }
        return closed_ ? Poll::Gone : Poll::Waiting;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<Message> message_;
    bool closed_ = false;
};

}  // namespace tarnwick::jobs
