// The platform part of secret (platform/<name>/secret.cpp): where buffers of 1 MiB and more live,
// and the chunks of the arenas for small ones.
#pragma once

#include <cstddef>

namespace tarnwick::detail {

// A zeroed or wiped block of at least bytes bytes, which it updates to the block's real length;
// throws std::bad_alloc when the system has none.
void* acquire_large_block(std::size_t& bytes);
// Takes back a block of acquire_large_block, already wiped, with the length it gave.
void release_large_block(void* p, std::size_t bytes) noexcept;

// The chunks that SecretArenaScope cuts small buffers from: kArenaChunkBytes long and as aligned,
// all inside one range, so that a buffer's address alone tells whether it lies in one.
inline constexpr std::size_t kArenaChunkBytes = std::size_t{2} << 20;
// A chunk that is zeroed or wiped, or null when there is none to give (buffers then come from
// malloc as without an arena).
void* acquire_arena_chunk() noexcept;
// Takes back a chunk of acquire_arena_chunk whose buffers have all been wiped.
void release_arena_chunk(void* chunk) noexcept;
// Whether p lies in a chunk of acquire_arena_chunk.
bool in_arena_chunk(const void* p) noexcept;

}  // namespace tarnwick::detail
