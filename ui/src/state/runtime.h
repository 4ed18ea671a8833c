// The one shared asynchronous runtime of the program: a thread pool that every asynchronous task
// runs on. Job threads drive one task each to completion on it and wait for the result.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <thread>
#include <utility>

// One kind of thread in every file that uses the pool (core/CMakeLists.txt says why): a file built
// without the core's options would otherwise bring back a second copy of the pool's classes.
#if defined(_WIN32) && defined(ASIO_HAS_PTHREADS)
#error "asio must use its Windows threads in every file of the Windows build"
#endif

namespace tarnwick::state {

using Runtime = std::shared_ptr<asio::thread_pool>;

inline Runtime make_runtime() {
    const unsigned workers = std::thread::hardware_concurrency();
    return std::make_shared<asio::thread_pool>(workers == 0 ? 2 : workers);
}

// Runs one awaitable to completion on the runtime and returns its value; never call it from a
// runtime thread.
template <typename T>
T block_on(asio::thread_pool& pool, asio::awaitable<T> task) {
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

}  // namespace tarnwick::state
