#include "secret.h"

#include <sodium.h>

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
