// fsutil's atomic write for coroutines on the shared asio runtime, apart from fsutil.h so that
// the many files that only read and write synchronously do not compile asio's executors.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <span>

#include "fsutil.h"

namespace tarnwick::fsutil {

// write_atomic on the blocking pool, awaited without blocking the calling coroutine. The path
// and bytes are copied before the call returns, so the caller's buffer need not outlive it; the
// copy is wiped once the write is over. A job that throws gives an IoError of kind Other with
// the exception's text.
asio::awaitable<Result<void, IoError>> write_atomic_async(asio::thread_pool& blocking, std::filesystem::path dest,
                                                          std::span<const unsigned char> bytes);

}  // namespace tarnwick::fsutil
