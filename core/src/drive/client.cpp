/*
 * Sends Drive requests and keeps the token that signs them usable. send_drive_request signs and
 * sends, on a 401 calls refresh_after_unauthorized and sends once more, then sorts the status into
 * an answer, an error, or an error that also clears the stored tokens. ensure_fresh_access_token
 * refreshes ahead of a request, by the stored expiry. Both go through refresh_access_token, which
 * writes the new token to the store before they put it into the client. No lock is taken here for
 * the client's fields, so the caller holds the client's mutex throughout.
 */
#include "drive/client.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "drive/oauth.h"
#include "drive/token_cache.h"
#include "json.h"
#include "url.h"
#include "utf8.h"

namespace tarnwick::drive {

bool try_reset_client_state(DriveClient& client) {
    // send_drive_request hands this same flag to each request, and nothing here lowers it again,
    // so the client cannot be used for new transfers afterwards.
    client.cancel->store(true);
    return drive::try_reset_client_state(client.store);
}

// The endpoint bases come from google_settings(), not from `registration`, which is kept for
// refreshing tokens. Without a registration the client works on the bare token, and both refresh
// functions return early without contacting Google.
Result<DriveClient, DriveError> DriveClient::create(SecretString access_token, TokenCacheStore store,
                                                    std::optional<GoogleSettings> registration, bool no_proxy) {
    auto http = HttpClient::build(google_client_options(kDefaultRequestTimeout, no_proxy));
    if (!http.has_value()) return fail(DriveError::network_error(std::move(http.error())));
    const GoogleSettings settings = google_settings();
    DriveClient c;
    c.access_token = std::move(access_token);
    c.store = std::move(store);
    c.api_base = settings.api_base;
    c.upload_base = settings.upload_base;
    c.registration = std::move(registration);
    c.no_proxy = no_proxy;
    c.http = std::move(*http);
    return c;
}

// ---------------------------------------------------------------------------------------------

bool is_scope_insufficient(long status, std::string_view body) {
    // Other 403s, such as a rate limit, must stay ordinary failures: true makes send_drive_request
    // discard the stored tokens.
    if (status != 403) return false;
    for (const std::string_view marker :
         {"ACCESS_TOKEN_SCOPE_INSUFFICIENT", "insufficientPermissions", "insufficientAuthenticationScopes"}) {
        if (body.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// Accepts `*`, or a quoted string with an optional W/ in front: `"a1"` and `W/"a1"` pass, while a
// bare `a1`, a lone quote and `"a"b"` do not. Surrounding white space is ignored here but stays in
// the caller's text, so upload_vault trims the tag before it is sent.
bool is_valid_entity_tag(std::string_view text) {
    std::string_view t = utf8::trim_white_space(text);
    if (t.empty()) return false;
    if (t.size() == 1) return t == "*";
    if (t.starts_with("W/")) {
        t.remove_prefix(2);
        if (t.size() < 2) return false;
    }
    if (t.front() != '"' || t.back() != '"') return false;
    if (t.substr(1, t.size() - 2).find('"') != std::string_view::npos) return false;
    for (const char c : t) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

std::string revision_tag(const json::Value& metadata) {
    if (!metadata.is_object()) return {};
    // The order is the preference. A member that is absent, not a string or empty gives way to the
    // next, so an empty headRevisionId beside a version of "7" yields "7".
    for (const char* key : {"headRevisionId", "version", "md5Checksum"}) {
        const auto it = metadata.find(key);
        if (it == metadata.end() || !it->is_string()) continue;
        const auto& s = it->get_ref<const json::String&>();
        if (!s.empty()) return std::string(s.data(), s.size());
    }
    return {};
}

DriveError status_error(std::string_view prefix, HttpResponse&& response) {
    // A body that cannot be read never hides the status: the text then ends with "- ".
    std::string body;
    if (!response.body_error.has_value()) body.assign(response.body.view());
    return DriveError::network_error(std::string(prefix) + ": " + status_text(response.status) + " - " + body);
}

// `op`, `build` and the array behind `own_statuses` are used across suspensions, so they must live
// until the awaited call has finished; temporaries in the same co_await expression do. At most two
// sends happen, and a second 401 is not refreshed again.
asio::awaitable<Result<HttpResponse, DriveError>> send_drive_request(
    DriveClient& client, const DriveOperation& op, const std::function<HttpRequest(const DriveClient&)>& build,
    std::span<const long> own_statuses) {
    // A send takes its request over, so each one gets a new request. The token is read at that
    // moment, which is how the resend picks up the refreshed one. These three fields overwrite
    // whatever `build` put there.
    auto make = [&] {
        HttpRequest r = build(client);
        r.bearer = client.access_token.clone();
        r.timeout = op.timeout;
        r.cancel = client.cancel;
        return r;
    };
    auto sent = co_await client.http->send(make());
    if (!sent.has_value()) co_return fail(DriveError::network_error(std::move(sent.error())));
    HttpResponse response = std::move(*sent);

    if (response.status == 401) {
        auto refreshed = co_await refresh_after_unauthorized(client);
        if (!refreshed.has_value()) co_return fail(std::move(refreshed.error()));
        // False means there was nothing to refresh with; the first 401 then stays in `response`
        // and is handled below like a second one.
        if (*refreshed) {
            auto again = co_await client.http->send(make());
            if (!again.has_value()) co_return fail(DriveError::network_error(std::move(again.error())));
            response = std::move(*again);
        }
    }
    if (std::find(own_statuses.begin(), own_statuses.end(), response.status) != own_statuses.end()) {
        co_return std::move(response);
    }
    if (response.status == 401) {
        // Still refused with the freshest token there is: the cached tokens can no longer sign a
        // request, and keeping them would hold the next sign-in back until they expire.
        co_await forget_credentials(client);
        co_return fail(DriveError::auth_revoked(std::string(op.unauthorized_text)));
    }
    if (response.status < 200 || response.status > 299) {
        // An unreadable body counts as empty, so such a 403 is reported as a plain failure and the
        // tokens stay. `body` points into `response` and must not be used after the move below.
        const std::string_view body = response.body_error.has_value() ? std::string_view{} : response.body.view();
        if (is_scope_insufficient(response.status, body)) {
            co_await forget_credentials(client);
            co_return fail(DriveError::auth_error(std::string(kScopeFailureText)));
        }
        co_return fail(status_error(op.failure_prefix, std::move(response)));
    }
    co_return std::move(response);
}

// --- Expiry --------------------------------------------------------------------------------------

namespace {

std::function<std::chrono::system_clock::time_point()>& clock_override() {
    static std::function<std::chrono::system_clock::time_point()> clock;
    return clock;
}

constexpr std::int64_t kMaxExpirySeconds = 253402300799;   // 9999-12-31T23:59:59Z
constexpr std::int64_t kMinExpirySeconds = -377705116800;  // -9999-01-01T00:00:00Z

// Days from 1970-01-01 to the first of January of year y (proleptic Gregorian).
constexpr std::int64_t days_to_year(std::int64_t y) {
    // Counted from year 0, which is a leap year, using floor division for negative years.
    auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // C++ division truncates towards zero, which would miscount leap years before year 1. For y =
    // 0 the floored terms are -1 + 1 - 1, plus 1 for year 0, giving 0; for y = 2000 they are 499 -
    // 19 + 4 + 1 = 485.
    const std::int64_t py = y - 1;
    const std::int64_t leaps = floor_div(py, 4) - floor_div(py, 100) + floor_div(py, 400) + 1;  // years 0..y-1
    const std::int64_t days_from_0 = 365 * y + leaps;
    constexpr std::int64_t kDays0To1970 = 365 * 1970 + (1969 / 4 - 1969 / 100 + 1969 / 400 + 1);
    return days_from_0 - kDays0To1970;
}
static_assert(days_to_year(1970) == 0);
static_assert(days_to_year(1971) == 365);
static_assert(days_to_year(2000) == 10957);

}  // namespace

std::chrono::system_clock::time_point now() {
    return clock_override() ? clock_override()() : std::chrono::system_clock::now();
}

void testing::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_override() = std::move(clock);
}

// Splits the instant into year, day of the year (counted from 1) and time of day, in UTC.
// 2000-01-01 is day 10957: the estimate 1970 + 10957 / 366 gives 1999, and the first loop steps on
// to 2000, day 1.
ExpiryTime expiry_after(std::chrono::system_clock::time_point now, std::int64_t seconds) {
    const std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_s, seconds, &at)) at = seconds > 0 ? kMaxExpirySeconds : kMinExpirySeconds;
    at = std::clamp(at, kMinExpirySeconds, kMaxExpirySeconds);

    // Days must be floored for instants before 1970: -1 second divides into day 0 with remainder
    // -1, and is corrected to day -1 with 86399 seconds, which is 23:59:59.
    std::int64_t days = at / 86400;
    std::int64_t rem = at % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Estimate the year, then step to the one whose first day is not after `days`.
    std::int64_t year = 1970 + days / 366;
    while (days_to_year(year + 1) <= days) ++year;
    while (days_to_year(year) > days) --year;
    ExpiryTime t;
    t.year = static_cast<std::int32_t>(year);
    t.day_of_year = static_cast<std::uint16_t>(days - days_to_year(year) + 1);
    t.hour = static_cast<std::uint8_t>(rem / 3600);
    t.minute = static_cast<std::uint8_t>(rem % 3600 / 60);
    t.second = static_cast<std::uint8_t>(rem % 60);
    return t;
}

std::int64_t expiry_unix_seconds(const ExpiryTime& t) {
    const std::int64_t days = days_to_year(t.year) + t.day_of_year - 1;
    // The three offset fields are summed as they are, so west of UTC each must itself be negative
    // or zero. The sum is subtracted to get from local time to UTC: 12:00 at +02:00 is 10:00.
    const std::int64_t offset = t.offset_hours * 3600 + t.offset_minutes * 60 + t.offset_seconds;
    return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - offset;
}

std::chrono::system_clock::time_point expiry_instant(const ExpiryTime& t) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(expiry_unix_seconds(t)));
}

