// Secret-holding buffers. Every byte they ever held is overwritten before the memory goes back
// to the allocator: on destruction, on growth and on clear. They are move-only (copies are
// explicit through clone()) and never convert implicitly to std::string, so a secret cannot
// leak into an ordinary string by accident. Unlike std::string there is no small-string
// storage: even a one-character passphrase lives on the heap where it can be wiped.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace tarnwick {

// Overwrites memory with zeros in a way the compiler may not elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// The usable size of a block the C heap handed out (malloc, calloc, realloc, strdup), at least the
// size asked for: what an allocator that wipes blocks before freeing them must wipe. A platform body.
std::size_t heap_block_size(void* block) noexcept;

// Readies the crypto library once per process; every entry point that draws random bytes or
// runs a cipher calls it first.
void crypto_init();

// While one is alive on a thread, the small secret buffers that thread allocates are cut one
// after another from shared 2 MiB chunks rather than taken from malloc one by one: for a parse
// that makes many at once (a vault's records), whose texts then lie together in memory faulted in
// a huge page at a time. Each buffer is still wiped when released, wherever it goes; a chunk is
// reused once every buffer cut from it is gone. Scopes nest; where the platform has no chunks to
// give, buffers come from malloc as without one.
class SecretArenaScope {
  public:
    SecretArenaScope() noexcept;
    ~SecretArenaScope();
    SecretArenaScope(const SecretArenaScope&) = delete;
    SecretArenaScope& operator=(const SecretArenaScope&) = delete;
};

template <class T>
class SecretBuffer {
    static_assert(sizeof(T) == 1, "secret buffers hold bytes or characters");

  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t reserve_bytes) { reserve(reserve_bytes); }
    SecretBuffer(const T* p, std::size_t n) { assign(p, n); }
    ~SecretBuffer() {
        if (data_ != nullptr) release();  // moved-from and empty buffers are most of those that go
    }

    SecretBuffer(SecretBuffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    SecretBuffer& operator=(SecretBuffer&& o) noexcept {
        if (this != &o) {
            if (data_ != nullptr) release();
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    [[nodiscard]] SecretBuffer clone() const { return SecretBuffer(data_, size_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    std::span<T> span() noexcept { return {data_, size_}; }
    std::span<const T> span() const noexcept { return {data_, size_}; }
    std::span<const unsigned char> bytes() const noexcept {
        return {reinterpret_cast<const unsigned char*>(data_), size_};
    }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

    // Grows to at least n bytes. The old block is wiped before it is freed.
    void reserve(std::size_t n);
    // Sets the size; new bytes are zero.
    void resize(std::size_t n);
    // Sets the size for a caller that writes every new byte itself (a read, a cipher's output):
    // their prior contents are unspecified, so the buffer is not filled once more first.
    void resize_for_overwrite(std::size_t n);
    void assign(const T* p, std::size_t n) {
        clear();
        append(p, n);
    }
    // Inline, with only growth out of line: the JSON writer appends a vault's text piece by piece.
    void append(const T* p, std::size_t n) {
        if (n == 0) return;
        if (capacity_ - size_ < n) reserve(size_ + n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(reinterpret_cast<const T*>(s.data()), s.size()); }
    void push_back(T c) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = c;
    }
    // Wipes the contents and keeps the capacity.
    void clear() noexcept {
        if (data_) secure_wipe(data_, capacity_);
        size_ = 0;
    }

    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

  private:
    void release() noexcept;

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using SecretBytes = SecretBuffer<unsigned char>;
using SecretString = SecretBuffer<char>;

SecretString secret_string(std::string_view s);
SecretBytes secret_bytes(std::span<const unsigned char> b);

extern template class SecretBuffer<unsigned char>;
extern template class SecretBuffer<char>;

}  // namespace tarnwick
