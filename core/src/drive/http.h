// The one HTTP transport of the program: libcurl easy transfers run on a blocking pool and awaited
// from asio tasks. Every answer is read through one capped reader, no redirect is ever followed
// (it would carry the bearer token to another host), only https with certificate checks is spoken
// unless the loopback test settings are active, and nothing is ever traced. It knows no Google
// request of its own; the Drive client and the OAuth code build theirs on it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/records.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::drive {

// The cap of a JSON answer (listing, metadata, upload and token answers).
inline constexpr std::size_t kJsonBodyLimit = 1024 * 1024;
// The cap of the media download.
inline constexpr std::size_t kDownloadBodyLimit = 64 * 1024 * 1024;
// What an answer outside 2xx keeps of its body; the rest is never read. Error texts carry the
// body, so it must stay small enough to show and log.
inline constexpr std::size_t kErrorBodyKeep = 64 * 1024;

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kTransferRequestTimeout{120'000};

// Set from any thread to end a transfer; the transfer ends within about a second (libcurl's
// progress callback runs at least that often, also while a connection stalls).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PATCH or DELETE
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; nothing secret
    // Sent as "Authorization: Bearer {}"; held wiped and never part of any text this module writes.
    std::optional<SecretString> bearer;
    SecretBytes body;  // form bodies carry refresh tokens and the client secret
    // Zero means the client's default time-out. Covers connecting, sending and the whole answer.
    std::chrono::milliseconds timeout{0};
    // The cap of a 2xx body (see read_body_capped).
    std::size_t body_limit = kJsonBodyLimit;
    CancelFlag cancel;  // optional
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values as sent
    std::optional<std::uint64_t> content_length;               // as announced
    SecretBytes body;  // a 2xx body up to the request's limit; other bodies their first kErrorBodyKeep bytes
    // Why the body could not be read: NetworkError with the transport's text, or Other with the
    // cap's text. The status stays valid either way.
    std::optional<DriveError> body_error;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
    std::chrono::milliseconds timeout = kDefaultRequestTimeout;
    bool no_proxy = false;
    // Plain http to 127.0.0.1, [::1] and localhost; on only when the loopback test settings are
    // active (google_settings().loopback).
    bool allow_loopback_http = false;
};

// One client; cheap to share. Requests may run at the same time.
class HttpClient {
  public:
    // The libcurl set-up is checked once here, so that send() can only fail per request. The error
    // is the library's own description.
    static Result<std::shared_ptr<HttpClient>, std::string> build(HttpClientOptions options);

    // Sends the request and reads the answer through the cap. The error is the transport's
    // description: connection, TLS, time-out, cancellation, a refused scheme or host, or a
    // redirect (any 3xx), which is never followed. Once a final status has arrived the result is a
    // response, with body_error set when its body could not be read in full.
    asio::awaitable<Result<HttpResponse, std::string>> send(HttpRequest request) const;

    const HttpClientOptions& options() const { return options_; }

    explicit HttpClient(HttpClientOptions options) : options_(options) {}

  private:
    HttpClientOptions options_;
};

// Options for a client of the current Google settings.
HttpClientOptions google_client_options(std::chrono::milliseconds timeout, bool no_proxy);

// The body when it was read in full and within `limit`, else the error: an announced length over
// the limit gives Other "Remote vault exceeds maximum allowed size ({} > {} bytes)", a body that
// grew past it Other "Remote vault stream exceeded maximum allowed size ({} bytes)", a failed
// read NetworkError with the transport's text.
Result<SecretBytes, DriveError> read_body_capped(HttpResponse&& response, std::size_t limit);

// "404 Not Found"; a status without a standard reason phrase is followed by "<unknown status code>".
std::string status_text(long status);

// The ETag header when every byte is a tab or in 0x20..0x7E; otherwise, or when absent, empty.
std::string read_etag_header(const HttpResponse& response);

// Percent-encoding that keeps A-Z, a-z, 0-9 and "-._~" and writes every other byte as %XX.
std::string percent_encode(std::string_view text);
void percent_encode_into(std::string_view text, SecretString& out);

namespace testing {
// Caps every request's time-out (zero lifts the cap): a stalled answer then fails as a time-out
// within the cap. Process-wide. Not for production code.
void set_request_timeout_cap(std::chrono::milliseconds cap);
}  // namespace testing

}  // namespace tarnwick::drive
