/*
 * Holds Drive tokens in memory, in a mutex-guarded map keyed by scope list. Reads hand out clones,
 * so the stored token stays in the map. A reset raises the forgotten flag before it clears the
 * map, and set checks that flag, so a late token cannot refill a cleared store.
 */
#include "drive/token_store.h"

#include <algorithm>

namespace tarnwick::drive {

// Sorting a copy makes the key independent of order: {"b", "a"} and {"a", "b"} both give "a,b".
// Duplicates stay, and an empty list gives an empty key.
std::string token_key(const ScopeList& scopes) {
    ScopeList sorted = scopes;
    std::sort(sorted.begin(), sorted.end());
    std::string key;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) key.push_back(',');
        key += sorted[i];
    }
    return key;
}

namespace {

std::optional<SecretString> clone_opt(const std::optional<SecretString>& s) {
    if (!s.has_value()) return std::nullopt;
    return s->clone();
}

}  // namespace

TokenInfo clone_token(const TokenInfo& t) {
    TokenInfo c;
    c.access_token = clone_opt(t.access_token);
    c.refresh_token = clone_opt(t.refresh_token);
    c.expires_at = t.expires_at;
    c.id_token = clone_opt(t.id_token);
    return c;
}

TokenCacheStore new_token_cache_store() {
    TokenCacheStore s;
    s.tokens = std::make_shared<AsyncLocked<std::map<std::string, TokenInfo>>>();
    s.forgotten = std::make_shared<std::atomic<bool>>(false);
    return s;
}

asio::awaitable<std::optional<TokenInfo>> TokenCacheStore::get(const ScopeList& scopes) const {
    const std::string key = token_key(scopes);
    auto guard = co_await tokens->mutex.lock();
    const auto it = tokens->value.find(key);
    if (it == tokens->value.end()) co_return std::nullopt;
    co_return clone_token(it->second);
}

asio::awaitable<Result<void, std::string>> TokenCacheStore::set(const ScopeList& scopes, TokenInfo token) const {
    // A forgotten store drops the token yet reports success.
    if (forgotten->load()) co_return Result<void, std::string>{};
    const std::string key = token_key(scopes);
    auto guard = co_await tokens->mutex.lock();
    // Checked again because a reset may have raised the flag and cleared the map while this
    // coroutine waited for the lock.
    if (forgotten->load()) co_return Result<void, std::string>{};
    tokens->value.insert_or_assign(key, std::move(token));
    co_return Result<void, std::string>{};
}

asio::awaitable<void> reset_client_state(const TokenCacheStore& store) {
    store.forgotten->store(true);
    auto guard = co_await store.tokens->mutex.lock();
    // Erasing destroys each TokenInfo, whose SecretStrings wipe themselves.
    store.tokens->value.clear();
}

bool try_reset_client_state(const TokenCacheStore& store) {
    store.forgotten->store(true);
    auto guard = store.tokens->mutex.try_lock();
    // On false the flag is already raised, but the tokens are still in the map.
    if (!guard.has_value()) return false;
    store.tokens->value.clear();
    return true;
}

}  // namespace tarnwick::drive
