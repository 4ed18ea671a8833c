#include "hardening.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "hardening_internal.h"
#include "secret.h"

namespace tarnwick::hardening {

namespace {

std::atomic<bool> g_screen_capture_protection{true};
std::once_flag g_harden_once;
std::atomic<std::uint32_t> g_disable_core_dumps_calls{0};

// Test seams. Plain globals: tests set them before allocating and reset them afterwards.
std::mutex g_seam_mutex;
std::function<long()> g_page_size_source;
std::atomic<bool> g_mmap_fails{false};

// Bodies started by spawn_on_wiped_stack that have not yet ended.
std::mutex g_spawned_mutex;
std::condition_variable g_spawned_ended;
std::size_t g_spawned_running = 0;

void spawned_body_ended() {
    std::lock_guard lock(g_spawned_mutex);
    --g_spawned_running;
    g_spawned_ended.notify_all();
}

}  // namespace

namespace detail {
bool mmap_fails() { return g_mmap_fails.load(); }

std::size_t key_page_length() {
    long reported;
    {
        std::lock_guard lock(g_seam_mutex);
        reported = g_page_size_source ? g_page_size_source() : page_size_from_system();
    }
    // A nonsensical answer must not leave the key without room: 0 or less means a common page,
    // and anything below the key size still has to hold the key.
    if (reported <= 0) return 4096;
    if (reported < static_cast<long>(kKeyBytes) + 1) return kKeyBytes;
    return static_cast<std::size_t>(reported);
}

bool exchange_capture_setting(bool on) { return g_screen_capture_protection.exchange(on); }
}  // namespace detail

SharedKey locked_key_from_bytes(std::span<const unsigned char, kKeyBytes> bytes) {
    LockedPage page = alloc_locked_page();
    std::memcpy(page.bytes(), bytes.data(), kKeyBytes);
    return std::make_shared<const LockedKey>(page);
}

Result<SharedKey, CryptoError> argon2_into_locked_key(const Argon2Request& req) {
    if (req.password.size() >= (std::uint64_t{1} << 32) || req.salt.size() < ARGON2_MIN_SALT_LENGTH ||
        req.salt.size() >= (std::uint64_t{1} << 32))
        return fail(CryptoError::key_derivation_failed());

    LockedPage page = alloc_locked_page();
    argon2_context ctx{};
    ctx.out = page.bytes();
    ctx.outlen = kKeyBytes;
    // libargon2 takes a non-const password and salt but only reads them (ARGON2_DEFAULT_FLAGS
    // leaves the caller's password alone); the const_casts never lead to a write.
    ctx.pwd = const_cast<std::uint8_t*>(req.password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(req.password.size());
    ctx.salt = const_cast<std::uint8_t*>(req.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(req.salt.size());
    ctx.t_cost = req.t_cost;
    ctx.m_cost = req.m_cost;
    ctx.lanes = req.p_cost;
    ctx.threads = req.p_cost;
    ctx.version = ARGON2_VERSION_13;
    // libargon2 zeroes every working block before it frees it (tested against the installed
    // library in hardening_test), so the derivation state leaves no trace without a second wipe.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2id_ctx(&ctx);
    if (rc != ARGON2_OK) {
        free_locked_page(page);
        return fail(CryptoError::key_derivation_failed());
    }
    return std::make_shared<const LockedKey>(page);
}

bool keys_equal(const LockedKey& a, const LockedKey& b) noexcept {
    // sodium_memcmp runs in constant time over all 32 bytes with no early exit.
    return sodium_memcmp(a.bytes().data(), b.bytes().data(), kKeyBytes) == 0;
}

bool spawn_on_wiped_stack(std::function<void()> body) {
    {
        std::lock_guard lock(g_spawned_mutex);
        ++g_spawned_running;
    }
    try {
        // The reaper holds only the closure; the body's frames live on the wiped stack.
        std::thread([body = std::move(body)] {
            run_on_wiped_stack(body);
            spawned_body_ended();
        }).detach();
    } catch (const std::system_error&) {
        spawned_body_ended();
        return false;
    }
    return true;
}

// Out of line and with its buffer passed to the wipe, so the compiler can neither inline the
// frame away nor drop the writes.
[[gnu::noinline]] void wipe_stack_below(std::size_t bytes) noexcept {
    constexpr std::size_t kChunk = 16 * 1024;
    unsigned char chunk[kChunk];
    secure_wipe(chunk, sizeof chunk);
    if (bytes > kChunk) wipe_stack_below(bytes - kChunk);
    asm volatile("" : : "r"(chunk) : "memory");
}

namespace {
// libargon2 is built for lazy binding: the first call of each libc function it uses goes through
// the dynamic linker, which saves every vector register (holding passphrase and key material in
// the middle of a derivation) on the caller's stack. One throwaway derivation over no secret at
// start binds them all (two lanes, so the thread functions too) before any real one runs.
void bind_derivation_symbols() {
    unsigned char salt[16] = {};
    unsigned char out[kKeyBytes];
    (void)argon2id_hash_raw(1, 16, 2, "", 0, salt, sizeof salt, out, sizeof out);
    secure_wipe(out, sizeof out);
}
}  // namespace

void harden_process() {
    std::call_once(g_harden_once, [] {
        g_disable_core_dumps_calls.fetch_add(1);
        disable_core_dumps();
        bind_derivation_symbols();
    });
}

bool screen_capture_protection() { return g_screen_capture_protection.load(); }

namespace testing {
void set_page_size_source(std::function<long()> source) {
    std::lock_guard lock(g_seam_mutex);
    g_page_size_source = std::move(source);
}
void set_mmap_fails(bool fails) { g_mmap_fails.store(fails); }
void reset() {
    set_page_size_source({});
    set_mmap_fails(false);
    set_stack_map_fails(false);
}
std::uint32_t disable_core_dumps_calls() { return g_disable_core_dumps_calls.load(); }
bool wait_for_spawned_bodies(std::chrono::milliseconds bound) {
    std::unique_lock lock(g_spawned_mutex);
    return g_spawned_ended.wait_for(lock, bound, [] { return g_spawned_running == 0; });
}
}  // namespace testing

}  // namespace tarnwick::hardening
