// Locks and wake-ups for coroutines on the shared asio runtime. A task that waits for one is
// suspended, never parked on a pool thread, and the lock it then holds may be released from
// whichever pool thread the task resumes on; a std::mutex held across co_await allows neither.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick::drive {

namespace detail {
struct Waker;  // one waiting task's wake-up channel
}

class AsyncMutex;

// Holds an AsyncMutex until destroyed or released; movable, so it may travel with its task.
class [[nodiscard]] AsyncLockGuard {
  public:
    AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { release(); }

    void release() noexcept;
    bool owns_lock() const noexcept { return mutex_ != nullptr; }

  private:
    friend class AsyncMutex;
    explicit AsyncLockGuard(AsyncMutex* m) noexcept : mutex_(m) {}
    AsyncMutex* mutex_;
};

// First come, first served. Not poisoned: a holder that failed only releases it. Waiting may be
// cancelled (asio's per-operation cancellation, as the awaitable operators use it): the lock is
// then either never taken or handed straight on.
class AsyncMutex {
  public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    asio::awaitable<AsyncLockGuard> lock();
    // Never waits: the guard when the lock was free, else nothing.
    std::optional<AsyncLockGuard> try_lock();

  private:
    friend class AsyncLockGuard;
    void unlock() noexcept;

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::shared_ptr<detail::Waker>> waiters_;
};

// A value behind its own AsyncMutex.
template <typename T>
struct AsyncLocked {
    AsyncMutex mutex;
    T value{};
};

// Wakes every task waiting at that moment and stores nothing for later ones. A waiter names the
// epoch it last looked at, so a notification that lands between its own test of whatever it
// watches and the start of its wait still wakes it:
//   const auto seen = n.epoch(); if (cancelled()) ...; co_await n.wait(seen);
class AsyncNotify {
  public:
    AsyncNotify() = default;
    AsyncNotify(const AsyncNotify&) = delete;
    AsyncNotify& operator=(const AsyncNotify&) = delete;

    std::uint64_t epoch();
    // Returns at once when notify_all ran since `seen` was read. Cancellable.
    asio::awaitable<void> wait(std::uint64_t seen);
    void notify_all();

  private:
    std::mutex state_;
    std::uint64_t epoch_ = 0;
    std::vector<std::shared_ptr<detail::Waker>> waiters_;
};

}  // namespace tarnwick::drive
