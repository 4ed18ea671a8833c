#include "random.h"

#include <sodium.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>

#include "hex.h"
#include "secret.h"

namespace tarnwick::random {

namespace {

// What a batch asks the system for at once.
constexpr std::size_t kBatchBytes = std::size_t{16} << 10;

// Counts the forks this process came out of as a child, so that a store filled before a fork is
// never used after it on both sides.
std::atomic<std::uint64_t> g_forks{0};

#if !defined(_WIN32)
void note_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }
#endif

// The store exists only while a scope is alive, so that threads without one carry none. It is on
// the heap behind plain fields: a thread_local with a destructor reads freed memory as its thread
// ends on the Windows build (per_thread.h says why), and a worker's end could crash the program.
struct Batch {
    unsigned depth = 0;
    std::size_t used = kBatchBytes;  // bytes of `bytes` already handed out (and wiped)
    std::uint64_t forks = 0;
    SecretBytes* bytes = nullptr;  // kBatchBytes long while a scope is alive, or null

    void discard() noexcept {
        if (bytes != nullptr) sodium_memzero(bytes->data(), bytes->size());
        used = kBatchBytes;
    }
};
static_assert(std::is_trivially_destructible_v<Batch>);

thread_local Batch t_batch;

void system_fill(std::span<unsigned char> out) {
    crypto_init();
    // randombytes_buf aborts when the system source fails: the only safe answer for ids,
    // passwords and nonces, which must never come out predictable.
    randombytes_buf(out.data(), out.size());
}

}  // namespace

BatchScope::BatchScope() noexcept {
#if !defined(_WIN32)
    static const bool registered = ::pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
    (void)registered;
#endif
    if (t_batch.depth++ == 0) {
        try {
            auto bytes = std::make_unique<SecretBytes>();
            bytes->resize(kBatchBytes);
            t_batch.bytes = bytes.release();
        } catch (...) {
            t_batch.bytes = nullptr;  // fill() then asks the system each time
        }
        t_batch.used = kBatchBytes;
    }
}

BatchScope::~BatchScope() {
    if (--t_batch.depth != 0) return;
    delete t_batch.bytes;  // wiped as it goes
    t_batch.bytes = nullptr;
}

void fill(std::span<unsigned char> out) {
    Batch& b = t_batch;
    if (b.depth == 0 || b.bytes == nullptr || out.size() > kBatchBytes / 4) {
        system_fill(out);
        return;
    }
    const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (b.forks != forks) {
        b.discard();
        b.forks = forks;
    }
    if (kBatchBytes - b.used < out.size()) {
        system_fill(b.bytes->span());
        b.used = 0;
    }
    std::memcpy(out.data(), b.bytes->data() + b.used, out.size());
    sodium_memzero(b.bytes->data() + b.used, out.size());
    b.used += out.size();
}

std::uint64_t u64() {
    unsigned char raw[8];
    fill(raw);
    std::uint64_t v = 0;
    for (unsigned char b : raw) v = (v << 8) | b;
    sodium_memzero(raw, sizeof raw);
    return v;
}

UuidText uuid_v4() {
    unsigned char raw[16];
    fill(raw);
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    UuidText text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex::kLowerDigits[raw[i] >> 4];
        text[at++] = hex::kLowerDigits[raw[i] & 0x0F];
    }
    sodium_memzero(raw, sizeof raw);
    return text;
}

}  // namespace tarnwick::random
