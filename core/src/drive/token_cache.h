// tokencache.enc over time: the in-memory token store of one Drive client, loading, saving,
// re-keying and deleting the file, and the process-wide guards that keep those from writing a
// cache under the wrong key or bringing back one that was just deleted (the file lock with the
// key tag it records, and the generation that rises at each deletion). The sealed format is
// drive/token_codec's.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive/async_lock.h"
#include "drive/records.h"
#include "hardening.h"
#include "result.h"
#include "storage/kdf.h"

namespace tarnwick::drive {

inline constexpr std::string_view kTokenCacheUnreadableWarning =
    "Token cache unreadable with the current key; starting empty";
inline constexpr std::string_view kTokenCacheNoKeyText = "Token cache exists but no key provided";
inline constexpr std::string_view kTokenCacheRekeyRemovedWarning =
    "Token cache could not be re-keyed; removed it (reconnect Google Drive)";

using TokenMap = std::map<std::string, TokenInfo>;
// Taken by value wherever a task may outlive its caller's copy.
using ScopeList = std::vector<std::string>;

// The scopes sorted by bytes (duplicates kept) and joined with ",": the same entry for any order.
std::string token_key(std::span<const std::string> scopes);

struct TokenStoreError {
    enum class Kind : std::uint8_t { Io, Message };
    Kind kind;
    std::string text;

    friend bool operator==(const TokenStoreError&, const TokenStoreError&) = default;
};

// The tokens of one Drive client. Copies share every field. Bound when `path` is set (built by
// load_token_cache), else memory only. Locks are taken in the order tokens, key, salt, kdf, then
// the file lock, which is never held across a suspension.
struct TokenCacheStore {
    std::filesystem::path path;
    std::shared_ptr<AsyncLocked<hardening::SharedKey>> key = std::make_shared<AsyncLocked<hardening::SharedKey>>();
    std::shared_ptr<AsyncLocked<std::optional<std::string>>> salt =
        std::make_shared<AsyncLocked<std::optional<std::string>>>();
    std::shared_ptr<AsyncLocked<std::optional<storage::KdfParams>>> kdf =
        std::make_shared<AsyncLocked<std::optional<storage::KdfParams>>>();
    std::shared_ptr<AsyncLocked<TokenMap>> tokens = std::make_shared<AsyncLocked<TokenMap>>();
    // Once set, the store stores and writes nothing more.
    std::shared_ptr<std::atomic<bool>> forgotten = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t generation = 0;

    asio::awaitable<std::optional<TokenInfo>> get(ScopeList scopes) const;
    // Reports only serialising, sealing and writing failures; every other reason not to persist
    // (blocked or unbound store, no key or salt, another key's tag recorded) is a silent success.
    // The token stays in memory either way.
    asio::awaitable<Result<void, TokenStoreError>> set(ScopeList scopes, TokenInfo token) const;
};

TokenCacheStore new_token_cache_store();

// Starts at 1; only delete_token_cache raises it.
std::uint64_t token_cache_generation();
bool token_cache_save_blocked(const TokenCacheStore& store);
bool token_cache_is_current(const TokenCacheStore& store);

// Fails only for a file without a key ("Token cache exists but no key provided") and an
// unreadable file; one that does not open gives an empty store and a WARN line.
Result<TokenCacheStore, std::string> load_token_cache(const std::filesystem::path& path,
                                                      std::optional<std::string_view> salt, hardening::SharedKey key);

// Binds the store to the key, salt and parameters and, when it holds tokens, writes the file.
// A save-blocked store, or another key's tag recorded that this key cannot prove, is success
// without a write.
asio::awaitable<Result<void, std::string>> save_token_cache(std::string salt, TokenCacheStore store,
                                                            hardening::SharedKey master);

// Re-seals tokencache.enc from the old key to the new one with the new parameters and, when given,
// the new salt (absent when the salt stays, as after a format upgrade). Silent. A cache that
// would stay under a key the new passphrase cannot reach is removed with a WARN line instead.
void rekey_token_cache(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                       const storage::KdfParams& new_params, std::optional<std::string_view> new_salt);

namespace testing {
// Runs just before the re-key writes the new tokencache.enc (under the token-cache file lock, so
// it must not touch that file): where a probe injects the write failure the re-key must survive.
// Empty clears.
void set_before_rekey_write(std::function<void()> hook);
}  // namespace testing

// Under the file lock: raises the generation, forgets the key tag and securely deletes
// tokencache.enc in the data directory. Failures are ignored; callers rely on the file being gone.
void delete_token_cache();

// Under the file lock: wipes and forgets the key tag remembered for the current data directory.
// Called whenever the data-directory override is set or cleared.
void reset_token_cache_flag();

// The damaged-cache path of the passphrase unlock: under the file lock the tag of this key and
// salt is recorded and tokencache.enc securely deleted (an empty directory in its place removed),
// and a WARN line says so. True when nothing is left at the path.
bool remove_damaged_token_cache(const hardening::LockedKey& key, std::string_view salt);
// The same for a cache that cannot be read or parsed while no key has proven itself: removed
// under the file lock, the recorded tag forgotten, the generation raised as by a deletion.
bool remove_unusable_token_cache();

// Marks the store forgotten, then clears key, salt, parameters and tokens (wiped).
asio::awaitable<void> reset_client_state(TokenCacheStore store);
// The same without waiting: a field whose lock is busy is left; true only when all four were
// cleared. For the GUI thread and session teardown.
bool try_reset_client_state(const TokenCacheStore& store);
// reset_client_state, then for a bound store the file securely deleted under the file lock.
asio::awaitable<void> forget_credentials(TokenCacheStore store);

}  // namespace tarnwick::drive