// --- Refresh -------------------------------------------------------------------------------------

ScopeList drive_scopes(const GoogleSettings& registration) { return {registration.scope}; }

namespace {

// The 60 seconds keep a token from running out while a request is under way: with 60 s left it
// counts as expired, with 61 s it does not. A token without a stored expiry counts as valid, and a
// 401 then leads to its refresh.
bool expired(const TokenInfo& t) {
    if (!t.expires_at.has_value()) return false;
    return expiry_instant(*t.expires_at) - std::chrono::seconds(60) <= drive::now();
}

bool has_refresh_token(const TokenInfo& t) { return t.refresh_token.has_value() && !t.refresh_token->empty(); }

constexpr std::string_view kRefreshFailed = "Token refresh failed (offline or upstream unavailable): ";

DriveError refresh_network_error(std::string_view reason) {
    return DriveError::network_error(std::string(kRefreshFailed) + std::string(reason));
}

// The reason in "Token refresh failed (offline or upstream unavailable): {}" of an answer that is
// neither a token nor an OAuth error.
std::string refresh_reason(const TokenAnswerError& e) {
    using K = TokenAnswerError::Kind;
    switch (e.kind) {
        case K::Rejected:
            return "unexpected answer " + status_text(e.status);
        case K::NotJson:
            return e.detail;
        case K::NotObject:
            return "token answer is not a JSON object";
        case K::NoAccessToken:
            return "missing field `access_token`";
        case K::BadExpiresIn:
            return "invalid type for field `expires_in`";
    }
    return "invalid token answer";
}

// Google answered invalid_grant: the refresh token is dead for good. The tokens are discarded, so
// that the next connection signs in again instead of retrying them.
asio::awaitable<DriveError> grant_revoked(DriveClient& client) {
    co_await forget_credentials(client);
    co_return DriveError::auth_revoked("OAuth refresh token revoked");
}

}  // namespace

