// A session's Google Drive connection against the in-process fake server: the fake's endpoints as
// the Google settings, and a client whose store is bound to tokencache.enc and holds the fake's
// tokens with the expiry a test asks for (a negative one is already expired).
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/paths.h"
#include "drive/client.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "support/fake_google.h"

namespace tarnwick::test {

class FakeDrive {
  public:
    FakeDrive() = default;
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;
    // A test that stops early must not leave the endpoints pointing at a server that is gone.
    ~FakeDrive() { drive::clear_google_override(); }
    bool start() {
        if (!fake.start()) return false;
        auto settings = drive::parse_google_override(fake.urls_json());
        return settings.has_value() && drive::set_google_override(*settings);
    }
    void stop() {
        fake.stop();
        drive::clear_google_override();
    }

    drive::SharedDriveClient client(std::int64_t expires_in_s = 3000) {
        tokens = fake.issue_tokens();
        drive::TokenCacheStore store = drive::new_token_cache_store();
        store.path = core::token_cache_path();
        store.generation = drive::token_cache_generation();
        drive::TokenInfo t;
        t.access_token = SecretString(tokens.first.data(), tokens.first.size());
        t.refresh_token = SecretString(tokens.second.data(), tokens.second.size());
        t.expires_at = drive::expiry_after(drive::now(), expires_in_s);
        const drive::GoogleSettings settings = drive::google_settings();
        asio::thread_pool pool(1);
        auto stored =
            asio::co_spawn(pool, store.set(drive::drive_scopes(settings), std::move(t)), asio::use_future).get();
        EXPECT_TRUE(stored.has_value());
        auto c = drive::DriveClient::create(SecretString(tokens.first.data(), tokens.first.size()), std::move(store),
                                            settings, true);
        EXPECT_TRUE(c.has_value());
        return std::make_shared<drive::DriveClientCell>(std::move(*c));
    }

    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests()) out.push_back(r.route);
        return out;
    }
    bool refresh_token_revoked() const { return fake.is_revoked(tokens.second); }

    testing::FakeGoogle fake;
    std::pair<std::string, std::string> tokens;
};

}  // namespace tarnwick::test
