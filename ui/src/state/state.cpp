/*
 * Builds, replaces and ends vault sessions. A job's result becomes a session in session_from_job,
 * and store_screen_if_current installs a screen under the state mutex if the generation is
 * unchanged and no session is open. A destroyed session gives up its Drive client, which is reset
 * at once when its lock is free and otherwise on a detached thread that waits for it.
 */
#include "state/state.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "state/clock.h"
#include "storage/pre_upgrade_key.h"

namespace tarnwick::state {

VaultSession::VaultSession(vault::Vault v, hardening::SharedKey k)
    : vault(std::move(v)),
      last_activity(state::now()),
      key(std::move(k)),
      sync_activity(std::make_shared<state::SyncActivity>()) {
    saved_updated_at = vault.updated_at;
}

VaultSession::~VaultSession() {
    if (drive_client) shutdown_drive_client(std::exchange(drive_client, nullptr));
    storage::clear_pre_upgrade_key();
    form.wipe();
}

bool store_screen_if_current(SharedState& shared, std::uint64_t captured_generation, AppState next) {
    std::unique_lock lock(shared.mutex);
    if (state::SESSION_GENERATION.load() != captured_generation || is_unlocked(shared.state)) {
        lock.unlock();
        // `next` is released here, outside the lock: a session in it may take a while to wipe.
        return false;
    }
    shared.state = std::move(next);
    return true;
}

void session_teardown() {
    state::invalidate_sync_sessions();
    drive::cancel_authorization();
}

void shutdown_drive_client_blocking(drive::SharedDriveClient client) {
    // The cell's lock is awaited by tasks; a private loop lets this plain thread wait its turn
    // without occupying a thread of the shared runtime.
    asio::io_context loop;
    // The captured reference stays valid because loop.run() returns only once the coroutine has
    // ended and released its guard; client is dropped after that.
    asio::co_spawn(
        loop,
        [&client]() -> asio::awaitable<void> {
            auto guard = co_await client->mutex.lock();
            drive::try_reset_client_state(client->client);
        },
        asio::detached);
    loop.run();
    client.reset();
}

void shutdown_drive_client(drive::SharedDriveClient client) {
    if (!client) return;
    // Trying the lock never waits, so a session's destructor is not held up by a task that has the
    // client.
    if (auto guard = client->mutex.try_lock(); guard.has_value()) {
        drive::try_reset_client_state(client->client);
        return;
    }
    spawn_detached([client = std::move(client)]() mutable { shutdown_drive_client_blocking(std::move(client)); });
}

std::unique_ptr<VaultSession> session_from_job(ReturnedSession in) {
    auto session = std::make_unique<VaultSession>(std::move(in.vault), std::move(in.key));
    session->etag = std::move(in.etag);
    session->drive_client = std::move(in.drive_client);
    if (in.sync_activity) session->sync_activity = std::move(in.sync_activity);
    // Replaces the mark the constructor took from the vault: with updated_at 20 and a last save at
    // 15 it becomes 15, so the newer edits are not taken for saved.
    session->saved_updated_at = in.saved_updated_at;
    session->read_only = in.read_only;
    return session;
}

void failed_to_spawn_thread() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

}  // namespace tarnwick::state
