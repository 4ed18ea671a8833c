/*
 * Obtains a usable access token for the drive and wraps it in a client, preferring a stored token,
 * then a refresh, then a sign-in in the browser. The sign-in listens on a loopback port, publishes
 * an authorization address, waits for the browser's callback, trades the code for tokens over
 * HttpClient and stores them under the requested scopes. Pure helpers judge the callback request
 * and the token answer, so the coroutine only acts on their verdicts. A process-wide counter and
 * one notifier tie the flows together: whoever raises the counter ends the flow in progress, and
 * each flow rechecks it around its waits.
 */
#include "drive/oauth.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <limits>
#include <variant>

#include "base64.h"
#include "browser.h"
#include "byte_text.h"
#include "drive/client.h"
#include "drive/http.h"
#include "json.h"
#include "random.h"
#include "storage/seal.h"
#include "url.h"
#include "utf8.h"

namespace tarnwick::drive {

namespace {

using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each flow adds one and keeps the result as its ticket; it counts as cancelled once the counter
// differs. If the counter stands at 4, a new flow holds 5; a second flow or cancel_authorization
// makes it 6, and the first one ends.
std::atomic<std::uint64_t> OAUTH_CANCEL_COUNTER{0};

// The hook is empty until set_after_token_answer fills it, so the flow tests it before calling.
std::function<void()>& after_token_answer() {
    static std::function<void()> hook;
    return hook;
}

// Lifetime in seconds assumed when expires_in is a number that does not fit a signed 64-bit
// integer, such as a fraction.
constexpr std::int64_t kUnfitExpiresIn = 3600;

// Gives -1 for anything that is not a hex digit, so form_decode can test both digits before it
// combines them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one key or value; a "%" not followed by two hex
// digits stays as written.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // Both digits are known to be valid here: "%2F" gives 2 * 16 + 15 = 47, the byte "/".
            // The index then skips the two digits, and the loop steps past the third character.
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The first value of each of the keys the callback reads.
struct CallbackQuery {
    // An absent key stays empty while "state=" holds an empty string, so classify_callback can
    // tell the two apart.
    std::optional<std::string> code, state, error;
};
CallbackQuery read_query(std::string_view query) {
    CallbackQuery q;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without a further "&" the rest becomes empty, which ends the loop after this pair.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        // Keys are decoded before they are compared, so "%63ode=x" counts as code. A pair without
        // "=" is all key, with an empty value.
        const std::string key = form_decode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        std::optional<std::string>* slot = key == "code"    ? &q.code
                                           : key == "state" ? &q.state
                                           : key == "error" ? &q.error
                                                            : nullptr;
        // The first value wins: "code=a&code=b" yields "a". Other keys have no slot and are
        // dropped.
        if (slot != nullptr && !slot->has_value()) *slot = value;
    }
    return q;
}

// Content-Length counts bytes, not characters, and "Connection: close" matches send_and_close,
// which ends the connection after one answer.
std::string answer(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

bool is_loopback_peer(const tcp::socket& socket) {
    std::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return false;
    const auto a = peer.address();
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.is_v6() && a.to_v6().is_loopback();
}

// Reads one request: chunks of at most 1 KiB, kept within the cap, until the head's blank line,
// the peer's close, a read error or the cap.
asio::awaitable<std::string> read_callback_request(tcp::socket& socket) {
    std::string request;
    request.reserve(1024);
    std::array<char, 1024> chunk{};
    // The search covers everything gathered so far, so a blank line split between two chunks is
    // still found.
    while (request.size() < kCallbackRequestLimit && request.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        // The loop condition keeps the size below the cap, so the subtraction cannot wrap; the
        // chunk's surplus is dropped.
        const std::size_t keep = std::min(n, kCallbackRequestLimit - request.size());
        request.append(chunk.data(), keep);
        // Checked only after the append, so bytes that came before a close or an error still reach
        // the caller.
        if (ec) break;
    }
    co_return request;
}

// The view must stay valid until the write has finished, so the caller keeps the string alive
// across the co_await. Errors are ignored because the verdict on the callback stands whether or
// not the browser gets its page.
asio::awaitable<void> send_and_close(tcp::socket& socket, std::string_view bytes) {
    (void)co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                     asio::experimental::as_tuple(asio::use_awaitable));
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

// Only the value is encoded, so keys must be plain literals. A space becomes "%20", not "+".
std::string form_body_param(std::string_view key, std::string_view value) {
    std::string s(key);
    s.push_back('=');
    s += percent_encode(value);
    return s;
}

// Encodes straight into the wiped buffer, so no ordinary string holds the secret value on the way.
// Appending code with "4/0A" to a filled form adds "&code=4%2F0A".
void append_form(SecretString& body, std::string_view key, std::string_view value) {
    if (!body.empty()) body.append("&");
    body.append(key);
    body.append("=");
    percent_encode_into(value, body);
}

DriveError auth(std::string text) { return DriveError::auth_error(std::move(text)); }
DriveError cancelled_error() { return DriveError::auth_cancelled(std::string(kCancelledText)); }

}  // namespace

void testing::set_after_token_answer(std::function<void()> hook) { after_token_answer() = std::move(hook); }

void cancel_authorization() {
    // The counter must rise before the notification: a woken flow looks at the counter, and with
    // the order reversed it could find its ticket still current and go back to waiting.
    OAUTH_CANCEL_COUNTER.fetch_add(1);
    oauth_cancel_notify().notify_all();
}

std::uint64_t oauth_cancel_counter() { return OAUTH_CANCEL_COUNTER.load(); }

AsyncNotify& oauth_cancel_notify() {
    static AsyncNotify* notify = new AsyncNotify();  // never destroyed: tasks may wait at exit
    return *notify;
}

// Both texts are hashed first, so the loop runs over two digests of equal length whatever the
// inputs are. Differences are gathered with OR instead of leaving at the first one, so the time
// taken does not tell how many leading bytes of the state matched.
bool constant_time_str_eq(std::string_view a, std::string_view b) {
    const auto da = storage::sha256({byte_text::as_bytes(a)});
    const auto db = storage::sha256({byte_text::as_bytes(b)});
    unsigned char diff = 0;
    for (std::size_t i = 0; i < da.size(); ++i) diff |= static_cast<unsigned char>(da[i] ^ db[i]);
    return diff == 0 && a.size() == b.size();
}

// Turns standard base64 into the URL alphabet without padding: the bytes FB FF encode as "+/8="
// and come out as "-_8".
std::string base64url(std::span<const unsigned char> bytes) {
    std::string s = base64::encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return s;
}

// The 32 random bytes become a verifier of 43 characters, since base64 gives 44 with one "=" that
// is stripped.
Pkce make_pkce() {
    std::array<unsigned char, 32> raw{};
    random::fill(raw);
    const std::string text = base64url(raw);
    secure_wipe(raw.data(), raw.size());
    Pkce p{SecretString(text.data(), text.size()), {}};
    // The hash is taken over the verifier's text, not the raw bytes, because the text is what the
    // exchange sends and the server hashes to compare.
    p.challenge = base64url(storage::sha256({p.verifier.bytes()}));
    return p;
}

// The order of the checks matters. The state is compared before error or code is believed, so a
// local request that does not know the state can neither deny the sign-in nor slip in a code of
// its own.
CallbackVerdict classify_callback(std::string_view request, std::string_view expected_state) {
    using K = CallbackVerdict::Kind;
    if (!utf8::is_valid(request)) return {K::Invalid, {}, {}};
    // Only the request line is judged; headers are ignored. Without a line feed the whole text is
    // taken as that line.
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cuts the next blank-separated word off the front of line, and gives an empty view once
    // nothing is left. For "GET /?state=s&code=c HTTP/1.1" the two calls below yield "GET" and
    // "/?state=s&code=c"; the version is not looked at.
    auto next_word = [&line]() {
        const std::size_t start = line.find_first_not_of(" \t\v\f\r");
        if (start == std::string_view::npos) {
            line = {};
            return std::string_view{};
        }
        line.remove_prefix(start);
        const std::size_t end = line.find_first_of(" \t\v\f\r");
        const std::string_view w = line.substr(0, end);
        line.remove_prefix(w.size());
        return w;
    };
    const std::string_view method = next_word();
    const std::string_view target = next_word();
    if (method != "GET" || target.empty() || target.front() != '/') return {K::Invalid, {}, {}};
    // The target is only a path with a query, so a host is put in front to make it a full URL the
    // parser accepts.
    const auto parsed = url::parse("http://127.0.0.1" + std::string(target));
    if (!parsed.has_value()) return {K::Unparsable, {}, {}};
    const CallbackQuery q = read_query(parsed->query.value_or(""));
    // A request without a query ends here as well: a browser asking for "/favicon.ico" gets a 400,
    // and the flow goes on waiting for the real callback.
    if (!q.state.has_value() || !constant_time_str_eq(*q.state, expected_state)) return {K::BadState, {}, {}};
    if (q.error.has_value()) return {K::Denied, *q.error, {}};
    // An empty code could not be exchanged, so it is treated like a missing one.
    if (!q.code.has_value() || q.code->empty()) return {K::MissingCode, {}, {}};
    return {K::Code, {}, SecretString(q.code->data(), q.code->size())};
}

// The 200 answers go with the verdicts that end the flow, the 400 answers with those after which
// it keeps listening. Unparsable has no answer, and its connection is closed silently.
std::optional<std::string> callback_answer(CallbackVerdict::Kind kind) {
    using K = CallbackVerdict::Kind;
    switch (kind) {
        case K::Invalid:
            return answer("400 Bad Request", kInvalidRequestBody);
        case K::Unparsable:
            return std::nullopt;
        case K::BadState:
            return answer("400 Bad Request", kBadStateBody);
        case K::Denied:
            return answer("200 OK", kDeniedBody);
        case K::Code:
            return answer("200 OK", kCompleteBody);
        case K::MissingCode:
            return answer("400 Bad Request", kMissingCodeBody);
    }
    return std::nullopt;
}

Result<TokenAnswer, TokenAnswerError> read_token_answer(long status, std::span<const unsigned char> body) {
    using K = TokenAnswerError::Kind;
    // Parsed before the status is looked at, because a rejection may also carry JSON with an error
    // code. A parse failure matters only for a 2xx status.
    auto parsed = json::parse(body);
    if (status < 200 || status > 299) {
        TokenAnswerError e{K::Rejected, status, {}, {}};
        // Google's error code is a short ASCII word; anything else in the body may hold a token.
        if (parsed.has_value() && parsed->is_object()) {
            const auto it = parsed->find("error");
            if (it != parsed->end() && it->is_string()) {
                const auto& code = it->get_ref<const json::String&>();
                // The code ends up in an error text, so it must be at most 64 characters from this
                // small set. "invalid_grant" passes; a value with a space is left out and only the
                // status is reported.
                const bool plain = code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
                                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
                                   });
                if (plain) e.code.assign(code.data(), code.size());
            }
        }
        return fail(std::move(e));
    }
    if (!parsed.has_value()) return fail(TokenAnswerError{K::NotJson, status, {}, parsed.error().message});
    if (!parsed->is_object()) return fail(TokenAnswerError{K::NotObject, status, {}, {}});
    const json::Value& v = *parsed;
    TokenAnswer a;
    // An empty access token authorizes nothing; storing it would only defer the failure.
    const auto access = v.find("access_token");
    if (access == v.end() || !access->is_string() || access->get_ref<const json::String&>().empty())
        return fail(TokenAnswerError{K::NoAccessToken, status, {}, {}});
    const auto& at = access->get_ref<const json::String&>();
    a.access_token = SecretString(at.data(), at.size());
    // A refresh token is optional, and one that is not a string is treated as absent instead of
    // failing the answer.
    if (const auto r = v.find("refresh_token"); r != v.end() && r->is_string()) {
        const auto& rt = r->get_ref<const json::String&>();
        a.refresh_token = SecretString(rt.data(), rt.size());
    }
    // Null counts as absent. A whole number such as 3599 is kept, 3599.5 or a value above the
    // signed 64-bit range becomes kUnfitExpiresIn, and the text "3599" is refused as BadExpiresIn.
    if (const auto e = v.find("expires_in"); e != v.end() && !e->is_null()) {
        if (e->is_number_integer() && !e->is_number_unsigned())
            a.expires_in = e->get<std::int64_t>();
        else if (e->is_number_unsigned() && e->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
            a.expires_in = static_cast<std::int64_t>(e->get<std::uint64_t>());
        else if (e->is_number())
            a.expires_in = kUnfitExpiresIn;
        else
            return fail(TokenAnswerError{K::BadExpiresIn, status, {}, {}});
    }
    // An absent scope leaves scopes unset, which skips the permission check later. An empty string
    // sets an empty list, which fails that check for any requested scope.
    if (const auto s = v.find("scope"); s != v.end() && s->is_string()) {
        const auto& text = s->get_ref<const json::String&>();
        std::vector<std::string> scopes;
        std::string_view rest(text.data(), text.size());
        while (!rest.empty()) {
            const std::size_t sp = rest.find(' ');
            // A space at the front marks an empty piece, so doubled or leading spaces add no empty
            // scope.
            if (sp != 0) scopes.emplace_back(rest.substr(0, sp));
            rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        }
        a.scopes = std::move(scopes);
    }
    return a;
}

