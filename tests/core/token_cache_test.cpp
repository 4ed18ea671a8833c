/*
 * Exercises the OAuth token store in three states: purely in memory, bound to a sealed file, and
 * cut off after a deletion or reset. Tests reach the store's coroutines through a fixture that
 * runs them on a small thread pool and blocks for the result. What a store may write depends on
 * its path, its key and the generation it was loaded under, and the generation is shared by the
 * whole process. Several operations report success without keeping or writing anything, so the
 * tests check the file and a later read as well as the return value.
 */
#include "drive/token_cache.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/paths.h"
#include "drive/token_codec.h"
#include "fsutil.h"
#include "support/local_env.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;

class TokenCache : public test::LocalEnvTest {};

TEST_F(TokenCache, DeletionRaisesTheGenerationAndRemovesTheFile) {
    // A fresh process: the generation is process-wide.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style re-executes the test binary for the child, so the starting generation
    // of 1 does not depend on deletions made by other tests. Each non-zero exit code marks the
    // check that failed, from 1 for the starting value to 5 for the data directory switch.
    EXPECT_EXIT(
        {
            if (token_cache_generation() != 1) exit_child(1);
            fs::create_directories(user_data_path());
            test::put_file(core::token_cache_path(), "sealed tokens");
            test::put_file(user_data_path() / core::kLocalVaultFile, "vault");
            delete_token_cache();
            if (token_cache_generation() != 2 || fs::exists(core::token_cache_path())) exit_child(2);
            if (test::read_file(user_data_path() / core::kLocalVaultFile) != "vault") exit_child(3);
            // Nothing to delete still counts: callers compare generations, not files.
            delete_token_cache();
            if (token_cache_generation() != 3) exit_child(4);
            reset_token_cache_flag();
            core::set_data_dir_override(root_ / "stick");
            core::clear_data_dir_override();
            if (token_cache_generation() != 3) exit_child(5);
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

using test::as_bytes;
// With a single scope the joined key is the scope itself, which is why tests below can use
// kScopes[0] directly as the map key.
const std::vector<std::string> kScopes = {"https://www.googleapis.com/auth/drive.appdata"};
constexpr std::string_view kRefresh = "refresh-token-text-3333";

TokenInfo token(std::string_view refresh) {
    TokenInfo t;
    t.access_token = SecretString("access", 6);
    t.refresh_token = SecretString(refresh.data(), refresh.size());
    return t;
}

class TokenStore : public test::StorageTest {
  protected:
    // Blocks the test thread until the coroutine finishes on the pool. An exception thrown inside
    // the task is rethrown here by the future.
    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    }
    std::filesystem::path cache() const { return dir() / core::kTokenCacheFile; }
    // A store bound to the cache file with the given key, as the connect task builds it.
    TokenCacheStore bound(const hardening::SharedKey& key) {
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is
        // recorded and the test goes on with a default store.
        auto s = load_token_cache(cache(), test::kSaltText, key);
        EXPECT_TRUE(s.has_value());
        return s.has_value() ? std::move(s).value() : TokenCacheStore{};
    }
    std::string set_text(const TokenCacheStore& s, std::string_view refresh) {
        auto r = run(s.set(kScopes, token(refresh)));
        return r.has_value() ? "ok" : r.error().text;
    }
    // Folds two cases into nullopt: no entry for the scopes, and an entry that has no refresh
    // token.
    std::optional<std::string> cached_refresh(const TokenCacheStore& s) {
        auto t = run(s.get(kScopes));
        if (!t.has_value() || !t->refresh_token) return std::nullopt;
        return std::string(t->refresh_token->view());
    }

    asio::thread_pool pool_{2};
    hardening::SharedKey key_ = test::master_key_for();
};

TEST_F(TokenStore, AnUnboundStoreKeepsTokensInMemoryUnderAnyScopeOrder) {
    // The key sorts the scopes and keeps duplicates, so b, a, b becomes "a,b,b" whatever order the
    // caller used.
    EXPECT_EQ(token_key(std::vector<std::string>{"b", "a", "b"}), "a,b,b");
    const TokenCacheStore s = new_token_cache_store();
    EXPECT_EQ(set_text(s, kRefresh), "ok");
    const std::vector<std::string> reordered = {"z"};
    EXPECT_EQ(run(s.get(reordered)), std::nullopt);
    EXPECT_EQ(cached_refresh(s), std::string(kRefresh));
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(TokenStore, LoadingTellsAMissingKeyFromAnUnreadableFile) {
    // With no file to open, neither salt nor key is needed, and the load gives an empty store
    // instead of an error.
    auto empty = load_token_cache(cache(), std::nullopt, nullptr);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->tokens->value.empty());

    std::filesystem::create_directories(dir());
    test::put_file(cache(), "not an envelope");
    // Once a file exists, a null key is an error, because its contents cannot be judged without
    // one.
    auto no_key = load_token_cache(cache(), test::kSaltText, nullptr);
    ASSERT_FALSE(no_key.has_value());
    EXPECT_EQ(no_key.error(), kTokenCacheNoKeyText);

    // With a key at hand, contents that do not parse are not an error for the caller: the store
    // starts empty and the audit log gets a warning.
    auto unreadable = load_token_cache(cache(), test::kSaltText, key_);
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_TRUE(unreadable->tokens->value.empty());
    EXPECT_EQ(test::audit_lines_in(dir()).back(),
              (test::AuditLine{"WARN", std::string(kTokenCacheUnreadableWarning), false}));
    // No local vault proves the key, so the stranger's file stays.
    EXPECT_TRUE(std::filesystem::exists(cache()));
}

TEST_F(TokenStore, SaveWritesASealedFileThatTheNextLoadReads) {
    TokenCacheStore s = bound(key_);
    // Bound but keyless until the save: memory only.
    s.key->value.reset();
    EXPECT_EQ(set_text(s, kRefresh), "ok");
    EXPECT_FALSE(std::filesystem::exists(cache()));

    // Saving hands the store its key back and seals the token that was set while it had none. The
    // next set therefore reaches the file without another save.
    auto saved = run(save_token_cache(std::string(test::kSaltText), s, key_));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const std::string file = test::read_file(cache());
    EXPECT_EQ(file.find(kRefresh), std::string::npos);
    EXPECT_EQ(storage::parse_envelope(as_bytes(file))->format_version, 4u);

    // Later tokens go straight to the file.
    EXPECT_EQ(set_text(s, "second-refresh-text"), "ok");
    // A second store loaded from disk shows that the newer token was really written, since the
    // first store would also answer from memory.
    TokenCacheStore again = bound(key_);
    EXPECT_EQ(cached_refresh(again), "second-refresh-text");
}

TEST_F(TokenStore, AStoreLoadedBeforeADeletionNeverBringsTheFileBack) {
    // The order matters: the store takes its generation at load, and the deletion then moves the
    // process past it. From there set and save still report success, but no token is kept and no
    // file appears.
    TokenCacheStore s = bound(key_);
    delete_token_cache();
    EXPECT_TRUE(token_cache_save_blocked(s));
    EXPECT_EQ(set_text(s, kRefresh), "ok");
    EXPECT_EQ(cached_refresh(s), std::nullopt);
    EXPECT_TRUE(run(save_token_cache(std::string(test::kSaltText), s, key_)).has_value());
    EXPECT_FALSE(std::filesystem::exists(cache()));
}

TEST_F(TokenStore, AnotherKeysRecordedTagHoldsBackWritesItCannotProve) {
    TokenCacheStore a = bound(key_);
    EXPECT_TRUE(run(save_token_cache(std::string(test::kSaltText), a, key_)).has_value());
    EXPECT_EQ(set_text(a, kRefresh), "ok");
    const std::string written = test::read_file(cache());

    const auto stranger = test::random_key();
    // Built by hand with the right path and the current generation, so neither of those can
    // explain why the save leaves the file alone. Only the key differs from the one the file was
    // sealed with.
    TokenCacheStore b = new_token_cache_store();
    b.path = cache();
    b.generation = token_cache_generation();
    b.tokens->value.emplace(kScopes[0], token("stranger-refresh"));
    EXPECT_TRUE(run(save_token_cache(std::string(test::kSaltText), b, stranger)).has_value());
    EXPECT_EQ(test::read_file(cache()), written);
    // The save reports success, yet the store is not given the key it could not prove.
    EXPECT_FALSE(b.key->value);
}

TEST_F(TokenStore, ResetWithoutWaitingClearsOnlyWhatIsFree) {
    TokenCacheStore s = bound(key_);
    EXPECT_EQ(set_text(s, kRefresh), "ok");
    // Holds the token mutex the way an operation in progress would, so the reset meets a lock it
    // cannot take.
    auto held = s.tokens->mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(try_reset_client_state(s));
    // The flag, key and salt are already cleared although the call returned false. Only the one
    // token behind the held mutex is left, and a second call after the release removes it.
    EXPECT_TRUE(s.forgotten->load());
    EXPECT_FALSE(s.key->value);
    EXPECT_FALSE(s.salt->value.has_value());
    EXPECT_EQ(s.tokens->value.size(), 1u);
    held->release();
    EXPECT_TRUE(try_reset_client_state(s));
    EXPECT_TRUE(s.tokens->value.empty());
    // A reset store stays forgotten: set still answers "ok", but the token is dropped and the
    // following get finds nothing.
    EXPECT_EQ(set_text(s, kRefresh), "ok");
    EXPECT_EQ(cached_refresh(s), std::nullopt);
}

TEST_F(TokenStore, RekeyCarriesTheCacheOverOrRemovesIt) {
    std::filesystem::create_directories(dir());
    TokenCacheStore s = bound(key_);
    EXPECT_TRUE(run(save_token_cache(std::string(test::kSaltText), s, key_)).has_value());
    EXPECT_EQ(set_text(s, kRefresh), "ok");

    const auto new_key = test::random_key();
    const std::string new_salt = "bmV3c2FsdG5ld3NhbHQ";
    rekey_token_cache(*key_, *new_key, storage::KdfParams::legacy(), new_salt);
    // Opening with the new key shows the file was sealed again, and the salt inside must be the
    // new one too, with the token still under its scope.
    auto decoded = decode_token_cache(as_bytes(test::read_file(cache())), *new_key);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->salt, new_salt);
    EXPECT_EQ(decoded->tokens.at(kScopes[0]).refresh_token->view(), kRefresh);

    // The write fails: a file left under the old key would count as a wrong passphrase at the
    // next start, so it goes, with a line saying so.
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, EACCES);
    const auto third_key = test::random_key();
    rekey_token_cache(*new_key, *third_key, storage::KdfParams::legacy(), std::nullopt);
    // Cleared before the checks so that the injected rename error does not reach later file
    // operations.
    fsutil::testing::clear_faults();
    EXPECT_FALSE(std::filesystem::exists(cache()));
    EXPECT_EQ(test::audit_lines_in(dir()).back(),
              (test::AuditLine{"WARN", std::string(kTokenCacheRekeyRemovedWarning), false}));
}

}  // namespace
}  // namespace tarnwick::drive
