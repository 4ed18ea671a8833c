/*
 * Runs HTTP requests through libcurl on a private thread pool and hands each answer back on the
 * awaiting coroutine's own executor. HttpClient::send moves the request and the client's options
 * into a shared Transfer, async_transfer posts it to the pool, and perform blocks there while
 * curl's callbacks fill in the response. Failures leave by two routes: a refused URL, a redirect
 * or a failure before any header block is accepted becomes an error string, while later trouble
 * travels inside the response as body_error, which read_body_capped turns into an error.
 * Cancellation is an atomic flag polled by the progress callback.
 */
#include "drive/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "curl_init.h"
#include "drive/settings.h"
#include "url.h"

namespace tarnwick::drive {
namespace {

// Zero: no cap. Set only by tests that must see time-outs without waiting ten seconds for each.
std::atomic<std::int64_t> g_timeout_cap_ms{0};

// Transfers block their thread for up to their time-out, so they get a pool of their own rather
// than the shared runtime's threads. Sized for the few transfers that can overlap (a save, a sync
// pass, a sign-in and a revocation).
constexpr std::size_t kTransferThreads = 6;

// Set once by the exit hook and not reset here. Every transfer reads it through
// Transfer::cancelled, so one started after that point is also aborted at its first progress call.
std::atomic<bool> g_shutting_down{false};

asio::thread_pool& transfer_pool() {
    // Leaked on purpose: a static pool would be joined at exit while a stalled transfer still runs.
    // The exit hook below makes every transfer end at its next progress call instead.
    static asio::thread_pool* pool = [] {
        // Registered along with the first use of the pool, because the initialiser of the static
        // runs once. A process that sends nothing gets neither the hook nor the threads.
        std::atexit([] { g_shutting_down.store(true); });
        return new asio::thread_pool(kTransferThreads);
    }();
    return *pool;
}

// Folds ASCII letters only, so the result doesn't depend on the locale. Stored header names and
// the names looked up both go through it, which lets them be compared byte for byte.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Curl passes header lines with their line ending, so the back also gives up CR and LF. A bare
// "\r\n" therefore trims to nothing, which is how on_header recognises the end of a header block.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Tests a against SIZE_MAX - b, which can't wrap, before adding. A wrapped sum would look small
// and slip under the size limit in on_body.
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// One running transfer: the easy handle's callbacks write into it from the transfer thread only.
struct Transfer {
    HttpRequest request;
    HttpClientOptions options;

    // Filled by the callbacks and moved out at the end of perform, so a Transfer serves for one
    // run only.
    HttpResponse response;
    bool final_headers = false;  // a non-1xx status line and its headers have arrived
    bool redirect = false;
    bool stopped_on_purpose = false;  // we ended the transfer because we had what we keep
    std::size_t keep = 0;             // bytes of body to keep for the final status
    // Chosen in end_headers and decides how on_body treats excess: a 2xx body that is too long is
    // an error, any other body is simply cut.
    bool is_success = false;

    // Runs at each status line, so headers of an interim answer don't mix with those of the answer
    // that follows. With a 103 and then a 200, only the headers of the 200 remain.
    void begin_headers() {
        response.headers.clear();
        response.content_length.reset();
    }

    // Called at the blank line that ends a header block. False ends the transfer.
    bool end_headers(long status) {
        if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
        final_headers = true;
        response.status = status;
        // Covers the whole 3xx range, not only answers with a Location: a 304 also ends the
        // transfer, and perform reports it as "304 Not Modified" not followed.
        if (status >= 300 && status < 400) {
            redirect = true;
            return false;
        }
        is_success = status >= 200 && status < 300;
        if (!is_success) {
            keep = std::min(request.body_limit, kErrorBodyKeep);
            response.body.reserve(std::min<std::size_t>(keep, 16 * 1024));
            return true;
        }
        keep = request.body_limit;
        // A declared length over the limit ends the transfer before any body is read; a length
        // equal to the limit passes. The declaration is only an early exit, since on_body counts
        // the bytes that really arrive.
        if (response.content_length.has_value()) {
            if (*response.content_length > request.body_limit) {
                response.body_error = DriveError::other("Remote vault exceeds maximum allowed size (" +
                                                        std::to_string(*response.content_length) + " > " +
                                                        std::to_string(request.body_limit) + " bytes)");
                stopped_on_purpose = true;
                return false;
            }
            // Reserves the declared size but at most 256 KiB, so a large claim alone doesn't
            // commit memory. A declared 1000 bytes reserves 1000, a declared 3 MiB reserves 256
            // KiB and the rest grows as data arrives, within the limit.
            const std::size_t want = std::min(
                {request.body_limit, static_cast<std::size_t>(*response.content_length), std::size_t{256 * 1024}});
            if (want > 0) response.body.reserve(want);
        } else {
            response.body.reserve(16 * 1024);
        }
        return true;
    }