// Builds the tail of the exchange's error text without quoting the body: a 400 with the code
// "invalid_grant" reads "400 Bad Request (invalid_grant)".
std::string TokenAnswerError::exchange_reason() const {
    switch (kind) {
        case Kind::Rejected:
            return code.empty() ? status_text(status) : status_text(status) + " (" + code + ")";
        case Kind::NotJson:
            return "invalid token answer: " + detail;
        case Kind::NotObject:
            return "invalid token answer: not an object";
        case Kind::NoAccessToken:
            return "token answer without access_token";
        case Kind::BadExpiresIn:
            return "token answer with a non-numeric expires_in";
    }
    return "invalid token answer";
}

// Every success path has stored the token before returning it. The scopes serve both as the
// request and as the key in the store, so they must be the same list that authorize looks up.
asio::awaitable<Result<SecretString, DriveError>> run_interactive_authorization(InteractiveOptions options,
                                                                                GoogleSettings reg,
                                                                                std::vector<std::string> scopes,
                                                                                core::SharedAuthUrlSlot slot,
                                                                                TokenCacheStore store) {
    using R = Result<SecretString, DriveError>;
    // Starting a flow ends every other: at most one listener waits for the browser.
    const std::uint64_t ticket = OAUTH_CANCEL_COUNTER.fetch_add(1) + 1;
    AsyncNotify& notify = oauth_cancel_notify();
    // Wakes older flows so that they notice their outdated ticket. This flow reads the epoch only
    // later, so its own notification does not wake it.
    notify.notify_all();
    auto cancelled = [&] { return OAUTH_CANCEL_COUNTER.load() != ticket; };
    if (!reg.registered()) co_return R(fail(auth(std::string(kNotConfiguredText))));

    const auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    std::error_code ec;
    // Port 0 lets the system pick a free port. The real number is read back from the bound socket,
    // and the exchange must repeat the very redirect_uri that the authorization address carried.
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return R(fail(auth("Failed to bind loopback OAuth listener: " + ec.message())));
    const auto bound = acceptor.local_endpoint(ec);
    if (ec) co_return R(fail(auth("Failed to inspect loopback OAuth port: " + ec.message())));
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port());

    if (!url::parse(reg.auth_uri).has_value()) co_return R(fail(auth("Invalid auth_uri: " + reg.auth_uri)));
    if (!url::parse(reg.token_uri).has_value()) co_return R(fail(auth("Invalid token_uri: " + reg.token_uri)));
    if (!url::parse(redirect_uri).has_value()) co_return R(fail(auth("Invalid redirect_uri: " + redirect_uri)));

    const Pkce pkce = make_pkce();
    std::array<unsigned char, 16> state_raw{};
    random::fill(state_raw);
    // Sixteen random bytes give 22 characters; classify_callback requires them back unchanged.
    const std::string state = base64url(state_raw);

    std::string scope_text;
    for (const auto& s : scopes) scope_text += (scope_text.empty() ? "" : " ") + s;
    std::string auth_url = reg.auth_uri;
    // The configured address may already have a query, in which case the parameters are added to
    // it with "&".
    auth_url += reg.auth_uri.find('?') == std::string::npos ? "?" : "&";
    auth_url += form_body_param("response_type", "code") + "&" + form_body_param("client_id", reg.client_id) + "&" +
                form_body_param("state", state) + "&" + form_body_param("code_challenge", pkce.challenge) + "&" +
                form_body_param("code_challenge_method", "S256") + "&" + form_body_param("redirect_uri", redirect_uri) +
                "&" + form_body_param("scope", scope_text) + "&" + form_body_param("access_type", "offline") + "&" +
                form_body_param("prompt", "consent");
    // Published even when no browser is to be opened, so the address can still be reached through
    // the slot.
    if (slot) slot->publish(auth_url);
    if (options.open_browser) browser::open_url(auth_url);

    // Fixed once for the whole wait. Each round builds a new timer on the same instant, so stray
    // requests cannot prolong the sign-in.
    const Clock::time_point deadline = Clock::now() + options.timeout;
    SecretString code;
    for (;;) {
        // The epoch is taken before the ticket check. A cancel that comes after the check
        // therefore also notifies after this reading, and the wait below can tell that it missed
        // something.
        const std::uint64_t seen = notify.epoch();
        if (cancelled()) co_return R(fail(cancelled_error()));
        asio::steady_timer timer(ex, deadline);
        // A socket has no default constructor, so the variant starts on its second alternative
        // until the race assigns it.
        std::variant<tcp::socket, std::monostate, std::monostate> woke{std::in_place_index<1>};
        try {
            woke = co_await (acceptor.async_accept(asio::use_awaitable) || notify.wait(seen) ||
                             timer.async_wait(asio::use_awaitable));
        } catch (const std::system_error& e) {
            co_return R(fail(auth("Loopback accept failed: " + e.code().message())));
        }
        if (woke.index() == 2) co_return R(fail(auth(std::string(kTimedOutText))));
        // A notification alone proves nothing; the next round compares the ticket and either ends
        // the flow or waits again.
        if (woke.index() == 1) continue;
        tcp::socket socket = std::move(std::get<0>(woke));
        if (!is_loopback_peer(socket)) continue;

        // Connections are served one at a time, so a peer that connects and stays silent may hold
        // up the loop only this long. A cancel during the read is noticed in the next round or by
        // the check before the exchange.
        asio::steady_timer read_deadline(ex, kCallbackReadTimeout);
        std::string request;
        try {
            auto read = co_await (read_callback_request(socket) || read_deadline.async_wait(asio::use_awaitable));
            // When the timer wins, the request stays empty and is handled like a failed read.
            if (read.index() == 0) request = std::move(std::get<0>(read));
        } catch (const std::system_error&) {
        }
        if (request.empty()) continue;  // the socket closes without an answer

        CallbackVerdict verdict = classify_callback(request, state);
        // The raw request contains the authorization code, so it is wiped as soon as the verdict
        // has been drawn from it.
        secure_wipe(request.data(), request.size());
        if (const auto reply = callback_answer(verdict.kind); reply.has_value())
            co_await send_and_close(socket, *reply);
        // Only Denied and Code end the wait. After any other verdict the loop accepts the next
        // connection, so a wrong request does not spoil the sign-in.
        if (verdict.kind == CallbackVerdict::Kind::Denied)
            co_return R(fail(auth("OAuth authorization denied: " + verdict.error)));
        if (verdict.kind == CallbackVerdict::Kind::Code) {
            code = std::move(verdict.code);
            break;
        }
    }
    // One code is enough, so the port is released before the exchange starts.
    acceptor.close(ec);

    auto built = HttpClient::build(google_client_options(kTokenExchangeTimeout, options.no_proxy));
    if (!built.has_value()) co_return R(fail(DriveError::network_error(built.error())));
    const std::shared_ptr<HttpClient> http = std::move(built).value();
    // Same order as in the accept loop, epoch first and ticket second, so a cancel just before the
    // request is sent is not lost.
    const std::uint64_t seen = notify.epoch();
    if (cancelled()) co_return R(fail(cancelled_error()));

    HttpRequest req;
    req.method = "POST";
    req.url = reg.token_uri;
    req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    req.timeout = kTokenExchangeTimeout;
    req.body_limit = kJsonBodyLimit;
    req.cancel = make_cancel_flag();
    {
        // The client secret and the verifier travel only in the form, never in a header.
        SecretString form(512);
        append_form(form, "grant_type", "authorization_code");
        append_form(form, "code", code.view());
        append_form(form, "redirect_uri", redirect_uri);
        append_form(form, "client_id", reg.client_id);
        append_form(form, "client_secret", reg.client_secret);
        append_form(form, "code_verifier", pkce.verifier.view());
        req.body.append(form.view());
    }
    // The request is moved into send, so a copy of the shared flag stays here to reach the running
    // transfer.
    const CancelFlag cancel_flag = req.cancel;
    Result<HttpResponse, std::string> sent = fail(std::string(kCancelledText));
    for (std::uint64_t watched = seen;;) {
        auto raced = co_await (http->send(std::move(req)) || notify.wait(watched));
        if (raced.index() == 0) {
            sent = std::move(std::get<0>(raced));
            break;
        }
        // Only a changed counter drops the request; the send was cancelled by the race either way,
        // so a stray wake-up must end the flow too rather than leave it without an answer.
        cancel_flag->store(true);
        co_return R(fail(cancelled_error()));
    }
    if (!sent.has_value()) co_return R(fail(auth("OAuth token exchange failed: " + sent.error())));
    HttpResponse response = std::move(sent).value();
    if (response.body_error.has_value())
        co_return R(fail(auth("OAuth token exchange failed: " + status_text(response.status) + " (unreadable body)")));
    auto answer_read = read_token_answer(response.status, response.body.span());
    if (!answer_read.has_value())
        co_return R(fail(auth("OAuth token exchange failed: " + answer_read.error().exchange_reason())));
    TokenAnswer got = std::move(answer_read).value();
    if (after_token_answer()) after_token_answer()();

    // By now the server has issued tokens, and merely dropping them would leave the grant
    // standing. The refresh token is revoked when there is one, otherwise the access token.
    if (cancelled()) {
        co_await revoke_token(got.refresh_token ? got.refresh_token->view() : got.access_token.view());
        co_return R(fail(cancelled_error()));
    }
    // The user may grant only part of what was asked. With "a" and "b" requested and "a" granted,
    // the flow fails naming "b", and nothing is stored.
    if (got.scopes.has_value()) {
        for (const auto& s : scopes) {
            if (std::find(got.scopes->begin(), got.scopes->end(), s) == got.scopes->end())
                co_return R(fail(auth("Required Google Drive permission (" + s + ") was not granted")));
        }
    }
    // The record is built from scratch, so when the answer has no refresh token the stored one
    // must be carried over, or the next expiry would force a new sign-in.
    std::optional<TokenInfo> current = co_await store.get(scopes);
    TokenInfo record;
    record.access_token = got.access_token.clone();
    if (got.refresh_token.has_value())
        record.refresh_token = got.refresh_token->clone();
    else if (current.has_value() && current->refresh_token.has_value())
        record.refresh_token = current->refresh_token->clone();
    // Without a lifetime expires_at stays unset, and authorize then treats the token as not
    // expired.
    if (got.expires_in.has_value()) record.expires_at = expiry_after(drive::now(), *got.expires_in);
    auto stored = co_await store.set(scopes, std::move(record));
    if (!stored.has_value()) co_return R(fail(auth("Failed to persist OAuth token: " + stored.error().text)));
    co_return R(std::move(got.access_token));
}

