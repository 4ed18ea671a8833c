#include "secret.h"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "secret_internal.h"

namespace tarnwick {

namespace {

// Buffers at least this large (a vault's JSON, its sealed payload and envelope text) come from
// the platform's large-block source rather than from malloc.
constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

using detail::acquire_large_block;
using detail::release_large_block;

// Buffers up to this size come from the thread's arena while it has one; larger ones (a long
// note) from malloc.
constexpr std::size_t kArenaBufferMax = std::size_t{16} << 10;
// Each chunk starts with the count of its live buffers, one more while an arena still cuts from
// it; buffers start on 16-byte boundaries after it.
constexpr std::size_t kChunkHeaderBytes = 64;
constexpr std::size_t kArenaAlign = 16;

struct ChunkHeader {
    std::atomic<std::size_t> live;
};
static_assert(sizeof(ChunkHeader) <= kChunkHeaderBytes);

struct ThreadArena {
    unsigned char* chunk = nullptr;
    std::size_t used = 0;
    unsigned depth = 0;
};
thread_local ThreadArena t_arena;

ChunkHeader* header_of(void* chunk) { return static_cast<ChunkHeader*>(chunk); }

void drop_chunk_reference(void* chunk) noexcept {
    if (header_of(chunk)->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header_of(chunk)->~ChunkHeader();
        secure_wipe(chunk, sizeof(ChunkHeader));
        detail::release_arena_chunk(chunk);
    }
}

// A buffer of `bytes` (rounded up, which it updates) from the thread's arena, or null when the
// thread has none or the platform no chunk.
void* arena_buffer(std::size_t& bytes) noexcept {
    ThreadArena& a = t_arena;
    if (a.depth == 0 || bytes > kArenaBufferMax) return nullptr;
    const std::size_t rounded = (bytes + kArenaAlign - 1) & ~(kArenaAlign - 1);
    if (a.chunk == nullptr || a.used + rounded > detail::kArenaChunkBytes) {
        if (a.chunk != nullptr) drop_chunk_reference(a.chunk);
        a.chunk = static_cast<unsigned char*>(detail::acquire_arena_chunk());
        if (a.chunk == nullptr) return nullptr;
        new (a.chunk) ChunkHeader{1};
        a.used = kChunkHeaderBytes;
    }
    header_of(a.chunk)->live.fetch_add(1, std::memory_order_relaxed);
    void* p = a.chunk + a.used;
    a.used += rounded;
    bytes = rounded;
    return p;
}

void release_arena_buffer(void* p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    drop_chunk_reference(reinterpret_cast<void*>(at & ~(detail::kArenaChunkBytes - 1)));
}

}  // namespace

SecretArenaScope::SecretArenaScope() noexcept { ++t_arena.depth; }

SecretArenaScope::~SecretArenaScope() {
    ThreadArena& a = t_arena;
    if (--a.depth != 0 || a.chunk == nullptr) return;
    // The rest of the chunk stays unused: it goes back with the last of its buffers.
    drop_chunk_reference(a.chunk);
    a.chunk = nullptr;
    a.used = 0;
}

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
    } else if (void* cut = arena_buffer(cap)) {
        fresh = static_cast<T*>(cut);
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
        else if (detail::in_arena_chunk(data_))
            release_arena_buffer(data_);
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
