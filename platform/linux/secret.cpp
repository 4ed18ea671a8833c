// Linux body of the large-block source, a cache of huge-page mappings, and of the arenas' chunks.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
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

// A private anonymous mapping of `bytes` starting on a huge-page boundary (over-mapped by one huge
// page and trimmed), advised to use huge pages and kept out of core dumps; null when the kernel
// refuses. Both are advice: a kernel without transparent huge pages still gives working memory,
// and core dumps are already switched off at start.
void* map_huge_aligned(std::size_t bytes, int extra_flags) {
    const std::size_t span = bytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + span - (aligned + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* p = reinterpret_cast<void*>(aligned);
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    (void)::madvise(p, bytes, MADV_DONTDUMP);
    return p;
}

std::mutex g_block_mutex;
// Oldest first; evicted from the front.
std::vector<Block> g_blocks;
std::size_t g_cached_bytes = 0;

void* map_block(std::size_t bytes) {
    void* p = map_huge_aligned(bytes, 0);
    if (p == nullptr) throw std::bad_alloc();
    // Advice: a kernel that cannot populate (before 5.14) faults the pages in on first touch. A
    // large block is filled as soon as it is had (a file read, a payload decoded, a vault
    // written), so its pages are faulted in here at once: a huge page at a time, or in one call
    // rather than one fault per page.
    (void)::madvise(p, bytes, MADV_POPULATE_WRITE);
    return p;
}

// glibc raises its trim and mapping thresholds the first time it frees a large mapped chunk, and
// from then on keeps a freed heap for the next burst of small allocations (a parsed vault's
// records) instead of handing it back and faulting it in again. Large buffers no longer pass
// through malloc, so the settings it would have reached are made here, at start: made on the
// first large block instead, they came after whichever large free the code of the moment
// happened to make first, and a 100,000-row import faulted in twice the pages in one build of
// the same source as in another.
//
// The heap is also given room in huge pages before anything runs: a parsed vault's records are
// tens of megabytes of small blocks, and a fresh process faulted them in 4 KiB at a time, which
// took more time than the parse. glibc grows its heap by the top pad at once, so one allocation
// with a large pad extends it by the room wanted, which is then marked for huge pages
// and left untouched (it costs memory only as it is used); the pad goes back to glibc's default
// after. The trim threshold lies above the room so that the first free does not hand it back.
// Every thread allocates from that one heap: glibc would give each thread that allocates a heap
// of its own, in small pages, and a vault is opened, saved and merged on worker threads.
constexpr std::size_t kHeapRoomBytes = std::size_t{96} << 20;
constexpr std::size_t kHeapProbeBytes = std::size_t{1} << 20;

bool keep_malloc_heap() {
    (void)::mallopt(M_ARENA_MAX, 1);
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapRoomBytes + (std::size_t{32} << 20)));
    (void)::mallopt(M_TOP_PAD, static_cast<int>(kHeapRoomBytes));
    // Larger than the heap's free top at start, so that it grows: a small block would be cut
    // from what the heap already has.
    void* probe = std::malloc(kHeapProbeBytes);
    const auto low = reinterpret_cast<std::uintptr_t>(probe);
    const auto high = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t start = (low + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    // Only when the block came from just below the break (not from an allocator that replaces
    // malloc, as a sanitizer's does).
    if (probe != nullptr && high != static_cast<std::uintptr_t>(-1) && high > start &&
        high - low <= kHeapRoomBytes + kHeapProbeBytes + (std::size_t{4} << 20))
        (void)::madvise(reinterpret_cast<void*>(start), high - start, MADV_HUGEPAGE);
    std::free(probe);
    (void)::mallopt(M_TOP_PAD, 128 << 10);
    return true;
}
[[maybe_unused]] const bool g_malloc_heap_kept = keep_malloc_heap();

// The arenas' chunks: one range reserved once (address space only; memory comes as chunks are
// touched, in huge pages), handed out chunk by chunk and taken back onto a free list. Freed
// chunks beyond kArenaResidentMax keep their addresses but give their memory back.
constexpr std::size_t kArenaRangeBytes = std::size_t{1} << 30;
constexpr std::size_t kArenaChunks = kArenaRangeBytes / kHugePageBytes;
constexpr std::size_t kArenaResidentMax = 32;

std::atomic<std::uintptr_t> g_arena_base{0};  // 0 until reserved
std::mutex g_arena_mutex;
bool g_arena_tried = false;
std::size_t g_arena_next = 0;         // offset of the first chunk never handed out
std::vector<void*> g_arena_free;      // resident, most recent last
std::vector<void*> g_arena_released;  // memory given back

std::uintptr_t reserve_arena_range() {
    void* p = map_huge_aligned(kArenaRangeBytes, MAP_NORESERVE);
    return reinterpret_cast<std::uintptr_t>(p);
}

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

void* acquire_arena_chunk() noexcept {
    static_assert(kArenaChunkBytes == kHugePageBytes);
    std::lock_guard lock(g_arena_mutex);
    if (!g_arena_free.empty()) {
        void* p = g_arena_free.back();
        g_arena_free.pop_back();
        return p;
    }
    void* p = nullptr;
    if (!g_arena_released.empty()) {
        p = g_arena_released.back();
        g_arena_released.pop_back();
    } else {
        if (!g_arena_tried) {
            g_arena_tried = true;
            // Room for every chunk, so that taking one back never allocates.
            try {
                g_arena_free.reserve(kArenaChunks);
                g_arena_released.reserve(kArenaChunks);
                g_arena_base.store(reserve_arena_range(), std::memory_order_release);
            } catch (...) {
                return nullptr;
            }
        }
        const std::uintptr_t base = g_arena_base.load(std::memory_order_relaxed);
        if (base == 0 || g_arena_next + kArenaChunkBytes > kArenaRangeBytes) return nullptr;
        p = reinterpret_cast<void*>(base + g_arena_next);
        g_arena_next += kArenaChunkBytes;
    }
    // Its buffers are cut from it at once: in one fault, or one call.
    (void)::madvise(p, kArenaChunkBytes, MADV_POPULATE_WRITE);
    return p;
}

void release_arena_chunk(void* chunk) noexcept {
    std::lock_guard lock(g_arena_mutex);
    if (g_arena_free.size() < kArenaResidentMax) {
        g_arena_free.push_back(chunk);
        return;
    }
    (void)::madvise(chunk, kArenaChunkBytes, MADV_DONTNEED);
    g_arena_released.push_back(chunk);
}

bool in_arena_chunk(const void* p) noexcept {
    const std::uintptr_t base = g_arena_base.load(std::memory_order_acquire);
    return base != 0 && reinterpret_cast<std::uintptr_t>(p) - base < kArenaRangeBytes;
}

}  // namespace detail

std::size_t heap_block_size(void* block) noexcept { return ::malloc_usable_size(block); }

}  // namespace tarnwick