// Tries the cheapest source first and moves on only while no access token has been found.
asio::awaitable<Result<DriveClient, DriveError>> authorize(TokenCacheStore store, GoogleSettings reg,
                                                           core::SharedAuthUrlSlot slot) {
    using R = Result<DriveClient, DriveError>;
    if (!reg.registered()) co_return R(fail(auth(std::string(kNotConfiguredText))));
    const ScopeList scopes = drive_scopes(reg);
    const std::optional<TokenInfo> entry = co_await store.get(scopes);

    std::optional<SecretString> access;
    if (entry.has_value() && entry->access_token.has_value() && !entry->access_token->empty()) {
        // A token counts as expired 60 seconds early, so that it does not run out during use. With
        // an expiry at 1000 it is still used at 939 and refused at 940.
        const bool expired =
            entry->expires_at.has_value() &&
            expiry_unix_seconds(*entry->expires_at) - 60 <=
                std::chrono::duration_cast<std::chrono::seconds>(drive::now().time_since_epoch()).count();
        if (!expired) access = entry->access_token->clone();
    }
    if (!access.has_value() && entry.has_value() && entry->refresh_token.has_value() &&
        !entry->refresh_token->empty()) {
        auto refreshed = co_await refresh_access_token(scopes, *entry->refresh_token, reg, store, false);
        // A refresh error ends the call, while a success without a token falls through to the
        // sign-in below.
        if (!refreshed.has_value()) co_return R(fail(std::move(refreshed.error())));
        if (refreshed->has_value()) access = std::move(**refreshed);
    }
    if (!access.has_value()) {
        auto signed_in = co_await run_interactive_authorization(InteractiveOptions{}, reg, scopes, slot, store);
        if (!signed_in.has_value()) co_return R(fail(std::move(signed_in.error())));
        access = std::move(signed_in).value();
    }
    co_return DriveClient::create(std::move(*access), std::move(store), std::move(reg), false);
}

}  // namespace tarnwick::drive
