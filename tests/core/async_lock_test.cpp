#include "drive/async_lock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <variant>
#include <vector>

namespace tarnwick::drive {
namespace {

using namespace asio::experimental::awaitable_operators;

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

TEST(AsyncLock, HoldersNeverOverlapAcrossSuspensionsOnAPool) {
    asio::thread_pool pool(4);
    AsyncMutex mutex;
    int inside = 0;
    int overlaps = 0;
    int total = 0;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 64; ++i) {
        done.push_back(asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                if (++inside != 1) ++overlaps;
                // Resumes on whichever pool thread is free: the release below may run on a thread
                // other than the one that took the lock.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                ++total;
                --inside;
            },
            asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 64);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncLock, TryLockNeverWaitsAndAReleasedGuardFreesTheLock) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    AsyncLockGuard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_FALSE(mutex.try_lock().has_value());
    moved.release();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncLock, AWaitCancelledByARaceNeitherTakesNorLosesTheLock) {
    asio::thread_pool pool(2);
    AsyncMutex mutex;
    AsyncNotify stop;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());

    std::promise<void> waiting;
    auto raced = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::size_t> {
            const auto seen = stop.epoch();
            waiting.set_value();
            auto r = co_await (mutex.lock() || stop.wait(seen));
            co_return r.index();
        },
        asio::use_future);
    waiting.get_future().wait();
    stop.notify_all();
    EXPECT_EQ(raced.get(), 1u);

    // The cancelled waiter left the queue: the release frees the lock instead of handing it to a
    // task that is gone.
    held->release();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncLock, NotifyWakesEveryCurrentWaiterAndStoresNothing) {
    asio::thread_pool pool(2);
    AsyncNotify notify;
    AsyncNotify other;

    // A notification that came after the epoch was read, before the wait began, is not missed.
    const auto stale = notify.epoch();
    notify.notify_all();
    run_on(pool, notify.wait(stale));

    std::atomic<int> registered{0};
    auto waiter = [&]() -> asio::awaitable<void> {
        const auto seen = notify.epoch();
        ++registered;
        co_await notify.wait(seen);
    };
    auto a = asio::co_spawn(pool, waiter(), asio::use_future);
    auto b = asio::co_spawn(pool, waiter(), asio::use_future);
    while (registered.load() < 2) std::this_thread::yield();
    // Both have read the epoch; whichever has not started its wait yet returns at once.
    notify.notify_all();
    a.get();
    b.get();

    // Nothing stored: a wait from the current epoch stays asleep until something else ends it.
    const auto now = notify.epoch();
    const auto other_seen = other.epoch();
    auto later = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::size_t> {
            auto r = co_await (notify.wait(now) || other.wait(other_seen));
            co_return r.index();
        },
        asio::use_future);
    other.notify_all();
    EXPECT_EQ(later.get(), 1u);
}

}  // namespace
}  // namespace tarnwick::drive
