/*
 * Gives libcurl malloc-based allocation hooks, once per process. Blocks that curl_wiping_realloc
 * outgrows or resizes to zero also go through curl_wiping_free, so the wipe and the replaceable
 * release step sit in one place.
 */
#include "curl_init.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "secret.h"

namespace tarnwick {

namespace {

std::atomic<void (*)(void*, std::size_t)> g_release{nullptr};

extern "C" void* curl_wiping_malloc(std::size_t size) { return std::malloc(size); }

extern "C" void curl_wiping_free(void* block) {
    if (block == nullptr) return;
    const std::size_t size = heap_block_size(block);
    secure_wipe(block, size);
    if (auto* release = g_release.load(); release != nullptr) {
        release(block, size);
        return;
    }
    std::free(block);
}

extern "C" void* curl_wiping_realloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    if (size == 0) {
        curl_wiping_free(block);
        return nullptr;
    }
    const std::size_t old_size = heap_block_size(block);
    // Shrinking, or growing within the usable size, keeps the block: with 64 usable bytes, a
    // request for 50 returns the same pointer.
    if (size <= old_size) return block;
    void* moved = std::malloc(size);
    // The old block stays valid and unwiped on failure, as realloc's contract demands, and the
    // caller still owns it.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size);
    curl_wiping_free(block);
    return moved;
}

extern "C" char* curl_wiping_strdup(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

extern "C" void* curl_wiping_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

}  // namespace

void curl_init() {
    static std::once_flag once;
    // Concurrent first callers wait here until the setup has finished.
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_wiping_malloc, curl_wiping_free, curl_wiping_realloc,
                             curl_wiping_strdup, curl_wiping_calloc);
    });
}

namespace testing {
void set_curl_release(void (*release)(void*, std::size_t)) { g_release.store(release); }
}  // namespace testing

}  // namespace tarnwick
