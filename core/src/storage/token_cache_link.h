// The one file beside the vault that storage keeps in step with it but does not own: the Google
// token cache (tokencache.enc, sealed under a key derived from the vault's). Its owner,
// drive/token_cache, lies in a library above this one, so it registers its re-key and its delete
// here as it is loaded; the Drive library's link anchor loads it into every program that links that
// library. In a program without it there is no token cache to keep in step, and both calls do
// nothing.
#pragma once

#include <optional>
#include <string_view>

#include "hardening.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

struct TokenCacheLink {
    // drive::rekey_token_cache: re-seals the cache from the old key to the new one.
    void (*rekey)(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key, const KdfParams& new_params,
                  std::optional<std::string_view> new_salt) = nullptr;
    // drive::delete_token_cache: raises its generation and removes the file.
    void (*remove)() = nullptr;
};

// Process-wide; a later call replaces the link.
void set_token_cache_link(const TokenCacheLink& link);

// After the vault was re-keyed (passphrase change, format upgrade, adoption of a re-keyed vault).
void rekey_linked_token_cache(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                              const KdfParams& new_params, std::optional<std::string_view> new_salt);
// When the link to Google Drive goes (disconnect, the local data wipe).
void delete_linked_token_cache();

}  // namespace tarnwick::storage