    // Receives one complete header line per call. Returning anything other than n makes curl abort
    // the transfer, so the 0 given when end_headers says false is the stop signal and not a count.
    std::size_t on_header(const char* data, std::size_t n, CURL* easy) {
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            begin_headers();
            return n;
        }
        if (trim_ows(line).empty()) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            return end_headers(status) ? n : 0;
        }
        const auto colon = line.find(':');
        // A line without a colon is skipped, yet counted as consumed so that the transfer goes on.
        if (colon == std::string_view::npos) return n;
        std::string name = lower(trim_ows(line.substr(0, colon)));
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (name == "content-length") {
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // The length counts only if the whole value is a number that fits 64 bits. "12abc" or
            // an overflowing value leaves content_length unset, and on_body's running count is
            // then the only limit. The raw header is stored either way.
            if (ec == std::errc{} && end == value.data() + value.size()) response.content_length = length;
        }
        response.headers.emplace_back(std::move(name), std::string(value));
        return n;
    }

    std::size_t on_body(const char* data, std::size_t n) {
        if (n == 0) return 0;
        if (!final_headers) return 0;  // a body without a status: nothing to attribute it to
        if (is_success) {
            // A chunk is taken whole or not at all. With keep at 1000 and 900 held, a chunk of 100
            // fits exactly, while one of 200 stores nothing, records the error and ends the
            // transfer.
            if (saturating_add(response.body.size(), n) > keep) {
                response.body_error = DriveError::other("Remote vault stream exceeded maximum allowed size (" +
                                                        std::to_string(keep) + " bytes)");
                stopped_on_purpose = true;
                return 0;
            }
            response.body.append(reinterpret_cast<const unsigned char*>(data), n);
            return n;
        }
        // Can't go below zero, because body never grows past keep on this branch. With keep at 100
        // and 80 held, room is 20: a chunk of 50 stores 20 bytes and returns 0 to stop; a chunk of
        // exactly 20 is fully consumed, and the next chunk finds room 0 and stops the transfer.
        const std::size_t room = keep - response.body.size();
        response.body.append(reinterpret_cast<const unsigned char*>(data), std::min(room, n));
        if (n >= room) {
            // What an error text keeps has arrived; the rest is never read.
            stopped_on_purpose = true;
            return n == room ? n : 0;
        }
        return n;
    }

    // Read on the transfer thread while other threads may set either flag, hence the atomics. The
    // null check allows for a request without a flag, although send always supplies one.
    bool cancelled() const { return g_shutting_down.load() || (request.cancel && request.cancel->load()); }
};

// Takes a pair because on_header also needs the easy handle, to ask curl for the status code at
// the blank line.
extern "C" std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto* pair = static_cast<std::pair<Transfer*, CURL*>*>(user);
    return pair->first->on_header(data, size * count, pair->second);
}

