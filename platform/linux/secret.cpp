// Linux body of the large-block source: a cache of huge-page mappings.

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "secret_internal.h"

namespace tarnwick {

namespace {

// Fresh memory is what makes a large save slow: every 4 KiB page of a new mapping costs a fault
// on first touch (far more under a hypervisor that hands the page back to the host when it is
// freed), and malloc gives every block over 32 MiB a new mapping and unmaps it on free. Large
// blocks are therefore 2 MiB-aligned mappings that may use huge pages, and a released block
// (always wiped first, so a cached block holds zeros only) is kept for the next request of about
// its size. The cache is bounded, so an idle program holds at most what its largest recent
// operation needed at once.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kCachedBlocksMax = 8;
constexpr std::size_t kCachedBytesMax = std::size_t{256} << 20;

struct Block {
    void* p;
    std::size_t bytes;
};

std::mutex g_block_mutex;
// Oldest first; evicted from the front.
std::vector<Block> g_blocks;
std::size_t g_cached_bytes = 0;

void* map_block(std::size_t bytes) {
    // Over-map by one huge page and trim, so the block starts on a huge-page boundary.
    const std::size_t span = bytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + span - (aligned + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* p = reinterpret_cast<void*>(aligned);
    // Both are advice: a kernel without transparent huge pages still gives working memory, and
    // core dumps are already switched off at start.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    (void)::madvise(p, bytes, MADV_DONTDUMP);
    return p;
}

// glibc raises its trim and mapping thresholds the first time it frees a large mapped chunk, and
// from then on keeps a freed heap for the next burst of small allocations (a parsed vault's
// records) instead of handing it back and faulting it in again. Large buffers no longer pass
// through malloc, so the settings it would have reached are made here, at start: made on the
// first large block instead, they came after whichever large free the code of the moment
// happened to make first, and a 100,000-row import faulted in twice the pages in one build of
// the same source as in another.
bool keep_malloc_heap() {
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
}
[[maybe_unused]] const bool g_malloc_heap_kept = keep_malloc_heap();

}  // namespace

namespace detail {

void* acquire_large_block(std::size_t& bytes) {
    bytes = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    {
        std::lock_guard lock(g_block_mutex);
        // The smallest cached block that fits, unless it is more than twice the request: a big
        // block spent on a small buffer would leave the next big request a fresh mapping.
        auto best = g_blocks.end();
        for (auto it = g_blocks.begin(); it != g_blocks.end(); ++it)
            if (it->bytes >= bytes && it->bytes <= 2 * bytes && (best == g_blocks.end() || it->bytes < best->bytes))
                best = it;
        if (best != g_blocks.end()) {
            void* p = best->p;
            bytes = best->bytes;
            g_cached_bytes -= best->bytes;
            g_blocks.erase(best);
            return p;
        }
    }
    return map_block(bytes);
}

void release_large_block(void* p, std::size_t bytes) noexcept {
    std::lock_guard lock(g_block_mutex);
    try {
        g_blocks.push_back({p, bytes});
    } catch (...) {
        ::munmap(p, bytes);
        return;
    }
    g_cached_bytes += bytes;
    while (g_blocks.size() > kCachedBlocksMax || g_cached_bytes > kCachedBytesMax) {
        const Block oldest = g_blocks.front();
        g_blocks.erase(g_blocks.begin());
        g_cached_bytes -= oldest.bytes;
        ::munmap(oldest.p, oldest.bytes);
    }
}

}  // namespace detail

std::size_t heap_block_size(void* block) noexcept { return ::malloc_usable_size(block); }

}  // namespace tarnwick
