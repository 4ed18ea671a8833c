#include "storage/token_cache_link.h"

#include <atomic>

namespace tarnwick::storage {

namespace {
// Constant-initialised: the owner registers from its own static initialiser, which may run before
// this file's.
std::atomic<decltype(TokenCacheLink::rekey)> g_rekey{nullptr};
std::atomic<decltype(TokenCacheLink::remove)> g_remove{nullptr};
}  // namespace

void set_token_cache_link(const TokenCacheLink& link) {
    g_rekey.store(link.rekey);
    g_remove.store(link.remove);
}

void rekey_linked_token_cache(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                              const KdfParams& new_params, std::optional<std::string_view> new_salt) {
    if (auto rekey = g_rekey.load()) rekey(old_key, new_key, new_params, new_salt);
}

void delete_linked_token_cache() {
    if (auto remove = g_remove.load()) remove();
}

}  // namespace tarnwick::storage