extern "C" std::size_t body_cb(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->on_body(data, size * count);
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which perform
// words as "Request cancelled".
extern "C" int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// A header list whose strings are wiped before they are freed: one of them carries the token.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (curl_slist* p = list; p != nullptr; p = p->next) secure_wipe(p->data, std::strlen(p->data));
        curl_slist_free_all(list);
    }
    // curl_slist_append copies the line, so the caller's buffer may go at once. On failure it
    // returns null and leaves the old list intact; keeping that pointer lets the destructor still
    // wipe and free it.
    bool add(const char* line) {
        curl_slist* next = curl_slist_append(list, line);
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

bool loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

// Blocks the calling thread until the transfer ends. An error string means there is no answer to
// use; a returned response may still carry body_error, so its body counts as complete only after
// that has been checked.
Result<HttpResponse, std::string> perform(Transfer& t) {
    const auto parsed = url::parse(t.request.url);
    if (!parsed.has_value()) return fail(std::string("Invalid request URL"));
    const bool loopback = loopback_host(parsed->host);
    if (parsed->scheme != "https" && !(parsed->scheme == "http" && t.options.allow_loopback_http && loopback)) {
        return fail(std::string("Refused to send a request that is not https"));
    }
    if (t.options.allow_loopback_http && !loopback) {
        return fail(std::string("Refused to send a request beyond the loopback test server"));
    }

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail(std::string("Failed to create an HTTP transfer"));
    struct EasyGuard {
        CURL* e;
        ~EasyGuard() { curl_easy_cleanup(e); }
    } easy_guard{easy};

    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    // An empty Expect: curl otherwise waits a second for 100-continue before any body over 1 MiB.
    bool headers_ok = headers.add("Expect:");
    for (const std::string& h : t.request.headers) headers_ok = headers_ok && headers.add(h.c_str());
    if (t.request.bearer.has_value()) {
        // The prefix is 22 characters and the terminator one, so the line needs 23 plus the
        // token's size, within the 24 plus size asked for. The terminator is needed because curl
        // reads the line as a C string.
        SecretString line(24 + t.request.bearer->size());
        line.append("Authorization: Bearer ");
        line.append(t.request.bearer->view());
        line.push_back('\0');
        headers_ok = headers_ok && headers.add(line.data());
    }
    if (!headers_ok) return fail(std::string("Out of memory building the request headers"));

    std::pair<Transfer*, CURL*> header_user{&t, easy};
    // A positive time-out on the request wins over the client's default. The cap can only shorten
    // it: a cap of 200 turns 10000 into 200 but leaves 150 alone.
    auto timeout = t.request.timeout.count() > 0 ? t.request.timeout : t.options.timeout;
    if (const std::int64_t cap = g_timeout_cap_ms.load(); cap > 0 && timeout.count() > cap) {
        timeout = std::chrono::milliseconds(cap);
    }

    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, t.options.allow_loopback_http ? "http,https" : "https");
    // The scheme and host tests above looked only at the first URL, so a followed redirect would
    // reach a host they never saw.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which is unsuitable when several threads run
    // transfers at once.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header_user);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Loopback never goes through a proxy; the no-proxy flag keeps every proxy out.
    if (t.options.no_proxy || loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

    if (t.request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (t.request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
        // Setting POSTFIELDS turns the request into a POST with a body, and CUSTOMREQUEST then
        // changes just the verb, as for PUT or PATCH. A DELETE without a body skips this and goes
        // out with no payload. The explicit size lets the body contain zero bytes. Curl doesn't
        // copy the data, so request.body must stay unchanged until the transfer ends. Curl adds a
        // form Content-Type unless the request's headers name one.
        if (t.request.method != "DELETE" || !t.request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                             t.request.body.empty() ? "" : reinterpret_cast<const char*>(t.request.body.data()));
        }
    }

    const CURLcode code = curl_easy_perform(easy);
    // Must come before the checks on code: end_headers stopped the transfer itself, so code holds
    // a write error that says nothing about the redirect.
    if (t.redirect) {
        return fail("Redirect answer (" + status_text(t.response.status) + ") not followed");
    }
    // No header block was accepted, so there is no status to report and the whole request fails.
    // The error buffer is preferred for its detail; it starts empty, which shows when curl wrote
    // nothing there.
    if (code != CURLE_OK && !t.final_headers) {
        if (code == CURLE_ABORTED_BY_CALLBACK) return fail(std::string("Request cancelled"));
        return fail(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code)));
    }
    // The status and headers are already valid here, so a broken body is noted beside them instead
    // of discarding them. A stop made on purpose isn't an error: a 500 whose long text was cut
    // comes back as a normal response. An existing body_error, such as the size limit, isn't
    // overwritten by curl's generic text.
    if (code != CURLE_OK && !t.stopped_on_purpose && !t.response.body_error.has_value()) {
        std::string text = code == CURLE_ABORTED_BY_CALLBACK
                               ? std::string("Request cancelled")
                               : std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
        t.response.body_error = DriveError::network_error(std::move(text));
    }
    return std::move(t.response);
}

template <class Token>
auto async_transfer(std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(Result<HttpResponse, std::string>)>(
        [](auto handler, std::shared_ptr<Transfer> t) {
            // An asio cancellation of the awaiting task (a race against a timer or a cancel
            // signal) reaches the transfer through its flag.
            auto slot = asio::get_associated_cancellation_slot(handler);
            // The slot's handler holds its own share of the flag, so it stays valid whatever
            // happens to the transfer. A connected slot needs a non-null flag, which send
            // guarantees. Cancelling doesn't complete the wait at once: the handler runs after
            // perform has noticed the flag and returned.
            if (slot.is_connected()) {
                CancelFlag flag = t->request.cancel;
                slot.assign([flag](asio::cancellation_type) { flag->store(true); });
            }
            // The work guard travels with the completion and ends on the caller's own executor. The
            // transfer thread keeps only an untracked executor: once the completion is handed over,
            // the caller may finish and destroy its context, and a tracked executor or guard left
            // on this thread would then count work on freed memory.
            auto executor = asio::get_associated_executor(handler);
            auto work = asio::make_work_guard(executor);
            asio::post(transfer_pool(),
                       [t = std::move(t), handler = std::move(handler), work = std::move(work), executor]() mutable {
                           auto result = perform(*t);
                           asio::dispatch(executor, [handler = std::move(handler), work = std::move(work),
                                                     result = std::move(result)]() mutable {
                               // Removes the cancellation handler before the caller resumes, so a
                               // later signal on the same slot can't set the flag of a finished
                               // request.
                               asio::get_associated_cancellation_slot(handler).clear();
                               // Held in a local so that the caller's executor still counts work
                               // until the handler has returned.
                               auto held = std::move(work);
                               std::move(handler)(std::move(result));
                           });
                       });
        },
        token, std::move(transfer));
}

