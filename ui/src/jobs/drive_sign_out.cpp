#include "jobs/drive_sign_out.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "drive/oauth.h"
#include "state.h"

namespace tarnwick::jobs {
namespace {

void sign_out_thread(drive::SharedDriveClient client, app::Runtime runtime) {
    app::block_on(*runtime, [](drive::SharedDriveClient c) -> asio::awaitable<void> {
        auto guard = co_await c->mutex.lock();
        co_await drive::sign_out(c->client.store);
        (void)drive::try_reset_client_state(c->client);
    }(std::move(client)));
}

}  // namespace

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

}  // namespace tarnwick::jobs
