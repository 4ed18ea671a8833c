// Locked key memory and process hardening. A LockedKey keeps 32 bytes at the start of a page of
// its own, locked in RAM and excluded from core dumps, wiped and unmapped when its last holder
// lets go. The process step turns core dumps off once at start. Work that touches secrets can run
// on a thread whose stack is wiped and unmapped when it ends. Nothing here knows what a key is for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "crypto_error.h"
#include "result.h"

namespace tarnwick::hardening {

inline constexpr std::size_t kKeyBytes = 32;
using KeyBytes = std::array<unsigned char, kKeyBytes>;

// Where a key's 32 bytes live: a page of their own, or 32 heap bytes when no page could be had.
// The Linux body is in platform/linux/hardening.cpp, the Windows body in
// platform/windows/hardening.cpp; the record is the same for both, so that the native build of the
// Windows bodies links the core objects the Linux build compiled.
struct LockedPage {
    unsigned char* page = nullptr;      // start of the page, or null when the heap fallback is used
    std::size_t length = 0;             // length of the page
    unsigned char* fallback = nullptr;  // 32 heap bytes when no page could be had
    bool locked = false;                // mlock or VirtualLock succeeded
    bool dump_excluded = false;         // MADV_DONTDUMP, or the error-report exclusion, succeeded

    unsigned char* bytes() const { return page ? page : fallback; }
};

LockedPage alloc_locked_page();
void free_locked_page(LockedPage& p) noexcept;

class LockedKey {
  public:
    explicit LockedKey(LockedPage page) noexcept : page_(page) {}
    ~LockedKey() { free_locked_page(page_); }
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    std::span<const unsigned char, kKeyBytes> bytes() const noexcept {
        return std::span<const unsigned char, kKeyBytes>(page_.bytes(), kKeyBytes);
    }
    const LockedPage& page() const noexcept { return page_; }

  private:
    LockedPage page_;
};

using SharedKey = std::shared_ptr<const LockedKey>;

SharedKey locked_key_from_bytes(std::span<const unsigned char, kKeyBytes> bytes);

// Argon2id inputs, checked again here so that a key page never receives a partial output.
struct Argon2Request {
    std::span<const unsigned char> password;
    std::span<const unsigned char> salt;
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;
};
Result<SharedKey, CryptoError> argon2_into_locked_key(const Argon2Request& req);

bool keys_equal(const LockedKey& a, const LockedKey& b) noexcept;

// Runs `body` to its end on a new thread whose stack is a mapping of its own (excluded from dumps),
// then wipes every page of that stack the thread touched and unmaps it. Register spills (lazy
// symbol binding in shared libraries saves the vector registers on the stack), temporaries and
// whatever a library leaves in its frames die with the stack instead of lingering in a cached one.
// When no such thread can be had the body runs on the calling thread, so the work is never lost.
void run_on_wiped_stack(const std::function<void()>& body);

// Starts `body` on such a thread and returns at once; a small reaper thread that never sees a
// secret waits for it and wipes its stack. False when not even the reaper could be started (the
// body has not run).
[[nodiscard]] bool spawn_on_wiped_stack(std::function<void()> body);

// Overwrites the calling thread's stack below the current frame, to `bytes` deep: for the one
// long-lived thread (the GUI's) through which typed and revealed secrets pass.
void wipe_stack_below(std::size_t bytes) noexcept;

// Turns core dumps off and binds the key derivation's library calls, once per process.
void harden_process();
void disable_core_dumps();
// Records the setting; on Windows also applies it to the attached main window.
void set_screen_capture_protection(bool on);
bool screen_capture_protection();
#if defined(TARNWICK_WINDOWS_BODIES)
// Records the program's main window (a Win32 window handle) and applies the current setting to it.
void attach_capture_window(void* window);
#endif

// What the hardening step and a fresh key page achieved, for diagnostics and tests.
struct HardenReport {
    std::uint64_t rlimit_core_soft = 0;
    std::uint64_t rlimit_core_hard = 0;
    bool dumpable = true;
    std::size_t page_length = 0;
    bool page_mapped = false;
    bool page_locked = false;
    bool page_dump_excluded = false;
    std::uint64_t memlock_limit = 0;
};
HardenReport harden_report();

namespace testing {
// Seams for the page allocator: a page-size source and a switch that makes mmap fail.
void set_page_size_source(std::function<long()> source);
void set_mmap_fails(bool fails);
void reset();
// Counts how often the process step really ran its body.
std::uint32_t disable_core_dumps_calls();
// Waits until every body spawn_on_wiped_stack started has ended; false if some still runs after
// `bound`. A case waits before it ends: a worker it left running would otherwise act in the next
// case's folders, or still hold the C runtime's locks when the process exits (under Wine that
// exit then never ends).
bool wait_for_spawned_bodies(std::chrono::milliseconds bound);
// The stack range of the last wiped-stack thread that ended, and a switch that makes mapping a
// worker stack fail.
struct StackRange {
    const unsigned char* base = nullptr;
    std::size_t length = 0;
};
StackRange last_wiped_stack();
void set_stack_map_fails(bool fails);
}  // namespace testing

}  // namespace tarnwick::hardening
