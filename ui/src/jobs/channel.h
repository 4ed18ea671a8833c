// The one-message channel between a worker and the GUI thread: the worker sends its result and
// closes, the frame polls once per frame. Whoever lets go last releases the message, so a result
// nobody waits for any more (the dialog closed, the vault locked) is wiped by the worker's own end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::jobs {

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
