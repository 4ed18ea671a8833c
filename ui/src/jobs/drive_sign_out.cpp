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
#include "jobs/vault_write.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "storage/disconnect.h"
#include "storage/open.h"
#include "storage/save.h"

namespace tarnwick::jobs {
namespace {

void sign_out_thread(drive::SharedDriveClient client, state::Runtime runtime) {
    state::block_on(*runtime, [](drive::SharedDriveClient c) -> asio::awaitable<void> {
        auto guard = co_await c->mutex.lock();
        co_await drive::sign_out(c->client.store);
        (void)drive::try_reset_client_state(c->client);
    }(std::move(client)));
}

void start_sign_out(drive::SharedDriveClient client, state::Runtime runtime) {
    state::spawn_detached([client = std::move(client), runtime = std::move(runtime)]() mutable {
        sign_out_thread(std::move(client), std::move(runtime));
    });
}

void start_token_revocation(SecretString token, state::Runtime runtime) {
    state::spawn_detached([runtime = std::move(runtime), token = std::move(token)]() mutable {
        state::block_on(*runtime, drive::revoke_token(token.view()));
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
void revoke_cached_grant(const hardening::LockedKey& key, const state::Runtime& runtime) {
    auto bytes = storage::read_vault_file(core::token_cache_path());
    if (!bytes.has_value()) return;
    auto decoded = drive::decode_token_cache(bytes->span(), key);
    if (!decoded.has_value()) return;
    std::optional<SecretString> token = token_to_revoke(*decoded);
    if (!token) return;
    start_token_revocation(std::move(*token), runtime);
}

// The session's half: what it holds of Google goes; true when a live client was signed out (so no
// grant is left to read from the token cache).
bool disconnect_session(state::VaultSession& s, const state::Runtime& runtime) {
    // Running sync and sign-in tasks discard their results from here on.
    state::SYNC_FLAGS.remote_newer_format.store(0);
    state::SYNC_GENERATION.fetch_add(1);
    drive::SharedDriveClient client = std::exchange(s.drive_client, nullptr);
    const bool signed_out = client != nullptr;
    if (client) start_sign_out(std::move(client), runtime);
    s.etag.clear();
    if (s.vault.google_account_email) {
        s.vault.google_account_email.reset();
        s.vault.touch();
    }
    return signed_out;
}

// The files' half. The token cache goes even when a lock ended the session meanwhile: the user
// asked for this device to be disconnected.
template <typename SaveVault>
void disconnect_files(const hardening::SharedKey& key, bool signed_out, bool read_only, const state::Runtime& runtime,
                      SaveVault save_vault) {
    if (!signed_out) revoke_cached_grant(*key, runtime);
    drive::delete_token_cache();
    if (read_only) return;
    save_vault();
    storage::disconnect_sync(key.get());
}

}  // namespace

std::shared_ptr<DisconnectJob> start_disconnect_drive(state::VaultSession& s, const state::SharedAppState& shared,
                                                      const state::Runtime& runtime) {
    const bool signed_out = disconnect_session(s, runtime);
    auto job = std::make_shared<DisconnectJob>();
    static_cast<Handle<DisconnectSaved>&>(*job) = start<DisconnectSaved>(
        [shared, runtime, key = s.key, signed_out, read_only = s.read_only,
         generation = state::SESSION_GENERATION.load()] {
            DisconnectSaved saved;
            disconnect_files(key, signed_out, read_only, runtime, [&] {
                if (auto written = save_current_session(shared, generation); written.has_value()) saved = *written;
            });
            return saved;
        },
        OnEndedSession::Run);
    return job;
}

void disconnect_drive(state::VaultSession& s, const state::Runtime& runtime) {
    const bool signed_out = disconnect_session(s, runtime);
    disconnect_files(s.key, signed_out, s.read_only, runtime, [&] {
        if (storage::save_vault_envelope(s.vault, *s.key).has_value()) s.saved_updated_at = s.vault.updated_at;
    });
}

void cancel_drive_authorization() {
    state::SYNC_FLAGS.remote_newer_format.store(0);
    state::SYNC_GENERATION.fetch_add(1);
    drive::cancel_authorization();
}

}  // namespace tarnwick::jobs
