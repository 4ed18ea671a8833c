// Sign-out while Google's revocation endpoint never answers: the revocation's own 5 s time-out
// bounds it, so the whole sign-out (store cleared, tokencache.enc deleted, revocation abandoned)
// must end within 6 s. Runs against the fake Google of the tests on 127.0.0.1, in a temporary
// data directory that is removed afterwards.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/paths.h"
#include "drive/client.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "support/fake_google.h"

using namespace tarnwick;

int main() {
    namespace fs = std::filesystem;
    testing::FakeGoogle fake;
    if (!fake.start()) return 1;
    auto settings = drive::parse_google_override(fake.urls_json());
    if (!settings.has_value() || !drive::set_google_override(*settings)) return 1;
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-sign-out-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    core::set_data_dir_override(dir);

    testing::FakeKnob stall;
    stall.count = -1;
    stall.stall = true;
    fake.set_knob(testing::FakeRoute::Revoke, stall);

    asio::thread_pool pool(2);
    const auto [access, refresh] = fake.issue_tokens();
    // No warm-up round: each round waits out the whole time-out, and the first is no colder than
    // the others in what it measures.
    std::vector<double> rounds;
    bool revoked_asked = true;
    bool deleted = true;
    for (int round = 0; round < bench::kMinRounds; ++round) {
        const std::size_t asked = fake.requests(testing::FakeRoute::Revoke).size();
        rounds.push_back(bench::seconds_of([&] {
            std::ofstream(core::token_cache_path()) << "sealed";
            drive::TokenCacheStore store = drive::new_token_cache_store();
            store.path = core::token_cache_path();
            store.generation = drive::token_cache_generation();
            drive::TokenInfo t;
            t.access_token = secret_string(access);
            t.refresh_token = secret_string(refresh);
            (void)asio::co_spawn(pool, store.set(drive::drive_scopes(drive::google_settings()), std::move(t)),
                                 asio::use_future)
                .get();
            asio::co_spawn(pool, drive::sign_out(std::move(store)), asio::use_future).get();
        }));
        revoked_asked = revoked_asked && fake.requests(testing::FakeRoute::Revoke).size() == asked + 1;
        deleted = deleted && !fs::exists(core::token_cache_path());
    }

    fake.stop();
    core::clear_data_dir_override();
    drive::clear_google_override();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!revoked_asked || !deleted) {
        std::printf("sign-out with a stalled revocation did not ask to revoke or kept the cache\n");
        return 1;
    }
    return bench::report_time("sign-out, revocation stalled", bench::stats_of(rounds), 6.0) ? 0 : 1;
}