// Three outcomes: a token, an empty optional for invalid_grant, or an error. The empty one is kept
// apart because discarding the dead tokens is left to the callers, which do it through
// grant_revoked.
asio::awaitable<Result<std::optional<SecretString>, DriveError>> refresh_access_token(
    const ScopeList& scopes, const SecretString& refresh_token, const GoogleSettings& registration,
    const TokenCacheStore& store, bool no_proxy) {
    using R = Result<std::optional<SecretString>, DriveError>;
    if (!url::parse(registration.auth_uri).has_value()) {
        co_return R(fail(DriveError::auth_error("Invalid auth_uri: not an absolute URL")));
    }
    if (!url::parse(registration.token_uri).has_value()) {
        co_return R(fail(DriveError::auth_error("Invalid token_uri: not an absolute URL")));
    }
    auto http = HttpClient::build(google_client_options(kDefaultRequestTimeout, no_proxy));
    if (!http.has_value()) co_return R(fail(DriveError::network_error(std::move(http.error()))));

    // No scope parameter: a refresh keeps the grant's scopes, and Google refuses a wider one.
    HttpRequest request;
    request.method = "POST";
    request.url = registration.token_uri;
    request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
    // Percent-encoding can turn one byte into three ("+" becomes "%2B"), so the refresh token gets
    // three times its size: 100 bytes reserve 556. The 256 is for the field names and the client's
    // id and secret.
    SecretString form(256 + refresh_token.size() * 3);
    form.append("grant_type=refresh_token&refresh_token=");
    percent_encode_into(refresh_token.view(), form);
    form.append("&client_id=");
    percent_encode_into(registration.client_id, form);
    form.append("&client_secret=");
    percent_encode_into(registration.client_secret, form);
    request.body.append(reinterpret_cast<const unsigned char*>(form.data()), form.size());
    request.body_limit = kJsonBodyLimit;

    auto sent = co_await (*http)->send(std::move(request));
    if (!sent.has_value()) co_return R(fail(refresh_network_error(sent.error())));
    const long status = sent->status;
    auto body = read_body_capped(std::move(*sent), kJsonBodyLimit);
    if (!body.has_value()) co_return R(fail(refresh_network_error(body.error().text)));
    // The answer holds tokens: no text below ever quotes it.
    auto answer = read_token_answer(status, body->bytes());
    if (!answer.has_value()) {
        const TokenAnswerError& e = answer.error();
        // An OAuth code is the server's own verdict and becomes an AuthError; an answer without
        // one is reported like an outage. Both leave the stored tokens in place, while the empty
        // optional makes the callers discard them.
        if (e.kind == TokenAnswerError::Kind::Rejected && !e.code.empty()) {
            if (e.code == "invalid_grant") co_return R(std::optional<SecretString>{});
            co_return R(fail(DriveError::auth_error("OAuth token refresh rejected (" + e.code + ")")));
        }
        co_return R(fail(refresh_network_error(refresh_reason(e))));
    }
    // An answer without a scope list passes, as OAuth lets the server leave it out when nothing
    // changed. Extra scopes do not matter; a missing one fails before anything is stored.
    if (answer->scopes.has_value()) {
        for (const std::string& wanted : scopes) {
            if (std::find(answer->scopes->begin(), answer->scopes->end(), wanted) == answer->scopes->end()) {
                co_return R(
                    fail(DriveError::auth_error("Required Google Drive permission (" + wanted + ") was not granted")));
            }
        }
    }

    TokenInfo record;
    record.access_token = answer->access_token.clone();
    // Google usually sends no new refresh token with a refresh. If the old one were not carried
    // over, the stored record would lose it and the next expiry would force a sign-in.
    record.refresh_token = answer->refresh_token.has_value() ? answer->refresh_token->clone() : refresh_token.clone();
    if (answer->expires_in.has_value()) {
        record.expires_at = expiry_after(drive::now(), *answer->expires_in);
    }
    auto stored = co_await store.set(scopes, std::move(record));
    if (!stored.has_value()) {
        co_return R(fail(DriveError::other("Failed to persist refreshed OAuth token: " + stored.error().text)));
    }
    co_return R(std::optional<SecretString>(std::move(answer->access_token)));
}

