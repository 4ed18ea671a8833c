// The in-memory holder of a Drive client's OAuth tokens, keyed by their scope list, and the only
// path by which tokens reach tokencache.enc. Copies share their fields, so the client, a sign-out
// and a session teardown all act on the same tokens.
// TODO: the sealing write of tokencache.enc is not here yet: this store keeps tokens in memory
// and never writes the file, so a bound store behaves as one without a key.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/async_lock.h"
#include "drive/records.h"
#include "result.h"

namespace tarnwick::drive {

using ScopeList = std::vector<std::string>;

// The scopes sorted in ascending byte order (duplicates kept) and joined with ",".
std::string token_key(const ScopeList& scopes);

TokenInfo clone_token(const TokenInfo& t);

struct TokenCacheStore {
    std::filesystem::path path;  // empty: unbound, memory only
    std::shared_ptr<AsyncLocked<std::map<std::string, TokenInfo>>> tokens;
    std::shared_ptr<std::atomic<bool>> forgotten;
    std::uint64_t generation = 0;

    asio::awaitable<std::optional<TokenInfo>> get(const ScopeList& scopes) const;
    // Fails only with a write or sealing failure text.
    asio::awaitable<Result<void, std::string>> set(const ScopeList& scopes, TokenInfo token) const;
};

TokenCacheStore new_token_cache_store();

// Forgets the store for good: nothing is stored again and every token is wiped.
asio::awaitable<void> reset_client_state(const TokenCacheStore& store);
// The same without waiting; the map is left when its lock is busy. True when all was cleared.
bool try_reset_client_state(const TokenCacheStore& store);

}  // namespace tarnwick::drive
