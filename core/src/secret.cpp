#include "secret.h"

#include <sodium.h>

#include <cstdlib>
#include <new>

namespace tarnwick {

namespace {

// Buffers at least this large (a vault's JSON, its sealed payload and envelope text) come from
// the block cache below rather than from malloc.
constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

void* acquire_large_block(std::size_t& bytes);
void release_large_block(void* p, std::size_t bytes) noexcept;

}  // namespace

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p && n) sodium_memzero(p, n);
}

void crypto_init() {
    // sodium_init is idempotent and thread-safe, but the static makes repeat calls free.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no usable random source: nothing may be sealed
}

template <class T>
void SecretBuffer<T>::reserve(std::size_t n) {
    if (n <= capacity_) return;
    // Grow geometrically so appends stay linear, but never move a secret more often than needed.
    // A request past the doubled size is met exactly: a caller that knows its size gets no slack.
    const std::size_t doubled = capacity_ ? capacity_ * 2 : 32;
    std::size_t cap = n > doubled ? n : doubled;
    T* fresh = nullptr;
    if (cap >= kLargeBlockBytes) {
        fresh = static_cast<T*>(acquire_large_block(cap));
    } else {
        fresh = static_cast<T*>(std::malloc(cap));
        if (!fresh) throw std::bad_alloc();
    }
    if (size_) std::memcpy(fresh, data_, size_);
    std::size_t keep = size_;
    release();
    data_ = fresh;
    size_ = keep;
    capacity_ = cap;
}

template <class T>
void SecretBuffer<T>::resize(std::size_t n) {
    if (n > capacity_) reserve(n);
    if (n < size_)
        secure_wipe(data_ + n, size_ - n);
    else if (n > size_)
        std::memset(data_ + size_, 0, n - size_);
    size_ = n;
}

template <class T>
void SecretBuffer<T>::resize_for_overwrite(std::size_t n) {
    if (n > capacity_) reserve(n);
    if (n < size_) secure_wipe(data_ + n, size_ - n);
    size_ = n;
}

template <class T>
void SecretBuffer<T>::release() noexcept {
    if (data_) {
        secure_wipe(data_, capacity_);
        // Only the large path hands out capacities this big, so the capacity tells where the
        // block came from.
        if (capacity_ >= kLargeBlockBytes)
            release_large_block(data_, capacity_);
        else
            std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

template class SecretBuffer<unsigned char>;
template class SecretBuffer<char>;

SecretString secret_string(std::string_view s) { return SecretString(s.data(), s.size()); }
SecretBytes secret_bytes(std::span<const unsigned char> b) { return SecretBytes(b.data(), b.size()); }

}  // namespace tarnwick

// =============================================================================================
// POSIX bodies (Linux) of the large-block cache.
// =============================================================================================

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <vector>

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
// through malloc, so the settings it would have reached are made here, once.
void keep_malloc_heap() {
    static const bool done = [] {
        (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)done;
}

void* acquire_large_block(std::size_t& bytes) {
    keep_malloc_heap();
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

}  // namespace

}  // namespace tarnwick
