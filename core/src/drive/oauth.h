// The OAuth 2.0 installed-application sign-in: a one-shot listener on 127.0.0.1 that waits for
// Google's redirect, PKCE (S256) and a state that only the real callback carries, the exchange of
// the code for tokens, and the process-wide cancel that ends a waiting sign-in at once. Every
// token it obtains goes through the token store; nothing here prints or logs a token.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync_state.h"
#include "drive/async_lock.h"
#include "drive/records.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::drive {

inline constexpr std::string_view kNotConfiguredText = "Google Drive sync is not configured in this build";
inline constexpr std::string_view kCancelledText = "OAuth authorization cancelled";
inline constexpr std::string_view kTimedOutText = "Timed out waiting for Google Drive authorization";
inline constexpr std::chrono::seconds kAuthorizationTimeout{180};
inline constexpr std::chrono::seconds kCallbackReadTimeout{5};
inline constexpr std::chrono::seconds kTokenExchangeTimeout{15};
inline constexpr std::size_t kCallbackRequestLimit = 8192;

// The listener's answers.
inline constexpr std::string_view kInvalidRequestBody = "Invalid OAuth callback request.";
inline constexpr std::string_view kBadStateBody = "Invalid or missing OAuth state parameter; request ignored.";
inline constexpr std::string_view kDeniedBody =
    "Authorization was cancelled or denied. You may close this browser tab and return to Tarnwick.";
inline constexpr std::string_view kCompleteBody =
    "Tarnwick authorization complete. You may close this browser tab and return to Tarnwick.";
inline constexpr std::string_view kMissingCodeBody = "Missing authorization code.";

// Ends a sign-in that is running (also one already exchanging its code). Any thread; returns at
// once; harmless when none runs.
void cancel_authorization();
std::uint64_t oauth_cancel_counter();
AsyncNotify& oauth_cancel_notify();

// SHA-256 of both, compared without an early exit, and equal lengths.
bool constant_time_str_eq(std::string_view a, std::string_view b);

struct Pkce {
    SecretString verifier;  // 43 characters: 32 random bytes, base64url without padding
    std::string challenge;  // base64url of the verifier's SHA-256
};
Pkce make_pkce();
// Unpadded base64url of raw bytes.
std::string base64url(std::span<const unsigned char> bytes);

// What the listener makes of one request.
struct CallbackVerdict {
    enum class Kind : std::uint8_t { Invalid, Unparsable, BadState, Denied, Code, MissingCode };
    Kind kind;
    std::string error;  // Denied: Google's error value
    SecretString code;  // Code
};
CallbackVerdict classify_callback(std::string_view request, std::string_view expected_state);
// The whole HTTP/1.1 answer for a verdict (none for Unparsable: the connection is closed).
std::optional<std::string> callback_answer(CallbackVerdict::Kind kind);

// A token endpoint's answer; the one reader of it serves the code exchange and the refresh.
struct TokenAnswer {
    SecretString access_token;
    std::optional<SecretString> refresh_token;
    // Seconds; none when absent. A value that does not fit a signed 64-bit integer counts as 3600.
    std::optional<std::int64_t> expires_in;
    std::optional<std::vector<std::string>> scopes;
};
// Why an answer holds no token. It never keeps any part of the body beyond Google's error code,
// and that only when it is a plain word: the rest of an answer may hold tokens.
struct TokenAnswerError {
    enum class Kind : std::uint8_t { Rejected, NotJson, NotObject, NoAccessToken, BadExpiresIn };
    Kind kind;
    long status = 0;
    std::string code;    // Rejected: Google's error code, empty when absent or not a plain word
    std::string detail;  // NotJson: the parser's reason

    // The reason in "OAuth token exchange failed: {}".
    std::string exchange_reason() const;
};
Result<TokenAnswer, TokenAnswerError> read_token_answer(long status, std::span<const unsigned char> body);

struct InteractiveOptions {
    std::chrono::milliseconds timeout = kAuthorizationTimeout;
    bool open_browser = true;
    bool no_proxy = false;
};

class DriveClient;

namespace testing {
// Runs right after the code exchange's answer has been read, before the flow checks for a cancel:
// the one moment a test cannot reach from outside. Set only while no sign-in runs; empty clears.
void set_after_token_answer(std::function<void()> hook);
}  // namespace testing

// A working Drive client for the application-data scope: the cached access token while it is more
// than 60 s from expiry, else a refresh of the cached refresh token, else the browser flow (180 s).
// Without a registration in this build it fails before any request.
asio::awaitable<Result<DriveClient, DriveError>> authorize(TokenCacheStore store, GoogleSettings registration,
                                                           core::SharedAuthUrlSlot slot);

// The browser flow: publishes the authorization URL in the slot, opens it, waits on the listener
// and exchanges the code; the new token is stored through the store. Returns the access token.
asio::awaitable<Result<SecretString, DriveError>> run_interactive_authorization(InteractiveOptions options,
                                                                                GoogleSettings registration,
                                                                                std::vector<std::string> scopes,
                                                                                core::SharedAuthUrlSlot slot,
                                                                                TokenCacheStore store);

}  // namespace tarnwick::drive
