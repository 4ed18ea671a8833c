// The Google Drive client: the access token, its token store, the endpoint bases, the cached vault
// file id and one HTTP client; and the discipline every Drive request follows (fresh token, bearer
// header, one refresh and one resend on 401, forgetting the credentials on a 403 for a missing
// scope, fixed error texts). Also the token refresh, revocation and sign-out. The vault file
// operations built on it live in drive/files.h.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/async_lock.h"
#include "drive/http.h"
#include "drive/oauth.h"
#include "drive/records.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "json/value_fwd.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::drive {

inline constexpr std::string_view kScopeFailureText = "Google Drive appDataFolder permission not granted (403)";

class DriveClient {
  public:
    // `new` of the design: builds the HTTP client (10 s default time-out; no proxy when asked) and
    // takes the endpoint bases from the current Google settings. NetworkError with the HTTP
    // client's description when it cannot be built.
    static Result<DriveClient, DriveError> create(SecretString access_token, TokenCacheStore store,
                                                  std::optional<GoogleSettings> registration, bool no_proxy);

    DriveClient(DriveClient&&) = default;
    DriveClient& operator=(DriveClient&&) = default;

    SecretString access_token;
    TokenCacheStore store;
    std::string api_base;
    std::string upload_base;
    std::optional<std::string> vault_file_id;
    // The other Tarnwick_data.enc files the last listing found besides the one it chose, most
    // recently modified first; empty when it found one or none.
    std::vector<std::string> other_vault_files;
    // Copies of this vault merged into the one the client writes (id and the tag they had when
    // they were read): deleted after the next upload lands, each only while it still has that tag.
    std::vector<std::pair<std::string, std::string>> merged_copies;
    // Client id, secret and endpoints for the refresh; absent for a client made from a bare token.
    std::optional<GoogleSettings> registration;
    bool no_proxy = false;
    std::shared_ptr<const HttpClient> http;
    // Ends every transfer of this client; set when the client is shut down.
    CancelFlag cancel = make_cancel_flag();

  private:
    DriveClient() = default;
};

// The client with the lock its holders share: every Drive operation holds it for its whole run,
// since operations change the cached file id and, through a refresh, the access token.
struct DriveClientCell {
    explicit DriveClientCell(DriveClient c) : client(std::move(c)) {}
    AsyncMutex mutex;
    DriveClient client;
};

using SharedDriveClient = std::shared_ptr<DriveClientCell>;

using ScopeList = std::vector<std::string>;

// Marks the client shut down (its transfers end) and clears its store's fields whose locks are
// free at once; the caller holds the client's lock. True when every field was cleared.
bool try_reset_client_state(DriveClient& client);

// --- Shared pieces of the request discipline ---------------------------------------------------

// True only for a 403 whose body holds one of the three scope markers (case-sensitive).
bool is_scope_insufficient(long status, std::string_view body);

// Whether a version tag may be sent as If-Match.
bool is_valid_entity_tag(std::string_view text);

// The first non-empty string member of headRevisionId, version, md5Checksum; else empty.
std::string revision_tag(const json::Value& metadata);

// One Drive operation's fixed texts and its time-out.
struct DriveOperation {
    std::string_view unauthorized_text;
    std::string_view failure_prefix;
    std::chrono::milliseconds timeout = kDefaultRequestTimeout;
};

// What the discipline hands back: a 2xx answer, or a status the operation handles itself.
// `build` makes the request afresh (for the resend after a refresh) with the client's current
// token; `own_statuses` are passed through untouched for the operation to judge.
asio::awaitable<Result<HttpResponse, DriveError>> send_drive_request(
    DriveClient& client, const DriveOperation& op, const std::function<HttpRequest(const DriveClient&)>& build,
    std::span<const long> own_statuses);

// The NetworkError text of a status the operation does not accept: "{prefix}: {status} - {body}".
DriveError status_error(std::string_view prefix, HttpResponse&& response);

// --- Token refresh, revocation and sign-out ------------------------------------------------------
// (cancel_authorization, the sign-in's cancel, lives with the sign-in in drive/oauth.h.)

// The scope list the program requests: the Drive application-data scope alone.
ScopeList drive_scopes(const GoogleSettings& registration);

asio::awaitable<Result<void, DriveError>> ensure_fresh_access_token(DriveClient& client);
asio::awaitable<Result<bool, DriveError>> refresh_after_unauthorized(DriveClient& client);
// The new access token, none when Google answered invalid_grant, or the error.
asio::awaitable<Result<std::optional<SecretString>, DriveError>> refresh_access_token(
    const ScopeList& scopes, const SecretString& refresh_token, const GoogleSettings& registration,
    const TokenCacheStore& store, bool no_proxy);
// Best effort, at most about 5 s; reports nothing.
asio::awaitable<void> revoke_token(std::string_view token);
asio::awaitable<void> sign_out(TokenCacheStore store);
// Clears the client's store and securely deletes its file; the 403 scope failure's clearing.
asio::awaitable<void> forget_credentials(DriveClient& client);

// The time the expiry checks and the stored expiries go by: the system clock, or a test's clock.
std::chrono::system_clock::time_point now();
namespace testing {
// A frozen clock keeps "61 s from expiry" at 61 s however long a loaded machine takes between
// storing a token and checking it. Empty restores the system clock. Set only while no request runs.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

// The instant `seconds` after now as the cache stores it. A sum past 9999-12-31T23:59:59Z is
// clamped to it (the cache cannot hold a later year). An expires_in that does not fit a signed
// 64-bit integer is passed as 3600 by its reader.
ExpiryTime expiry_after(std::chrono::system_clock::time_point now, std::int64_t seconds);
// Unix seconds of a stored instant (its offset applied), and the same as a time point.
std::int64_t expiry_unix_seconds(const ExpiryTime& t);
std::chrono::system_clock::time_point expiry_instant(const ExpiryTime& t);

}  // namespace tarnwick::drive
