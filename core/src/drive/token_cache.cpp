#include "drive/token_cache.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "drive/paths.h"
#include "fsutil.h"
#include "secret.h"

namespace tarnwick::drive {

namespace {

std::atomic<std::uint64_t> TOKEN_CACHE_GENERATION{1};

// Guards tokencache.enc and the tag together, so a deletion and a save of the cache are never
// interleaved.
std::mutex g_token_cache_file_lock;
// A 32-byte tag of the key the cache was last read or written under in this data directory;
// the Drive sign-in code records it, and a change of directory must make it forget it.
std::optional<std::array<unsigned char, 32>> g_recorded_key_tag;

void forget_key_tag_locked() {
    if (g_recorded_key_tag.has_value()) secure_wipe(g_recorded_key_tag->data(), g_recorded_key_tag->size());
    g_recorded_key_tag.reset();
}

}  // namespace

std::uint64_t token_cache_generation() { return TOKEN_CACHE_GENERATION.load(); }

void delete_token_cache() {
    std::lock_guard lock(g_token_cache_file_lock);
    TOKEN_CACHE_GENERATION.fetch_add(1);
    forget_key_tag_locked();
    (void)fsutil::secure_delete(token_cache_path());
}

void delete_token_cache_file(const std::filesystem::path& path) {
    std::lock_guard lock(g_token_cache_file_lock);
    (void)fsutil::secure_delete(path);
}

void reset_token_cache_flag() {
    std::lock_guard lock(g_token_cache_file_lock);
    forget_key_tag_locked();
}

void rekey_token_cache(const hardening::LockedKey&, const hardening::LockedKey&, const storage::KdfParams&,
                       std::optional<std::string_view>) {}

}  // namespace tarnwick::drive
