#include "drive/async_lock.h"

#include <algorithm>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <exception>
#include <system_error>

namespace tarnwick::drive {

namespace detail {

// A one-slot channel on the waiting task's own executor: the grant may be sent before the task
// has started to receive, and the send never waits. The int payload only steers clear of asio
// 1.22's channel for a bare error_code, whose buffered send does not compile.
struct Waker {
    explicit Waker(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(std::error_code, int)> channel;

    void wake() { (void)channel.try_send(std::error_code{}, 0); }
};

}  // namespace detail

using detail::Waker;

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = other.mutex_;
        other.mutex_ = nullptr;
    }
    return *this;
}

void AsyncLockGuard::release() noexcept {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

AsyncMutex::~AsyncMutex() { assert(!locked_ && waiters_.empty()); }

std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
    std::lock_guard guard(state_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return AsyncLockGuard(this);
}

asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard guard(state_);
        if (!locked_) {
            locked_ = true;
            co_return AsyncLockGuard(this);
        }
        waker = std::make_shared<Waker>(ex);
        waiters_.push_back(waker);
    }
    std::exception_ptr failure;
    try {
        co_await waker->channel.async_receive(asio::use_awaitable);
        co_return AsyncLockGuard(this);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled while waiting. Still queued: leave the queue. Already granted: the lock is ours,
    // and must go on to the next waiter rather than stay held by a task that is gone.
    bool granted = false;
    {
        std::lock_guard guard(state_);
        const auto it = std::find(waiters_.begin(), waiters_.end(), waker);
        if (it != waiters_.end())
            waiters_.erase(it);
        else
            granted = true;
    }
    if (granted) unlock();
    std::rethrow_exception(failure);
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard guard(state_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes straight to the next waiter: locked_ stays set, so no newcomer overtakes it.
    std::shared_ptr<Waker> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->wake();
}

std::uint64_t AsyncNotify::epoch() {
    std::lock_guard guard(state_);
    return epoch_;
}

asio::awaitable<void> AsyncNotify::wait(std::uint64_t seen) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waker> waker;
    {
        std::lock_guard guard(state_);
        if (epoch_ != seen) co_return;
        waker = std::make_shared<Waker>(ex);
        waiters_.push_back(waker);
    }
    auto leave = [&] {
        std::lock_guard guard(state_);
        std::erase(waiters_, waker);
    };
    try {
        co_await waker->channel.async_receive(asio::use_awaitable);
    } catch (...) {
        leave();
        throw;
    }
    leave();
}

void AsyncNotify::notify_all() {
    std::lock_guard guard(state_);
    ++epoch_;
    for (const auto& w : waiters_) w->wake();
}

}  // namespace tarnwick::drive