// Returns null for a code not in the table, and status_text puts a placeholder in its place.
const char* reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

}  // namespace

// Shared ownership lets the caller, the cancellation slot and the transfer thread each keep the
// flag alive. Nothing here sets it back to false, so a flag reused after a cancellation aborts the
// next request too.
CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Case doesn't matter, since the stored names are already lower case. Of repeated headers the
// first one wins. The view points into this response and is valid only while its headers are
// unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (n == wanted) return std::string_view(v);
    }
    return std::nullopt;
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpClientOptions options) {
    curl_init();
    // Building a handle once shows that the library and its TLS back end are usable at all.
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return fail(std::string("Failed to initialise the HTTP library"));
    curl_easy_cleanup(probe);
    return std::make_shared<HttpClient>(options);
}

// The request and a copy of the options move into the Transfer before it is posted, so the pool
// thread never touches the client. A caller that passes its own cancel flag keeps it; otherwise a
// fresh one is made for the slot to use.
asio::awaitable<Result<HttpResponse, std::string>> HttpClient::send(HttpRequest request) const {
    auto transfer = std::make_shared<Transfer>();
    if (!request.cancel) request.cancel = make_cancel_flag();
    transfer->request = std::move(request);
    transfer->options = options_;
    co_return co_await async_transfer(std::move(transfer), asio::use_awaitable);
}

HttpClientOptions google_client_options(std::chrono::milliseconds timeout, bool no_proxy) {
    HttpClientOptions o;
    o.timeout = timeout;
    o.no_proxy = no_proxy;
    o.allow_loopback_http = google_settings().loopback;
    return o;
}

// Applies the caller's limit, which may be tighter than the request's body_limit: 800 bytes
// accepted under 1000 are refused here under 500. The declared length is tested first, so an
// oversized answer is reported as such even if its body also broke off. The status isn't examined,
// and the body is moved out of the response.
Result<SecretBytes, DriveError> read_body_capped(HttpResponse&& response, std::size_t limit) {
    if (response.content_length.has_value() && *response.content_length > limit) {
        return fail(DriveError::other("Remote vault exceeds maximum allowed size (" +
                                      std::to_string(*response.content_length) + " > " + std::to_string(limit) +
                                      " bytes)"));
    }
    if (response.body_error.has_value()) return fail(std::move(*response.body_error));
    if (response.body.size() > limit) {
        return fail(DriveError::other("Remote vault stream exceeded maximum allowed size (" + std::to_string(limit) +
                                      " bytes)"));
    }
    return std::move(response.body);
}

// Gives "404 Not Found" for 404 and "299 <unknown status code>" for 299.
std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

// An empty result stands for both a missing tag and one with a byte outside tab and printable
// ASCII; such a tag is dropped whole, not repaired. Quotes and a weak "W/" prefix are kept as
// received.
std::string read_etag_header(const HttpResponse& response) {
    const auto value = response.header("etag");
    if (!value.has_value()) return {};
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
    }
    return std::string(*value);
}

namespace {

// Works on bytes, so a multi-byte UTF-8 character yields one escape per byte: a space (0x20) gives
// %20, and é (0xC3 0xA9) gives %C3%A9. The cast to unsigned keeps the table index from going
// negative. Being a template, it writes straight into a SecretString without a plain string in
// between.
template <class Out>
void encode_into(std::string_view text, Out& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    // Three output characters per input byte is the worst case, so the loop needn't reallocate.
    out.reserve(text.size() * 3);
    encode_into(text, out);
    return out;
}

// Appends to what out already holds, so the reservation covers the old contents plus the worst
// case for the new text.
void percent_encode_into(std::string_view text, SecretString& out) {
    out.reserve(out.size() + text.size() * 3);
    encode_into(text, out);
}

namespace testing {
// Applies process-wide to transfers that start afterwards; running ones keep their time-out. Zero
// or a negative value lifts the cap.
void set_request_timeout_cap(std::chrono::milliseconds cap) { g_timeout_cap_ms.store(cap.count()); }
}  // namespace testing

}  // namespace tarnwick::drive