asio::awaitable<Result<void, DriveError>> ensure_fresh_access_token(DriveClient& client) {
    if (!client.registration.has_value()) co_return Result<void, DriveError>{};
    const ScopeList scopes = drive_scopes(*client.registration);
    auto entry = co_await client.store.get(scopes);
    // The stored entry is judged, not client.access_token. With no entry the client goes on with
    // the token it has, and a 401 decides whether that still works.
    if (!entry.has_value() || !expired(*entry)) co_return Result<void, DriveError>{};
    if (!has_refresh_token(*entry)) {
        co_return fail(DriveError::auth_error("Cached OAuth token expired without refresh token"));
    }
    auto fresh = co_await refresh_access_token(scopes, *entry->refresh_token, *client.registration, client.store,
                                               client.no_proxy);
    if (!fresh.has_value()) co_return fail(std::move(fresh.error()));
    if (!fresh->has_value()) co_return fail(co_await grant_revoked(client));
    client.access_token = std::move(**fresh);
    co_return Result<void, DriveError>{};
}

asio::awaitable<Result<bool, DriveError>> refresh_after_unauthorized(DriveClient& client) {
    if (!client.registration.has_value()) co_return false;
    const ScopeList scopes = drive_scopes(*client.registration);
    auto entry = co_await client.store.get(scopes);
    // The stored expiry is not consulted, since Google has just refused the token whatever the
    // clock says. Having nothing to refresh with is false and not an error, so that
    // send_drive_request can report the 401 in the operation's own words.
    if (!entry.has_value() || !has_refresh_token(*entry)) co_return false;
    auto fresh = co_await refresh_access_token(scopes, *entry->refresh_token, *client.registration, client.store,
                                               client.no_proxy);
    if (!fresh.has_value()) co_return fail(std::move(fresh.error()));
    if (!fresh->has_value()) co_return fail(co_await grant_revoked(client));
    client.access_token = std::move(**fresh);
    co_return true;
}

