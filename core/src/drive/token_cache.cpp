/*
 * Keeps a Drive client's tokens in memory and their sealed copy on disk in step with the current
 * key. load_token_cache builds a store from the file, set and save_token_cache seal the token map
 * and write it back, and rekey_token_cache moves the file to a new key. Sealing happens before the
 * file lock is taken, so each writer checks again under the lock that its work still applies. Two
 * process-wide values decide that: the generation, which shows that the cache was removed since
 * the store was loaded, and the recorded key tag, which shows that another key now owns the file.
 */
#include "drive/token_cache.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/audit_log.h"
#include "drive/paths.h"
#include "drive/token_codec.h"
#include "fsutil.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/open.h"

namespace tarnwick::drive {

namespace {

// Raised by delete_token_cache and remove_unusable_token_cache while they hold the file lock. A
// store keeps the number read when its load began.
std::atomic<std::uint64_t> TOKEN_CACHE_GENERATION{1};

// Guards tokencache.enc and the tag together, so a deletion and a save of the cache are never
// interleaved. A plain mutex has no poisoning: a holder that failed only releases it.
std::mutex TOKEN_CACHE_FILE_LOCK;
// The tag of the key the file on disk is known to belong to in this data directory.
std::optional<KeyTag> g_recorded_key_tag;

// The _locked helpers expect the caller to hold TOKEN_CACHE_FILE_LOCK and must not take it
// themselves, since a std::mutex cannot be locked twice by one thread. The bytes are wiped first
// because reset alone would leave them in memory.
void forget_key_tag_locked() {
    if (g_recorded_key_tag.has_value()) secure_wipe(g_recorded_key_tag->data(), g_recorded_key_tag->size());
    g_recorded_key_tag.reset();
}

// The tag passed in must not refer to g_recorded_key_tag itself, which is wiped before the copy.
void record_key_tag_locked(const KeyTag& tag) {
    forget_key_tag_locked();
    g_recorded_key_tag = tag;
}

// Collects the differences of all bytes instead of stopping at the first, so the loop's length
// does not tell where two tags part. One differing pair, such as 5 and 4, leaves a bit set in diff
// and the result is false.
bool tags_equal(const KeyTag& a, const KeyTag& b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// symlink_status does not follow links, so a dangling link counts as present. A path whose status
// cannot be read counts as absent.
bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Tries the session's parameters, then the local vault's, then the recommended ones, so the result
// is never empty. seal_for_file relies on that when it dereferences cache.kdf.
std::optional<storage::KdfParams> fallback_kdf() {
    if (auto k = core::session_kdf_params(); k.has_value()) return k;
    if (auto k = storage::read_local_kdf_params(); k.has_value()) return k;
    return storage::KdfParams::recommended();
}

Result<SecretBytes, std::string> seal_for_file(const AuthenticatedTokenCache& cache, const hardening::LockedKey& key,
                                               const std::filesystem::path& path) {
    auto plain = serialize_authenticated_token_cache(cache);
    if (!plain.has_value()) return fail(plain.error().message);
    auto envelope = TRY(write_token_cache(plain->span(), key, cache.salt, *cache.kdf, path));
    auto bytes = envelope.to_json();
    if (!bytes.has_value()) return fail(bytes.error().message);
    return std::move(bytes).value();
}

TokenMap clone_map(const TokenMap& m) {
    TokenMap out;
    for (const auto& [k, v] : m) out.emplace(k, v.clone());
    return out;
}

// The caller holds the key, salt and kdf locks. The fields are shared, so every copy of the store
// loses its binding; the tokens stay.
void clear_store_binding(const TokenCacheStore& s) {
    s.key->value.reset();
    s.salt->value.reset();
    s.kdf->value.reset();
}

// True when nothing is left at the path. secure_delete unlinks whatever is not a directory; an
// empty directory standing where the file should be is removed as well.
bool set_aside_locked() {
    const std::filesystem::path path = token_cache_path();
    (void)fsutil::secure_delete(path);
    std::error_code ec;
    // remove deletes a directory only when it is empty, so one with contents stays and the result
    // is false. Because symlink_status is used, a link to a directory is not taken for one.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) std::filesystem::remove(path, ec);
    return !fsutil::entry_exists(path);
}

// The tag is recorded before the removal and stays even if that fails, so a store bound to a
// different key or salt is still refused by set. The warning is logged only once the path is
// clear.
bool remove_unreachable_locked(const hardening::LockedKey& key, std::string_view salt, std::string_view warning) {
    record_key_tag_locked(token_cache_key_tag(key, salt));
    const bool gone = set_aside_locked();
    if (gone) core::append_audit_log("WARN", warning, false);
    return gone;
}

}  // namespace

// For example, the scopes b, a, b give "a,b,b", and no scopes give an empty key.
std::string token_key(std::span<const std::string> scopes) {
    std::vector<std::string> sorted(scopes.begin(), scopes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += sorted[i];
    }
    return out;
}

TokenCacheStore new_token_cache_store() { return TokenCacheStore{}; }

std::uint64_t token_cache_generation() { return TOKEN_CACHE_GENERATION.load(); }

// A store loaded at generation 1 is blocked once a deletion raises the counter to 2. A store
// without a path has no file to bring back, so only the forgotten flag blocks it.
bool token_cache_save_blocked(const TokenCacheStore& store) {
    if (store.forgotten->load()) return true;
    return !store.path.empty() && store.generation != TOKEN_CACHE_GENERATION.load();
}

// Not the opposite of token_cache_save_blocked: a memory-only store is neither blocked nor
// current.
bool token_cache_is_current(const TokenCacheStore& store) {
    return !store.path.empty() && !store.forgotten->load() && store.generation == TOKEN_CACHE_GENERATION.load();
}

asio::awaitable<std::optional<TokenInfo>> TokenCacheStore::get(ScopeList scopes) const {
    const std::string k = token_key(scopes);
    auto guard = co_await tokens->mutex.lock();
    const auto it = tokens->value.find(k);
    if (it == tokens->value.end()) co_return std::nullopt;
    co_return it->second.clone();
}

asio::awaitable<Result<void, TokenStoreError>> TokenCacheStore::set(ScopeList scopes, TokenInfo token) const {
    if (token_cache_save_blocked(*this)) co_return Result<void, TokenStoreError>{};
    const std::string k = token_key(scopes);
    auto tokens_guard = co_await tokens->mutex.lock();
    // Asked again because the store may have been forgotten while this waited. reset_client_state
    // sets the flag before it waits for the tokens lock, so a token is either refused here or
    // inserted in time to be cleared.
    if (token_cache_save_blocked(*this)) co_return Result<void, TokenStoreError>{};
    tokens->value.insert_or_assign(k, std::move(token));
    if (path.empty()) co_return Result<void, TokenStoreError>{};

    auto key_guard = co_await key->mutex.lock();
    auto salt_guard = co_await salt->mutex.lock();
    auto kdf_guard = co_await kdf->mutex.lock();
    if (!key->value || !salt->value.has_value()) co_return Result<void, TokenStoreError>{};

    AuthenticatedTokenCache cache;
    cache.salt = *salt->value;
    // Parameters kept from the load or the last save are used first, so the file goes on being
    // sealed with the ones its key is bound to.
    cache.kdf = kdf->value.has_value() ? kdf->value : fallback_kdf();
    cache.tokens = clone_map(tokens->value);
    auto bytes = seal_for_file(cache, *key->value, path);
    if (!bytes.has_value())
        co_return Result<void, TokenStoreError>(fail(TokenStoreError{TokenStoreError::Kind::Message, bytes.error()}));

    std::lock_guard file_lock(TOKEN_CACHE_FILE_LOCK);
    // A deletion may have run while the cache was being sealed; writing now would bring the file
    // back.
    if (!token_cache_is_current(*this)) co_return Result<void, TokenStoreError>{};
    // Another key or salt has taken over the file since this store was bound. Overwriting it would
    // leave a cache the current key cannot open, so the token stays in memory only.
    if (g_recorded_key_tag.has_value() &&
        !tags_equal(*g_recorded_key_tag, token_cache_key_tag(*key->value, cache.salt)))
        co_return Result<void, TokenStoreError>{};
    auto written = fsutil::write_atomic(path, bytes->span());
    if (!written.has_value())
        co_return Result<void, TokenStoreError>(fail(TokenStoreError{TokenStoreError::Kind::Io, written.error().text}));
    co_return Result<void, TokenStoreError>{};
}

Result<TokenCacheStore, std::string> load_token_cache(const std::filesystem::path& path,
                                                      std::optional<std::string_view> salt, hardening::SharedKey key) {
    // Read before the file is touched: a deletion during the load then leaves the store with an
    // outdated number, and it can never write the removed tokens back.
    const std::uint64_t generation = TOKEN_CACHE_GENERATION.load();
    TokenMap tokens;
    std::optional<storage::KdfParams> file_kdf;
    bool opened_first = false;
    if (!path.empty() && file_exists(path)) {
        if (!key) return fail(std::string(kTokenCacheNoKeyText));
        auto bytes = storage::read_vault_file(path);
        if (!bytes.has_value()) return fail(bytes.error().text);
        auto decoded = decode_token_cache(bytes->span(), *key);
        if (decoded.has_value()) {
            opened_first = true;
            tokens = std::move(decoded->tokens);
            if (auto env = storage::parse_envelope(bytes->span()); env.has_value()) {
                if (auto k = env->effective_kdf(); k.has_value()) file_kdf = std::move(k).value();
            }
        } else {
            core::append_audit_log("WARN", kTokenCacheUnreadableWarning, false);
        }
    }
    std::optional<storage::KdfParams> store_kdf;
    if (key) store_kdf = file_kdf.has_value() ? file_kdf : fallback_kdf();

    if (!path.empty() && key && salt.has_value()) {
        const KeyTag tag = token_cache_key_tag(*key, *salt);
        std::lock_guard file_lock(TOKEN_CACHE_FILE_LOCK);
        if (TOKEN_CACHE_GENERATION.load() == generation) {
            const bool owns_local = local_vault_matches_key(*key, salt).has_value();
            // The file is read again under the lock because it may have been replaced since the
            // first read. It is deleted below only if neither read opened and the key is the local
            // vault's own.
            bool opens_now = false;
            if (auto again = storage::read_vault_file(path); again.has_value())
                opens_now = decode_token_cache(again->span(), *key).has_value();
            // A file this key's own vault disowns belongs to an earlier key of this vault.
            if (file_exists(path) && owns_local && !opened_first && !opens_now) (void)fsutil::secure_delete(path);
            const bool absent = !file_exists(path);
            // A different recorded tag gives way only if the file is absent, the key matches the
            // local vault or the key opens the file now. If key A is recorded and key B meets none
            // of these, A's tag stays and set on B's store writes nothing.
            if (g_recorded_key_tag.has_value()) {
                if (!tags_equal(*g_recorded_key_tag, tag) && (absent || owns_local || opens_now))
                    record_key_tag_locked(tag);
            } else if (opened_first || absent || owns_local) {
                record_key_tag_locked(tag);
            }
        }
    }

    TokenCacheStore store;
    store.path = path;
    store.key->value = std::move(key);
    if (salt.has_value()) store.salt->value = std::string(*salt);
    store.kdf->value = std::move(store_kdf);
    store.tokens->value = std::move(tokens);
    store.generation = generation;
    return store;
}

asio::awaitable<Result<void, std::string>> save_token_cache(std::string salt, TokenCacheStore store,
                                                            hardening::SharedKey master) {
    using R = Result<void, std::string>;
    if (token_cache_save_blocked(store)) co_return R{};
    auto tokens_guard = co_await store.tokens->mutex.lock();
    auto key_guard = co_await store.key->mutex.lock();
    auto salt_guard = co_await store.salt->mutex.lock();
    auto kdf_guard = co_await store.kdf->mutex.lock();
    // A deletion or reset may have run during the waits. The binding is dropped so that a blocked
    // store does not go on holding a key.
    if (token_cache_save_blocked(store)) {
        clear_store_binding(store);
        co_return R{};
    }
    // Chosen afresh rather than taken from the store, whose parameters may belong to the key being
    // replaced.
    const std::optional<storage::KdfParams> kdf = fallback_kdf();

    // Stays empty for a memory-only store or one without tokens: the store is still bound, but a
    // file on disk is left as it is. Sealing comes before the binding changes, so a failure here
    // keeps the old key, salt and parameters.
    std::optional<SecretBytes> bytes;
    if (!store.path.empty() && !store.tokens->value.empty()) {
        AuthenticatedTokenCache cache{salt, kdf, clone_map(store.tokens->value)};
        auto sealed = seal_for_file(cache, *master, store.path);
        if (!sealed.has_value()) co_return R(fail(std::move(sealed.error())));
        bytes = std::move(sealed).value();
    }

    std::lock_guard file_lock(TOKEN_CACHE_FILE_LOCK);
    if (token_cache_save_blocked(store)) {
        clear_store_binding(store);
        co_return R{};
    }
    if (!store.path.empty()) {
        const KeyTag tag = token_cache_key_tag(*master, salt);
        if (g_recorded_key_tag.has_value() && !tags_equal(*g_recorded_key_tag, tag)) {
            // With another tag recorded, the master key must match the local vault or open the
            // file on disk. Without either proof the store is neither bound nor written.
            bool proven = local_vault_matches_key(*master, salt).has_value();
            if (!proven) {
                if (auto on_disk = storage::read_vault_file(store.path); on_disk.has_value())
                    proven = decode_token_cache(on_disk->span(), *master).has_value();
            }
            if (!proven) co_return R{};
        }
        record_key_tag_locked(tag);
    }
    // Bound before the write, so after a failed write the store already has the new key and a
    // later set can try again.
    store.key->value = master;
    store.salt->value = salt;
    store.kdf->value = kdf;
    if (bytes.has_value() && token_cache_is_current(store)) {
        auto written = fsutil::write_atomic(store.path, bytes->span());
        if (!written.has_value()) co_return R(fail(written.error().text));
    }
    co_return R{};
}

namespace {
std::function<void()>& before_rekey_write() {
    static std::function<void()> hook;
    return hook;
}
}  // namespace

void testing::set_before_rekey_write(std::function<void()> hook) { before_rekey_write() = std::move(hook); }

// Reads and re-seals without the file lock, then takes it and goes on only if neither the
// generation nor the file's bytes have changed. If re-sealing fails, the old file is removed only
// when no local vault exists or the new key matches it.
void rekey_token_cache(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                       const storage::KdfParams& new_params, std::optional<std::string_view> new_salt) {
    const std::uint64_t generation = TOKEN_CACHE_GENERATION.load();
    const std::filesystem::path path = token_cache_path();
    auto read = storage::read_vault_file(path);
    // With nothing to re-seal, only the recorded tag moves to the new key. If a local vault
    // exists, the key must match it; otherwise a new salt must have been given.
    if (!read.has_value()) {
        std::optional<std::string> use_salt;
        if (!file_exists(local_vault_path())) {
            if (!new_salt.has_value()) return;
            use_salt = std::string(*new_salt);
        } else {
            use_salt = local_vault_matches_key(new_key, new_salt);
            if (!use_salt.has_value()) return;
        }
        std::lock_guard file_lock(TOKEN_CACHE_FILE_LOCK);
        // A file that exists but could not be read keeps its present tag.
        if (TOKEN_CACHE_GENERATION.load() == generation && !file_exists(path))
            record_key_tag_locked(token_cache_key_tag(new_key, *use_salt));
        return;
    }

    std::optional<std::string> old_envelope_salt;
    std::optional<std::string> used_salt;
    std::optional<SecretBytes> new_bytes;
    if (auto envelope = storage::parse_envelope(read->span()); envelope.has_value()) {
        old_envelope_salt = envelope->salt;
        if (auto plain = open_token_cache_payload(*envelope, old_key); plain.has_value()) {
            const std::string salt = new_salt.has_value() ? std::string(*new_salt) : envelope->salt;
            std::optional<SecretBytes> new_plain;
            // Three payload shapes are accepted: the full cache, whose tokens are rewritten with
            // the new salt and parameters, a bare token map, which is upgraded to the full form,
            // and anything else, which is sealed again unchanged.
            if (auto full = parse_authenticated_token_cache(plain->span()); full.has_value()) {
                auto text = serialize_authenticated_token_cache({salt, new_params, std::move(full->tokens)});
                if (text.has_value()) new_plain = std::move(text).value();
            } else if (auto bare = parse_token_map(plain->span()); bare.has_value()) {
                auto text = serialize_authenticated_token_cache({salt, new_params, std::move(bare).value()});
                if (text.has_value()) new_plain = std::move(text).value();
            } else {
                new_plain = std::move(plain).value();
            }
            if (new_plain.has_value()) {
                auto sealed = encrypt_token_cache(new_plain->span(), new_key, salt, new_params);
                if (sealed.has_value()) {
                    if (auto text = sealed->to_json(); text.has_value()) {
                        new_bytes = std::move(text).value();
                        used_salt = salt;
                    }
                }
            }
        }
    }

    std::lock_guard file_lock(TOKEN_CACHE_FILE_LOCK);
    if (TOKEN_CACHE_GENERATION.load() != generation) return;
    auto now = storage::read_vault_file(path);
    // Different bytes mean another writer replaced the file after it was read, and that newer
    // cache must not be overwritten. The sizes are compared first because this form of std::equal
    // reads as many bytes from the second range as the first one has.
    if (!now.has_value() || now->size() != read->size() || !std::equal(now->begin(), now->end(), read->begin())) return;

    if (new_bytes.has_value()) {
        record_key_tag_locked(token_cache_key_tag(new_key, *used_salt));
        if (before_rekey_write()) before_rekey_write()();
        if (fsutil::write_atomic(path, new_bytes->span()).has_value()) return;
        // A cache left under the old key would be opened with the new passphrase at the next
        // start, fail, and count toward the wipe: it cannot stay.
        (void)remove_unreachable_locked(new_key, *used_salt, kTokenCacheRekeyRemovedWarning);
        return;
    }
    if (!file_exists(local_vault_path())) {
        // The new salt comes first, then the old envelope's. With neither, no tag can be computed,
        // but the file is deleted all the same.
        std::optional<std::string> salt =
            new_salt.has_value() ? std::optional<std::string>(std::string(*new_salt)) : old_envelope_salt;
        if (salt.has_value()) record_key_tag_locked(token_cache_key_tag(new_key, *salt));
        (void)fsutil::secure_delete(path);
        return;
    }
    // If the new key does not match the local vault, both file and tag stay, since the cache may
    // belong to a different key.
    if (auto local_salt = local_vault_matches_key(new_key, new_salt); local_salt.has_value()) {
        record_key_tag_locked(token_cache_key_tag(new_key, *local_salt));
        (void)fsutil::secure_delete(path);
    }
}

void delete_token_cache() {
    std::lock_guard lock(TOKEN_CACHE_FILE_LOCK);
    // Raised under the file lock, so a competing save either finishes before the deletion or finds
    // its generation outdated when it gets the lock.
    TOKEN_CACHE_GENERATION.fetch_add(1);
    forget_key_tag_locked();
    (void)fsutil::secure_delete(token_cache_path());
}

// Neither the file nor the generation changes, so loaded stores stay current. With no tag
// recorded, the next save records its own without having to prove its key.
void reset_token_cache_flag() {
    std::lock_guard lock(TOKEN_CACHE_FILE_LOCK);
    forget_key_tag_locked();
}

// Does not raise the generation: stores already bound to this key and salt may write a new cache,
// while the recorded tag holds back others.
bool remove_damaged_token_cache(const hardening::LockedKey& key, std::string_view salt) {
    std::lock_guard lock(TOKEN_CACHE_FILE_LOCK);
    return remove_unreachable_locked(key, salt, kTokenCacheRemovedWarning);
}

bool remove_unusable_token_cache() {
    std::lock_guard lock(TOKEN_CACHE_FILE_LOCK);
    // Without a proven key there is no tag to record, so the raised generation is what stops
    // stores loaded earlier from writing. It rises even if the removal then fails.
    TOKEN_CACHE_GENERATION.fetch_add(1);
    forget_key_tag_locked();
    const bool gone = set_aside_locked();
    if (gone) core::append_audit_log("WARN", kTokenCacheRemovedWarning, false);
    return gone;
}

asio::awaitable<void> reset_client_state(TokenCacheStore store) {
    // Set before the first wait, so a set or save already queued on these locks finds the store
    // blocked when its turn comes.
    store.forgotten->store(true);
    auto tokens_guard = co_await store.tokens->mutex.lock();
    auto key_guard = co_await store.key->mutex.lock();
    auto salt_guard = co_await store.salt->mutex.lock();
    auto kdf_guard = co_await store.kdf->mutex.lock();
    clear_store_binding(store);
    store.tokens->value.clear();
}

// Each lock is released before the next is tried, so this neither waits nor needs the usual lock
// order. After a false result the store stays forgotten, and another call can clear what was left.
bool try_reset_client_state(const TokenCacheStore& store) {
    store.forgotten->store(true);
    bool all = true;
    if (auto g = store.tokens->mutex.try_lock(); g.has_value())
        store.tokens->value.clear();
    else
        all = false;
    if (auto g = store.key->mutex.try_lock(); g.has_value())
        store.key->value.reset();
    else
        all = false;
    if (auto g = store.salt->mutex.try_lock(); g.has_value())
        store.salt->value.reset();
    else
        all = false;
    if (auto g = store.kdf->mutex.try_lock(); g.has_value())
        store.kdf->value.reset();
    else
        all = false;
    return all;
}

asio::awaitable<void> forget_credentials(TokenCacheStore store) {
    // The reset waits for the tokens lock, which set and save hold through their write, so a write
    // already under way ends before the file is deleted. The generation is not raised, so
    // separately loaded stores are not blocked.
    co_await reset_client_state(store);
    if (store.path.empty()) co_return;
    std::lock_guard lock(TOKEN_CACHE_FILE_LOCK);
    (void)fsutil::secure_delete(store.path);
}

}  // namespace tarnwick::drive
