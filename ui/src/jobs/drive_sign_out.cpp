#include "jobs/drive_sign_out.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "core/paths.h"
#include "drive/oauth.h"
#include "drive/token_cache.h"
#include "drive/token_codec.h"
#include "state.h"
#include "storage/disconnect.h"
#include "storage/open.h"
#include "storage/save.h"
#include "sync/flags.h"

namespace tarnwick::jobs {
namespace {

void sign_out_thread(drive::SharedDriveClient client, app::Runtime runtime) {
    app::block_on(*runtime, [](drive::SharedDriveClient c) -> asio::awaitable<void> {
        auto guard = co_await c->mutex.lock();
        co_await drive::sign_out(c->client.store);
        (void)drive::try_reset_client_state(c->client);
    }(std::move(client)));
}

void start_sign_out(drive::SharedDriveClient client, app::Runtime runtime) {
    state::spawn_detached([client = std::move(client), runtime = std::move(runtime)]() mutable {
        sign_out_thread(std::move(client), std::move(runtime));
    });
}

void start_token_revocation(SecretString token, app::Runtime runtime) {
    state::spawn_detached([runtime = std::move(runtime), token = std::move(token)]() mutable {
        app::block_on(*runtime, drive::revoke_token(token.view()));
    });
}

// The token sign_out would revoke: the first entry with a refresh or an access token gives its
// refresh token when it has one.
std::optional<SecretString> token_to_revoke(const drive::DecodedTokenCache& cache) {
    for (const auto& [scopes, token] : cache.tokens) {
        const bool refresh = token.refresh_token.has_value() && !token.refresh_token->empty();
        const bool access = token.access_token.has_value() && !token.access_token->empty();
        if (!refresh && !access) continue;
        return refresh ? token.refresh_token->clone() : token.access_token->clone();
    }
    return std::nullopt;
}

// Without a live client the cached grant is still revoked, from the file, before it is deleted.
void revoke_cached_grant(const hardening::LockedKey& key, const app::Runtime& runtime) {
    auto bytes = storage::read_vault_file(core::token_cache_path());
    if (!bytes.has_value()) return;
    auto decoded = drive::decode_token_cache(bytes->span(), key);
    if (!decoded.has_value()) return;
    std::optional<SecretString> token = token_to_revoke(*decoded);
    if (!token) return;
    start_token_revocation(std::move(*token), runtime);
}

}  // namespace

void disconnect_drive(state::VaultSession& s, const app::Runtime& runtime) {
    // Running sync and sign-in tasks discard their results from here on.
    sync::SYNC_FLAGS.remote_newer_format.store(0);
    sync::SYNC_GENERATION.fetch_add(1);
    drive::SharedDriveClient client = std::exchange(s.drive_client, nullptr);
    if (client) {
        start_sign_out(std::move(client), runtime);
    } else {
        revoke_cached_grant(*s.key, runtime);
    }
    drive::delete_token_cache();
    s.etag.clear();
    if (s.vault.google_account_email) {
        s.vault.google_account_email.reset();
        s.vault.touch();
    }
    if (s.read_only) return;
    if (storage::save_vault_envelope(s.vault, *s.key).has_value()) s.saved_updated_at = s.vault.updated_at;
    storage::disconnect_sync(s.key.get());
}

void cancel_drive_authorization() {
    sync::SYNC_FLAGS.remote_newer_format.store(0);
    sync::SYNC_GENERATION.fetch_add(1);
    drive::cancel_authorization();
}

}  // namespace tarnwick::jobs