// --- Revocation and sign-out ---------------------------------------------------------------------

asio::awaitable<void> revoke_token(std::string_view token) {
    // The text behind `token` is read after the coroutine has started and must live until it ends;
    // sign_out keeps it in `picked`.
    const std::string_view trimmed = utf8::trim_white_space(token);
    if (trimmed.empty()) co_return;
    // 5 s in all: a stalled revocation delays a sign-out by no more than that.
    auto http = HttpClient::build(google_client_options(std::chrono::milliseconds(5000), false));
    if (!http.has_value()) co_return;
    HttpRequest request;
    request.method = "POST";
    request.url = google_settings().revoke_uri;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    SecretString form(16 + trimmed.size() * 3);
    form.append("token=");
    percent_encode_into(trimmed, form);
    request.body.append(reinterpret_cast<const unsigned char*>(form.data()), form.size());
    (void)co_await (*http)->send(std::move(request));
}

asio::awaitable<void> sign_out(TokenCacheStore store) {
    // Before any lock, so that a set() racing with the sign-out stores nothing.
    store.forgotten->store(true);
    std::optional<SecretString> picked;
    {
        auto guard = co_await store.tokens->mutex.lock();
        for (const auto& [key, token] : store.tokens->value) {
            const bool refresh = has_refresh_token(token);
            const bool access = token.access_token.has_value() && !token.access_token->empty();
            if (!refresh && !access) continue;
            // The first entry with a usable token supplies the one to revoke. A refresh token is
            // preferred because it outlives the access token. It is cloned, as the store is about
            // to be cleared.
            picked = refresh ? token.refresh_token->clone() : token.access_token->clone();
            break;
        }
    }
    // Clears the store and deletes a bound store's file under the file lock; the generation stays.
    co_await drive::forget_credentials(store);
    // Comes last, so that a slow or failing revocation cannot hold up the deletion of the local
    // tokens.
    if (picked.has_value()) co_await revoke_token(picked->view());
}

asio::awaitable<void> forget_credentials(DriveClient& client) { co_await drive::forget_credentials(client.store); }

}  // namespace tarnwick::drive
