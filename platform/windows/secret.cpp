// Windows body of the large-block source: each block its own committed allocation, which the
// system hands out zeroed. The Linux cache exists for the cost of first-touch faults there; no
// measurement asks for one here.
#include <windows.h>
#include <malloc.h>

#include <new>

#include "secret_internal.h"

namespace tarnwick::detail {

void* acquire_large_block(std::size_t& bytes) {
    // VirtualAlloc reserves in 64 KiB steps; the rest of the last step is usable as capacity.
    constexpr std::size_t kGranularity = std::size_t{64} << 10;
    bytes = (bytes + kGranularity - 1) & ~(kGranularity - 1);
    void* p = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release_large_block(void* p, std::size_t) noexcept { (void)::VirtualFree(p, 0, MEM_RELEASE); }

// No arenas: small buffers come from malloc one by one, as the measurements here ask for nothing
// else.
void* acquire_arena_chunk() noexcept { return nullptr; }
void release_arena_chunk(void*) noexcept {}
bool in_arena_chunk(const void*) noexcept { return false; }

}  // namespace tarnwick::detail

namespace tarnwick {

// The C runtime's heap knows the size of every block it handed out.
std::size_t heap_block_size(void* block) noexcept { return ::_msize(block); }

}  // namespace tarnwick
