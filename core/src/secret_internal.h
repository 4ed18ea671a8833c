// The platform part of secret (platform/<name>/secret.cpp): where buffers of 1 MiB and more live.
#pragma once

#include <cstddef>

namespace tarnwick::detail {

// A zeroed or wiped block of at least bytes bytes, which it updates to the block's real length;
// throws std::bad_alloc when the system has none.
void* acquire_large_block(std::size_t& bytes);
// Takes back a block of acquire_large_block, already wiped, with the length it gave.
void release_large_block(void* p, std::size_t bytes) noexcept;

}  // namespace tarnwick::detail
