/*
 * Runs an HTTP/1.1 server on a loopback port that plays Google's OAuth and Drive endpoints, and a
 * small curl-based browser that walks through the consent redirect. A request goes from the accept
 * loop to a session, through the parser into routing, the log and a handler, and leaves as an
 * answer that a queued knob may have altered. One io thread runs every session while test threads
 * read and change the same files, grants, codes and log, so a mutex guards that state and is not
 * held across a co_await. Stopping drops the connections but keeps the state for inspection or
 * another start.
 */
#include "support/fake_google.h"

// g++ 12 warns that asio's frame operator delete receives memory from aligned_alloc; asio's frame
// operator new is that allocation, so the pair matches (the runtime check is ASan's, which passes).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <gcrypt.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base64.h"
#include "json.h"
#include "storage/seal.h"

namespace tarnwick::testing {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bodies above this are refused with 413: the largest legitimate upload is a 64 MiB vault.
constexpr std::size_t kMaxBody = 256u * 1024u * 1024u;
// Tested only while the blank line that ends the headers has not arrived: once more than 65536
// bytes wait without it, the parser gives up with 431 instead of buffering on.
constexpr std::size_t kMaxHead = 64u * 1024u;

// The list handler compares the decoded q parameter with this text as a whole, so a client that
// sends the same search with other spacing or another order of terms gets a 400. It has to change
// together with the query the client builds.
constexpr std::string_view kListingQuery = "'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false";
constexpr std::string_view kListingFields = "nextPageToken,files(id,name,modifiedTime)";
// Metadata, upload and create requests must all ask for exactly this field list. metadata_json
// writes these four members and no others, so a new field has to be added in both places.
constexpr std::string_view kFileFields = "id,headRevisionId,version,md5Checksum";
constexpr std::string_view kBoundaryPrefix = "tarnwick_mp_";

// Maps only the ASCII letters, independent of the locale, and leaves bytes above 127 alone. The
// parser stores header names through it, and header values that are compared without regard to
// case pass through it first.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Accepts both letter cases and gives -1 for anything else, which form_unescape uses to tell a
// real escape from a stray percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one form or query component: "a%2Fb+c" becomes "a/b c". A percent sign without two hex
// digits after it is kept as plain text, so "100%" comes through unchanged and malformed input
// never fails.
std::string form_unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // Two digits make one byte, as in %2F: 2 * 16 + 15 = 47, the slash. Skipping two more
            // characters, on top of the loop's own step, keeps the digits from being copied as
            // text.
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits on '&' into pairs in the order they came, with repeated keys kept, so the log shows what
// was really sent. "a=1&&b" gives (a, 1) and (b, empty): the empty part between the two ampersands
// is dropped, and a key without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!s.empty()) {
        const auto amp = s.find('&');
        const std::string_view part = s.substr(0, amp);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_unescape(part), "");
            } else {
                // The split is at the first '=' and happens before unescaping, so "x=1=2" has the
                // value "1=2" and an escaped %3D or %26 inside a value cannot be taken for a
                // separator.
                out.emplace_back(form_unescape(part.substr(0, eq)), form_unescape(part.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
    return out;
}

// Leaves letters, digits and the four unreserved marks as they are and writes every other byte as
// upper-case hex, a space as %20 and not as '+'. handle_auth uses it for the values it puts into
// the redirect's query.
std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        // A plain char may be signed; without this cast a byte above 127 would shift to a negative
        // index into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The first match wins when a key is repeated. An absent key gives nullopt while a present but
// empty one gives an empty string, and the handlers rely on that difference: comparing an absent
// value with an expected text is simply unequal.
std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Lets the JSON library do the quoting and escaping and returns the text with its surrounding
// quotes, ready to be joined into the answers that are built as strings: a"b becomes "a\"b".
std::string json_quote(std::string_view s) {
    json::Value v = json::String(s.begin(), s.end());
    const auto text = v.dump();
    return std::string(text.begin(), text.end());
}

std::string text_of(const json::Value& v) {
    const auto text = v.dump();
    return std::string(text.begin(), text.end());
}

json::Value jstr(std::string_view s) { return json::String(s.begin(), s.end()); }

std::string to_std(const json::String& s) { return std::string(s.begin(), s.end()); }

std::vector<unsigned char> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string sha256_hex(std::string_view s) {
    return storage::sha256_hex({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// base64url without padding of SHA-256(text): the S256 code challenge.
std::string s256_challenge(std::string_view verifier) {
    // The hash comes as 64 hex digits and is turned back into its 32 raw bytes first, because the
    // challenge is the encoding of the digest itself and not of its hex text.
    const std::string hex = sha256_hex(verifier);
    std::vector<unsigned char> digest;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        digest.push_back(static_cast<unsigned char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
    }
    // 32 bytes encode to 44 base64 characters, the last one a '=' pad. Without the pad 43 are
    // left, which is why handle_auth demands a challenge of exactly 43 characters.
    std::string b64 = base64::encode(digest);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return b64;
}

// Both bounds are inclusive. It serves the challenge, whose length is fixed (43, 43), and the
// verifier, whose length may vary (43, 128); the permitted characters are the same for both.
bool is_pkce_text(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

// Gives the 16-byte digest as 32 lower-case hex digits, the form in which a file's md5Checksum is
// reported. It needs libgcrypt to be initialised, which the FakeGoogle constructor sees to.
std::string md5_hex(const std::vector<unsigned char>& content) {
    unsigned char digest[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, digest, content.data(), content.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// A knob may set a status that is not listed here; such an answer still gets a well-formed status
// line with "Unknown" as its phrase.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// Builds Google's nested API error by hand. The message appears twice, once for the error and once
// in its errors list, and the reason is the machine-readable word a client can branch on.
std::string google_error(int status, std::string_view message, std::string_view reason, std::string_view extra = {}) {
    std::string out = "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":" + json_quote(message) +
                      ",\"errors\":[{\"message\":" + json_quote(message) +
                      ",\"domain\":\"global\",\"reason\":" + json_quote(reason) + "}]";
    // The extra text lands inside the inner error object, after the errors array, so a caller has
    // to begin it with a comma, as in ,"status":"UNAUTHENTICATED". The two braces after it close
    // the inner and the outer object.
    out += extra;
    out += "}}";
    return out;
}

struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case, since that is how parse_head stores it. Of repeated
    // headers the first is returned.
    std::optional<std::string> header(std::string_view name) const { return first_value(headers, name); }
};

// What a handler returns and what the knobs then alter. There is no Content-Length in it: the
// session derives the length from the body at the end, so that changes to the body stay consistent
// unless a knob asks for a false length.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json; charset=UTF-8";
    std::optional<std::string> etag;
};

Answer json_answer(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

Answer text_answer(int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = "text/plain; charset=utf-8";
    return a;
}

// What the authorization step has to remember for the exchange. The token request must repeat the
// same redirect_uri and bring a verifier that hashes to the challenge; the scope becomes that of
// the grant.
struct PendingCode {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string scope;
};

// One consent: a refresh token and the access tokens issued under it. Grants are only appended and
// get marked as revoked, never erased, so that the index an access token holds stays valid.
struct Grant {
    std::string refresh_token;
    std::string scope;
    bool revoked = false;
};

// The scope is a copy taken at issue, so a later change to the grant's scope affects only the
// tokens issued afterwards. Revocation, in contrast, is looked up through the grant index and hits
// every token of the grant at once.
struct AccessToken {
    std::size_t grant = 0;
    std::string scope;
    // Without a value the token does not expire on the server, whatever the token answer told the
    // client.
    std::optional<Clock::time_point> expires;
};

// The knobs waiting for one route, used in the order they were set. A positive count is the number
// of requests a knob serves, zero none, and a negative one makes it stay at the front until the
// knobs are cleared.
struct KnobQueue {
    std::deque<FakeKnob> knobs;

    std::optional<FakeKnob> take() {
        while (!knobs.empty() && knobs.front().count == 0) knobs.pop_front();
        if (knobs.empty()) return std::nullopt;
        // The copy is taken before the count goes down, so the caller sees the knob as it was.
        // With count 2 the first call leaves 1, the second brings it to 0 and removes it, and the
        // third call gets the knob behind it.
        FakeKnob k = knobs.front();
        if (knobs.front().count > 0 && --knobs.front().count == 0) knobs.pop_front();
        return k;
    }
};

}  // namespace

// These names are the spelling in the request log and in control requests, so tests outside this
// program depend on them too. A request that matches no route is logged as "unknown", which is not
// the name of a route.
std::string_view route_name(FakeRoute route) {
    switch (route) {
        case FakeRoute::Auth:
            return "auth";
        case FakeRoute::Token:
            return "token";
        case FakeRoute::Revoke:
            return "revoke";
        case FakeRoute::List:
            return "list";
        case FakeRoute::Metadata:
            return "metadata";
        case FakeRoute::Download:
            return "download";
        case FakeRoute::Upload:
            return "upload";
        case FakeRoute::Create:
            return "create";
        case FakeRoute::Delete:
            return "delete";
    }
    return "unknown";
}

// Searches a written-out list of the routes, so a new enumerator must be added here as well as in
// route_name; otherwise a control request could not set a knob for it.
std::optional<FakeRoute> route_from_name(std::string_view name) {
    for (const FakeRoute r :
         {FakeRoute::Auth, FakeRoute::Token, FakeRoute::Revoke, FakeRoute::List, FakeRoute::Metadata,
          FakeRoute::Download, FakeRoute::Upload, FakeRoute::Create, FakeRoute::Delete}) {
        if (route_name(r) == name) return r;
    }
    return std::nullopt;
}

std::optional<std::string> FakeRequestRecord::query_value(std::string_view key) const {
    return first_value(query, key);
}
std::optional<std::string> FakeRequestRecord::form_value(std::string_view key) const { return first_value(form, key); }
std::optional<std::string> FakeAuthorization::param(std::string_view key) const { return first_value(params, key); }

struct FakeGoogle::Impl {
    explicit Impl(const FakeGoogleOptions& o) : options(o), rng(std::random_device{}()) {}

    // Refers to the options held by the FakeGoogle that owns this object; they have to be
    // constructed first and must not move while this object lives.
    const FakeGoogleOptions& options;
    std::unique_ptr<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;
    std::atomic<bool> running{false};

    // Guards the members below it. The server thread takes it for routing and again for answering,
    // and test threads take it through FakeGoogle's methods. It is not recursive, so code that
    // runs under it has to call the methods of this struct and not the public ones.
    mutable std::mutex mutex;
    std::mt19937_64 rng;
    std::map<FakeRoute, KnobQueue> knobs;
    int deny_count = 0;
    std::map<std::string, PendingCode> codes;
    std::vector<Grant> grants;
    std::map<std::string, AccessToken> access_tokens;
    std::vector<FakeFile> files;
    // What each file held before each of its writes, oldest first.
    std::map<std::string, std::vector<std::vector<unsigned char>>> earlier_contents;
    std::string last_modified;
    // The time given to the latest write of any file, which stamp uses to keep the times of
    // different files apart as well.
    std::chrono::sys_time<std::chrono::milliseconds> last_write{};
    std::vector<FakeRequestRecord> log;
    std::vector<FakeAuthorization> authorizations;
    // Counts control requests too, although those are not logged, so the numbers in the log rise
    // but may have gaps. Clearing the log does not start it again.
    std::uint64_t next_seq = 1;
    std::uint64_t next_token = 1;

    // Draws from the shared generator, so the mutex must be held. The result holds only letters
    // and digits, which lets ids and tokens stand in URLs and headers without escaping.
    std::string random_text(std::size_t n) {
        static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(kChars[rng() % 62]);
        return out;
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

    // ---- state changes (mutex held) ----

    std::pair<std::string, std::string> issue(const std::string& scope, std::optional<std::int64_t> expires_in) {
        // The counter is shared by both kinds of token: the first call gives refresh token 1 and
        // access token 2, and a refresh after it gives access token 3. That makes every token text
        // unique even apart from its random part.
        Grant g;
        g.refresh_token = "1//fake-refresh-" + std::to_string(next_token++) + "-" + random_text(24);
        g.scope = scope;
        grants.push_back(g);
        const std::string access = issue_access(grants.size() - 1, expires_in);
        return {access, g.refresh_token};
    }

    // Adds an access token to an existing grant; issue uses it for a new grant and handle_token
    // for a refresh. A zero or negative lifetime gives a token that check_bearer refuses at once,
    // and nullopt one that does not expire.
    std::string issue_access(std::size_t grant, std::optional<std::int64_t> expires_in) {
        AccessToken t;
        t.grant = grant;
        t.scope = grants[grant].scope;
        if (expires_in.has_value()) {
            // Clamped both ways so that the clock arithmetic cannot overflow; ten years is forever here.
            constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;
            const std::int64_t secs = std::clamp<std::int64_t>(*expires_in, -kTenYears, kTenYears);
            t.expires = Clock::now() + std::chrono::seconds(secs);
        }
        std::string token = "ya29.fake-access-" + std::to_string(next_token++) + "-" + random_text(24);
        access_tokens.emplace(token, t);
        return token;
    }

    // Takes either kind of token. An access token leads to its grant, so revoking it also ends the
    // refresh token and every other access token of that consent. An unknown token changes
    // nothing.
    void revoke_token(std::string_view token) {
        for (auto& g : grants) {
            if (g.refresh_token == token) g.revoked = true;
        }
        const auto it = access_tokens.find(std::string(token));
        if (it != access_tokens.end()) grants[it->second.grant].revoked = true;
    }

    bool known_token(std::string_view token) const {
        if (access_tokens.count(std::string(token)) != 0) return true;
        return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) { return g.refresh_token == token; });
    }

    // An unknown token counts as not revoked, so a caller that must tell the two apart asks
    // known_token first, as handle_revoke does. Expiry plays no part here.
    bool token_revoked(std::string_view token) const {
        for (const auto& g : grants) {
            if (g.refresh_token == token) return g.revoked;
        }
        const auto it = access_tokens.find(std::string(token));
        return it != access_tokens.end() && grants[it->second.grant].revoked;
    }

    // Gives a file a new identity for its present content: time, version, head revision, checksum
    // and ETag. It must run after the content is in place, because the MD5 is taken from it. The
    // ETag changes even when the new bytes equal the old ones.
    void stamp(FakeFile& f) {
        auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
        // Strictly increasing times keep "most recently modified first" well defined.
        if (now <= last_write) now = last_write + std::chrono::milliseconds(1);
        last_write = now;
        // The civil calendar of <chrono>: the same UTC text on every system, without gmtime_r.
        const auto day = std::chrono::floor<std::chrono::days>(now);
        const std::chrono::year_month_day date(day);
        const std::chrono::hh_mm_ss time(now - day);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
        f.modified_time = buf;
        f.version += 1;
        f.revisions += 1;
        f.head_revision_id = "0B" + random_text(30);
        f.md5 = md5_hex(f.content);
        f.etag = "\"" + random_text(20) + "\"";
    }

    FakeFile& new_file(std::vector<unsigned char> content, std::string name, std::vector<std::string> parents,
                       std::string mime) {
        FakeFile f;
        f.id = "1" + random_text(32);
        f.name = std::move(name);
        f.parents = std::move(parents);
        f.mime_type = std::move(mime);
        f.content = std::move(content);
        stamp(f);
        files.push_back(std::move(f));
        // The reference points into the files vector and holds only until a file is added or
        // removed; callers read what they need before they let go of the mutex.
        return files.back();
    }

    // A trashed file counts as missing. The pointer goes into the files vector, so it must not be
    // kept past a change of that vector or past the release of the mutex.
    FakeFile* find_file(std::string_view id) {
        for (auto& f : files) {
            if (f.id == id && !f.trashed) return &f;
        }
        return nullptr;
    }

    void overwrite(FakeFile& f, std::vector<unsigned char> content) {
        // The new content moves in and the old one moves out to the end of the file's history in
        // one step. new_file does not come through here, so a file's first content enters the
        // history only when it is replaced.
        earlier_contents[f.id].push_back(std::exchange(f.content, std::move(content)));
        stamp(f);
    }

    // Restores older content as a new write, so version and ETag go on rising. With contents A, B
    // and then C the history is A, B: one revision back writes B and makes the history A, B, C. A
    // second call with 1 would therefore bring back C, not A.
    bool roll_back(std::string_view id, int revisions) {
        FakeFile* f = find_file(id);
        if (f == nullptr || revisions < 1) return false;
        const auto& earlier = earlier_contents[f->id];
        if (earlier.size() < static_cast<std::size_t>(revisions)) return false;
        // This has to be a copy: overwrite appends to the same history vector, which may move its
        // elements, and the restored revision stays in the history.
        std::vector<unsigned char> content = earlier[earlier.size() - static_cast<std::size_t>(revisions)];
        overwrite(*f, std::move(content));
        return true;
    }

    // Plays another client that writes between two steps of the one under test. The appended mark
    // names the version the write leads to, 4 when the file was at version 3, so that each such
    // write changes the content.
    void concurrent_write(FakeFile& f) {
        std::vector<unsigned char> content = f.content;
        const std::string mark = "concurrent write " + std::to_string(f.version + 1);
        content.insert(content.end(), mark.begin(), mark.end());
        overwrite(f, std::move(content));
    }

    // ---- answers ----

    std::string metadata_json(const FakeFile& f) const {
        json::Value v = json::Value::object();
        v["id"] = jstr(f.id);
        v["headRevisionId"] = jstr(f.head_revision_id);
        // Sent as a string and not as a number, as Drive does with its 64-bit integers.
        v["version"] = jstr(std::to_string(f.version));
        v["md5Checksum"] = jstr(f.md5);
        return text_of(v);
    }

    // The answer shared by metadata, upload and create. The ETag goes only into the header, and it
    // is the value that handle_upload later compares with If-Match.
    Answer file_answer(const FakeFile& f) const {
        Answer a = json_answer(200, metadata_json(f));
        a.etag = f.etag;
        return a;
    }

    static Answer not_found(std::string_view id) {
        const std::string msg = "File not found: " + std::string(id) + ".";
        return json_answer(404, google_error(404, msg, "notFound"));
    }

    static Answer bad_param(std::string_view name) {
        return json_answer(400, google_error(400, "Invalid Value", "invalid",
                                             ",\"status\":\"INVALID_ARGUMENT\",\"location\":" + json_quote(name)));
    }

    static Answer unauthorized() {
        Answer a = json_answer(
            401, google_error(401,
                              "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                              "cookie or other valid authentication credential.",
                              "authError", ",\"status\":\"UNAUTHENTICATED\""));
        a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
        return a;
    }

    static Answer insufficient_scope() {
        return json_answer(
            403, google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions",
                              ",\"status\":\"PERMISSION_DENIED\",\"details\":[{\"@type\":\"type.googleapis.com/"
                              "google.rpc.ErrorInfo\",\"reason\":\"ACCESS_TOKEN_SCOPE_INSUFFICIENT\",\"domain\":"
                              "\"googleapis.com\"}]"));
    }

    static Answer oauth_error(int status, std::string_view code, std::string_view description) {
        return json_answer(
            status, "{\"error\":" + json_quote(code) + ",\"error_description\":" + json_quote(description) + "}");
    }

    // Looks for the configured scope among the space-separated words and compares whole words, so
    // a longer scope that merely begins with the same text does not count.
    bool has_scope(const std::string& granted) const {
        std::string_view rest = granted;
        while (!rest.empty()) {
            const auto sp = rest.find(' ');
            if (rest.substr(0, sp) == options.scope) return true;
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        return false;
    }

    // nullopt when the bearer token is good for Drive.
    std::optional<Answer> check_bearer(const HttpRequest& req, const FakeKnob* knob) {
        // The checks run from the token's form to its rights: header, known token, revocation,
        // expiry and last the scope. A bad token therefore gets 401, and 403 is kept for a token
        // that is valid but was granted too little.
        if (knob != nullptr && knob->force_unauthorized) return unauthorized();
        const auto auth = req.header("authorization");
        if (!auth.has_value() || auth->rfind("Bearer ", 0) != 0) return unauthorized();
        const std::string token = auth->substr(7);
        // The revocation comes before the lookup, so the very request that carries this knob
        // already fails with 401, and a refresh with the same grant's token fails after it.
        if (knob != nullptr && knob->revoke_grant) revoke_token(token);
        const auto it = access_tokens.find(token);
        if (it == access_tokens.end() || grants[it->second.grant].revoked) return unauthorized();
        if (it->second.expires.has_value() && *it->second.expires <= Clock::now()) return unauthorized();
        if (!has_scope(it->second.scope)) return insufficient_scope();
        return std::nullopt;
    }

    Answer handle_auth(const HttpRequest& req) {
        FakeAuthorization record;
        record.params = form_decode(req.raw_query);
        // Recorded before any check, so that a test can inspect the parameters of a refused
        // request too.
        authorizations.push_back(record);
        const auto p = [&](std::string_view k) { return record.param(k).value_or(""); };
        const std::string redirect = p("redirect_uri");
        auto html_error = [](std::string_view what) {
            Answer a;
            a.status = 400;
            a.content_type = "text/html; charset=utf-8";
            a.body = "<html><body>Error 400: " + std::string(what) + "</body></html>";
            return a;
        };
        // These refusals are pages shown to the user and not redirects, so the client's listener
        // hears nothing of them. An absent parameter reads as empty here and fails like a wrong
        // one.
        if (p("client_id") != options.client_id) return html_error("invalid_client");
        if (redirect.rfind("http://127.0.0.1:", 0) != 0) return html_error("redirect_uri_mismatch");
        if (p("response_type") != "code") return html_error("unsupported_response_type");
        if (p("code_challenge_method") != "S256" || !is_pkce_text(p("code_challenge"), 43, 43)) {
            return html_error("invalid_request (code_challenge)");
        }
        const std::string scope = p("scope");
        if (!has_scope(scope)) return html_error("invalid_scope");

        std::string location = redirect + "?";
        if (record.param("state").has_value()) location += "state=" + percent_encode(p("state")) + "&";
        // Reached only once the request has passed all checks, so a malformed request does not use
        // up a denial. A denial still redirects, with the state and an error in place of a code.
        if (deny_count > 0) {
            --deny_count;
            location += "error=access_denied";
        } else {
            const std::string code = "4/0Fake" + random_text(40);
            // The code stays valid until a token request names it; it has no expiry of its own.
            codes[code] = PendingCode{p("client_id"), redirect, p("code_challenge"), scope};
            location += "code=" + percent_encode(code) + "&scope=" + percent_encode(scope);
        }
        Answer a = text_answer(302, "");
        a.headers.emplace_back("Location", location);
        return a;
    }

    // Writes the token JSON member by member, so that a knob can leave out any of them while the
    // server still keeps the issued tokens as good. A null refresh pointer means a refresh, whose
    // answer carries no new refresh token.
    Answer token_answer(const std::string& access, const std::string* refresh, const std::string& scope,
                        const FakeKnob* knob) {
        const auto omitted = [&](std::string_view field) {
            return knob != nullptr &&
                   std::find(knob->omit_fields.begin(), knob->omit_fields.end(), field) != knob->omit_fields.end();
        };
        std::vector<std::string> members;
        if (!omitted("access_token")) members.push_back("\"access_token\":" + json_quote(access));
        if (!omitted("expires_in")) {
            const std::string raw = knob != nullptr && knob->expires_in.has_value()
                                        ? *knob->expires_in
                                        : std::to_string(options.expires_in);
            // A knob's text goes in without quotes or checks, which makes it possible to send a
            // number beyond 64 bits, a fraction or something that is not a number at all.
            members.push_back("\"expires_in\":" + raw);
        }
        if (refresh != nullptr && !omitted("refresh_token")) {
            members.push_back("\"refresh_token\":" + json_quote(*refresh));
        }
        if (!omitted("scope")) members.push_back("\"scope\":" + json_quote(scope));
        if (!omitted("token_type")) members.push_back("\"token_type\":\"Bearer\"");
        std::string body = "{";
        for (std::size_t i = 0; i < members.size(); ++i) body += (i == 0 ? "" : ",") + members[i];
        body += "}";
        Answer a = json_answer(200, body);
        a.headers.emplace_back("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
        return a;
    }

    // The lifetime the server itself applies, as opposed to the text it sends. A knob text that is
    // not wholly a 64-bit integer gives nullopt, a token without expiry: "3600.5" is left at the
    // point and a 20-digit number is out of range.
    std::optional<std::int64_t> lifetime(const FakeKnob* knob) const {
        if (knob == nullptr || !knob->expires_in.has_value()) return options.expires_in;
        std::int64_t v = 0;
        const std::string& raw = *knob->expires_in;
        const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
        if (ec != std::errc{} || ptr != raw.data() + raw.size()) return std::nullopt;
        return v;
    }

    Answer handle_token(const HttpRequest& req, const std::vector<std::pair<std::string, std::string>>& form,
                        const FakeKnob* knob) {
        const auto content_type = lower(req.header("content-type").value_or(""));
        if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0) {
            return oauth_error(400, "invalid_request", "form body expected");
        }
        const auto f = [&](std::string_view k) { return first_value(form, k); };
        // An absent id or secret is nullopt and so unequal to the configured one. This comes
        // before the grant type is read, so a code is not used up by a request with the wrong
        // client.
        if (f("client_id") != options.client_id || f("client_secret") != options.client_secret) {
            return oauth_error(401, "invalid_client", "The OAuth client was not found.");
        }
        const std::string grant_type = f("grant_type").value_or("");
        if (grant_type == "authorization_code") {
            const auto it = codes.find(f("code").value_or(""));
            if (it == codes.end()) return oauth_error(400, "invalid_grant", "Malformed auth code.");
            // A copy, because the entry is erased on the next line while the checks below still
            // need its redirect, challenge and scope.
            const PendingCode code = it->second;
            codes.erase(it);  // single use, even when the rest of the request is wrong
            if (f("redirect_uri") != code.redirect_uri) {
                return oauth_error(400, "invalid_grant", "Bad Request (redirect_uri)");
            }
            const std::string verifier = f("code_verifier").value_or("");
            if (!is_pkce_text(verifier, 43, 128) || s256_challenge(verifier) != code.challenge) {
                return oauth_error(400, "invalid_grant", "Invalid code verifier.");
            }
            // The knob models a user who grants less than was asked for. The reduced scope is
            // stored with the token as well as sent, so later Drive calls fail with 403 as they
            // would after such a consent.
            const std::string scope =
                knob != nullptr && knob->granted_scope.has_value() ? *knob->granted_scope : code.scope;
            const auto [access, refresh] = issue(scope, lifetime(knob));
            return token_answer(access, &refresh, scope, knob);
        }
        if (grant_type == "refresh_token") {
            if (f("scope").has_value()) return oauth_error(400, "invalid_request", "scope is not expected on refresh");
            const std::string token = f("refresh_token").value_or("");
            const auto it =
                std::find_if(grants.begin(), grants.end(), [&](const Grant& g) { return g.refresh_token == token; });
            if (it == grants.end() || it->revoked) {
                return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
            }
            // Changes the grant for good: tokens from later refreshes have the new scope too,
            // while those issued earlier keep their copy of the old one.
            if (knob != nullptr && knob->granted_scope.has_value()) it->scope = *knob->granted_scope;
            const auto index = static_cast<std::size_t>(it - grants.begin());
            const std::string access = issue_access(index, lifetime(knob));
            return token_answer(access, nullptr, grants[index].scope, knob);
        }
        return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
    }

    Answer handle_revoke(const HttpRequest& req, const std::vector<std::pair<std::string, std::string>>& form) {
        const auto content_type = lower(req.header("content-type").value_or(""));
        if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0) {
            return oauth_error(400, "invalid_request", "form body expected");
        }
        const std::string token = first_value(form, "token").value_or("");
        // A second revocation of the same grant is an error, whichever of its tokens is sent. An
        // access token that has merely expired can still be used to revoke.
        if (!known_token(token) || token_revoked(token)) {
            return oauth_error(400, "invalid_token", "Token expired or revoked");
        }
        revoke_token(token);
        return json_answer(200, "{}");
    }

    Answer handle_list(const std::vector<std::pair<std::string, std::string>>& query, const FakeKnob* knob) {
        const auto q = [&](std::string_view k) { return first_value(query, k); };
        // Each parameter must have the exact text expected of the client, and the answer names the
        // first that differs. A sloppy query thus fails its test here instead of passing because
        // the fake is lenient.
        if (q("q") != std::string(kListingQuery)) return bad_param("q");
        if (q("spaces") != "appDataFolder") return bad_param("spaces");
        if (q("orderBy") != "modifiedTime desc") return bad_param("orderBy");
        if (q("fields") != std::string(kListingFields)) return bad_param("fields");
        int page_size = 100;
        if (const auto ps = q("pageSize"); ps.has_value()) {
            const auto [ptr, ec] = std::from_chars(ps->data(), ps->data() + ps->size(), page_size);
            if (ec != std::errc{} || ptr != ps->data() + ps->size() || page_size < 1 || page_size > 1000) {
                return bad_param("pageSize");
            }
        }
        // Applied after the request's own value has been checked, and replaces it. The lower bound
        // of 1 matters: a page of zero files would hand out a token for the same offset again, and
        // a client following the pages would never finish.
        if (knob != nullptr && knob->page_size.has_value()) page_size = std::max(1, *knob->page_size);
        std::size_t offset = 0;
        if (const auto pt = q("pageToken"); pt.has_value()) {
            if (pt->rfind("page-", 0) != 0) return bad_param("pageToken");
            // The page token is the offset of the next file, written after the five characters of
            // "page-". Text left over after the number is refused.
            const auto [ptr, ec] = std::from_chars(pt->data() + 5, pt->data() + pt->size(), offset);
            if (ec != std::errc{} || ptr != pt->data() + pt->size()) return bad_param("pageToken");
        }
        std::vector<const FakeFile*> matching;
        for (const auto& f : files) {
            if (!f.trashed && f.name == "Tarnwick_data.enc" &&
                std::find(f.parents.begin(), f.parents.end(), "appDataFolder") != f.parents.end()) {
                matching.push_back(&f);
            }
        }
        // RFC 3339 texts of one format sort as their times do.
        std::stable_sort(matching.begin(), matching.end(),
                         [](const FakeFile* a, const FakeFile* b) { return a->modified_time > b->modified_time; });
        json::Value page = json::Value::object();
        json::Value list = json::Value::array();
        // With 5 matching files and a page size of 2 the pages cover 0 to 1, 2 to 3 and 4, with
        // the tokens page-2 and page-4 between them. The last page reaches the end of the list and
        // has no token, which is how the client knows to stop.
        const std::size_t end = std::min(matching.size(), offset + static_cast<std::size_t>(page_size));
        for (std::size_t i = offset; i < end; ++i) {
            json::Value item = json::Value::object();
            item["id"] = jstr(matching[i]->id);
            item["name"] = jstr(matching[i]->name);
            item["modifiedTime"] = jstr(matching[i]->modified_time);
            list.push_back(std::move(item));
        }
        page["files"] = std::move(list);
        if (end < matching.size()) page["nextPageToken"] = jstr("page-" + std::to_string(end));
        return json_answer(200, text_of(page));
    }

    Answer handle_metadata(const std::string& id, const std::vector<std::pair<std::string, std::string>>& query) {
        if (first_value(query, "fields") != std::string(kFileFields)) return bad_param("fields");
        FakeFile* f = find_file(id);
        if (f == nullptr) return not_found(id);
        return file_answer(*f);
    }

    Answer handle_download(const std::string& id, const FakeKnob* knob) {
        FakeFile* f = find_file(id);
        if (f == nullptr) return not_found(id);
        Answer a;
        a.status = 200;
        a.content_type = "application/octet-stream";
        a.body.assign(f->content.begin(), f->content.end());
        a.etag = f->etag;
        // The other write happens after content and ETag were copied into the answer, so the
        // client receives a consistent but already outdated file. An upload that sends this ETag
        // in If-Match then meets a changed one and gets 412.
        if (knob != nullptr && knob->concurrent_write) concurrent_write(*f);
        return a;
    }

    Answer handle_upload(const HttpRequest& req, const std::string& id,
                         const std::vector<std::pair<std::string, std::string>>& query, const FakeKnob* knob) {
        if (first_value(query, "uploadType") != "media") return bad_param("uploadType");
        if (first_value(query, "fields") != std::string(kFileFields)) return bad_param("fields");
        FakeFile* f = find_file(id);
        if (f == nullptr) return not_found(id);
        // Here the other write comes before the precondition is tested, so an If-Match with the
        // ETag from the client's last read fails with 412. Without If-Match, or with the knob that
        // ignores it, the upload goes through and overwrites that write.
        if (knob != nullptr && knob->concurrent_write) concurrent_write(*f);
        const bool honour_if_match = knob == nullptr || !knob->ignore_if_match;
        if (const auto if_match = req.header("if-match"); if_match.has_value() && honour_if_match) {
            // A star matches any existing file. A request without If-Match is an unconditional
            // write and skips this test.
            if (*if_match != "*" && *if_match != f->etag) {
                return json_answer(412, google_error(412, "Precondition Failed", "conditionNotMet",
                                                     ",\"status\":\"FAILED_PRECONDITION\""));
            }
        }
        if (req.header("content-type") != "application/octet-stream") return bad_param("Content-Type");
        overwrite(*f, bytes_of(req.body));
        return file_answer(*f);
    }

    // Splits the creation body exactly as the client must frame it; the metadata text on success.
    static std::optional<std::string> split_multipart(const std::string& body, const std::string& boundary,
                                                      std::string& content) {
        // The three fixed pieces around the two parts are compared as whole strings, header
        // spelling, order and line ends included, so even an equivalent multipart body with other
        // headers is refused.
        const std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
        const std::string middle = "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
        const std::string tail = "\r\n--" + boundary + "--\r\n";
        // Besides refusing short bodies, this keeps the subtraction of the tail's length below
        // from wrapping around.
        if (body.size() < head.size() + middle.size() + tail.size()) return std::nullopt;
        if (body.compare(0, head.size(), head) != 0) return std::nullopt;
        if (body.compare(body.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
        // The first separator after the head divides the two parts, so the content may itself
        // contain the same bytes. The test after it refuses a separator that would reach into the
        // closing boundary.
        const auto mid = body.find(middle, head.size());
        if (mid == std::string::npos || mid + middle.size() > body.size() - tail.size()) return std::nullopt;
        content = body.substr(mid + middle.size(), body.size() - tail.size() - mid - middle.size());
        return body.substr(head.size(), mid - head.size());
    }

    Answer handle_create(const HttpRequest& req, const std::vector<std::pair<std::string, std::string>>& query,
                         FakeRequestRecord& record) {
        if (first_value(query, "uploadType") != "multipart") return bad_param("uploadType");
        if (first_value(query, "fields") != std::string(kFileFields)) return bad_param("fields");
        const std::string content_type = req.header("content-type").value_or("");
        const std::string prefix = "multipart/related; boundary=";
        if (content_type.rfind(prefix, 0) != 0) return bad_param("Content-Type");
        const std::string boundary = content_type.substr(prefix.size());
        // The boundary is the fixed prefix and 32 lower-case hex digits, nothing else; a quoted
        // boundary or a further Content-Type parameter fails the length test.
        const bool boundary_ok =
            boundary.size() == kBoundaryPrefix.size() + 32 && boundary.rfind(kBoundaryPrefix, 0) == 0 &&
            std::all_of(boundary.begin() + static_cast<std::ptrdiff_t>(kBoundaryPrefix.size()), boundary.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (!boundary_ok) return bad_param("boundary");
        std::string content;
        const auto metadata = split_multipart(req.body, boundary, content);
        if (!metadata.has_value()) {
            return json_answer(400, google_error(400, "Malformed multipart body.", "badContent"));
        }
        // Logged before it is parsed, so that a test can look at the metadata even when it is
        // refused. The record passed in is the log entry of this very request.
        record.multipart_metadata = *metadata;
        const auto parsed = json::parse(std::string_view(*metadata));
        if (!parsed.has_value() || !parsed->is_object()) {
            return json_answer(400, google_error(400, "Invalid multipart metadata.", "parseError"));
        }
        const json::Value& m = *parsed;
        std::string name;
        std::string mime;
        std::vector<std::string> parents;
        // Members that are absent or of another type are skipped rather than refused. Without
        // appDataFolder among its parents the file is created all the same, but handle_list will
        // not show it.
        if (m.contains("name") && m["name"].is_string()) name = to_std(m["name"].get_ref<const json::String&>());
        if (m.contains("mimeType") && m["mimeType"].is_string()) {
            mime = to_std(m["mimeType"].get_ref<const json::String&>());
        }
        if (m.contains("parents") && m["parents"].is_array()) {
            for (const auto& p : m["parents"]) {
                if (p.is_string()) parents.push_back(to_std(p.get_ref<const json::String&>()));
            }
        }
        if (name.empty()) name = "Untitled";
        FakeFile& f = new_file(bytes_of(content), name, parents, mime);
        return file_answer(f);
    }

    Answer handle_delete(const std::string& id) {
        FakeFile* f = find_file(id);
        if (f == nullptr) return not_found(id);
        // The pointer's distance from the start of the vector is its index, which gives the
        // iterator to erase. The file is gone at once and not trashed, so a later request for its
        // id gets 404.
        files.erase(files.begin() + (f - files.data()));
        return text_answer(204, "");
    }

    Answer handle_control(const HttpRequest& req);
    std::string state_json() const;
    std::string log_json() const;

    // ---- networking ----

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket);
};

namespace {

// Copies the members that are present into a knob and leaves the others at their defaults. A
// member of the wrong type throws, which handle_control turns into a 400.
void apply_knob_fields(FakeKnob& k, const json::Value& v) {
    const auto str = [&](const char* key) { return to_std(v[key].get_ref<const json::String&>()); };
    // Has to be asked before a member is read, since reading a const JSON object by a key it lacks
    // is undefined in nlohmann. A null counts as absent, apart from etag, where it has a meaning
    // of its own.
    const auto has = [&](const char* key) { return v.contains(key) && !v[key].is_null(); };
    if (has("count")) k.count = v["count"].get<int>();
    if (has("status")) k.status = v["status"].get<int>();
    if (has("body")) k.body = str("body");
    if (has("content_type")) k.content_type = str("content_type");
    if (has("delay_ms")) k.delay_ms = v["delay_ms"].get<int>();
    if (has("stall")) k.stall = v["stall"].get<bool>();
    if (has("close_early")) k.close_early = v["close_early"].get<bool>();
    if (has("close_mid_body")) k.close_mid_body = v["close_mid_body"].get<bool>();
    if (has("false_length")) k.false_length = v["false_length"].get<std::uint64_t>();
    if (has("omit_length")) k.omit_length = v["omit_length"].get<bool>();
    if (has("redirect")) k.redirect = str("redirect");
    if (v.contains("etag")) {
        // Three cases: no etag member leaves the file's ETag alone, null removes the header from
        // the answer, and a text replaces it.
        if (v["etag"].is_null()) {
            k.omit_etag = true;
        } else {
            k.etag = str("etag");
        }
    }
    if (has("force_unauthorized")) k.force_unauthorized = v["force_unauthorized"].get<bool>();
    if (has("expires_in")) {
        // A string is written as it is, so that values past 64 bits can be sent.
        k.expires_in = v["expires_in"].is_string() ? str("expires_in") : to_std(v["expires_in"].dump());
    }
    if (has("omit_fields")) {
        for (const auto& f : v["omit_fields"]) k.omit_fields.push_back(to_std(f.get_ref<const json::String&>()));
    }
    if (has("granted_scope")) k.granted_scope = str("granted_scope");
    if (has("concurrent_write")) k.concurrent_write = v["concurrent_write"].get<bool>();
    if (has("ignore_if_match")) k.ignore_if_match = v["ignore_if_match"].get<bool>();
    if (has("revoke_grant")) k.revoke_grant = v["revoke_grant"].get<bool>();
    if (has("page_size")) k.page_size = v["page_size"].get<int>();
    if (has("malformed")) k.malformed = v["malformed"].get<bool>();
    if (has("oversize")) k.oversize = v["oversize"].get<std::uint64_t>();
}

// No content_b64 and text that is not valid base64 both give an empty file, so a mistake in the
// encoding shows up as size 0 and not as an error.
std::vector<unsigned char> decode_content(const json::Value& v) {
    if (!v.contains("content_b64")) return {};
    const auto text = to_std(v["content_b64"].get_ref<const json::String&>());
    auto bytes = base64::decode(text);
    return bytes.has_value() ? *bytes : std::vector<unsigned char>{};
}

}  // namespace

// Carries out the changes a test in another process asks for, the counterpart of FakeGoogle's
// public methods. The session calls it with the mutex held, so it works on the state directly. The
// op is looked at first and must be a string.
Answer FakeGoogle::Impl::handle_control(const HttpRequest& req) {
    const auto parsed = json::parse(std::string_view(req.body));
    if (!parsed.has_value() || !parsed->is_object() || !parsed->contains("op") || !(*parsed)["op"].is_string()) {
        return json_answer(400, "{\"error\":\"bad control request\"}");
    }
    const json::Value& v = *parsed;
    const std::string op = to_std(v["op"].get_ref<const json::String&>());
    // nlohmann throws on a wrong member type; a control client's mistake is a 400, not a crash.
    try {
        if (op == "knob") {
            const auto route = route_from_name(to_std(v["route"].get_ref<const json::String&>()));
            if (!route.has_value()) return json_answer(400, "{\"error\":\"unknown route\"}");
            FakeKnob k;
            apply_knob_fields(k, v);
            // Appended behind the knobs already waiting for the route, so several control calls
            // script a sequence of answers.
            knobs[*route].knobs.push_back(std::move(k));
            return json_answer(200, "{}");
        }
        if (op == "clear_knobs") {
            knobs.clear();
            deny_count = 0;
            return json_answer(200, "{}");
        }
        if (op == "deny") {
            deny_count = v.contains("count") ? v["count"].get<int>() : 1;
            return json_answer(200, "{}");
        }
        if (op == "issue_tokens") {
            const std::string scope =
                v.contains("scope") ? to_std(v["scope"].get_ref<const json::String&>()) : options.scope;
            // An expires_in of zero or below makes a token that is already expired but whose grant
            // is good, which is what a test of the refresh path needs.
            std::optional<std::int64_t> life = options.expires_in;
            if (v.contains("expires_in")) life = v["expires_in"].get<std::int64_t>();
            const auto [access, refresh] = issue(scope, life);
            return json_answer(
                200, "{\"access_token\":" + json_quote(access) + ",\"refresh_token\":" + json_quote(refresh) + "}");
        }
        if (op == "revoke") {
            revoke_token(to_std(v["token"].get_ref<const json::String&>()));
            return json_answer(200, "{}");
        }
        if (op == "add_file") {
            std::string name = v.contains("name") ? to_std(v["name"].get_ref<const json::String&>())
                                                  : std::string("Tarnwick_data.enc");
            std::vector<std::string> parents{"appDataFolder"};
            if (v.contains("parents")) {
                parents.clear();
                for (const auto& p : v["parents"]) parents.push_back(to_std(p.get_ref<const json::String&>()));
            }
            std::vector<unsigned char> content = decode_content(v);
            // A size replaces any content given, so that a large file does not have to be sent
            // through the control request.
            if (v.contains("size")) content.assign(v["size"].get<std::size_t>(), 'x');
            const FakeFile& f =
                new_file(std::move(content), std::move(name), std::move(parents), "application/octet-stream");
            return json_answer(200, "{\"id\":" + json_quote(f.id) + "}");
        }
        if (op == "write_file" || op == "remove_file") {
            FakeFile* f = find_file(to_std(v["id"].get_ref<const json::String&>()));
            if (f == nullptr) return json_answer(404, "{\"error\":\"no such file\"}");
            if (op == "write_file") {
                overwrite(*f, decode_content(v));
            } else {
                files.erase(files.begin() + (f - files.data()));
            }
            return json_answer(200, "{}");
        }
        if (op == "roll_back") {
            const int revisions = v.contains("revisions") ? v["revisions"].get<int>() : 1;
            if (!roll_back(to_std(v["id"].get_ref<const json::String&>()), revisions))
                return json_answer(404, "{\"error\":\"no such file or revision\"}");
            return json_answer(200, "{}");
        }
        if (op == "clear_log") {
            log.clear();
            authorizations.clear();
            return json_answer(200, "{}");
        }
    } catch (const std::exception&) {
        return json_answer(400, "{\"error\":\"bad control member\"}");
    }
    return json_answer(400, "{\"error\":\"unknown op\"}");
}

namespace {

json::Value pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
    json::Value out = json::Value::array();
    for (const auto& [k, v] : pairs) {
        json::Value pair = json::Value::array();
        pair.push_back(jstr(k));
        pair.push_back(jstr(v));
        out.push_back(std::move(pair));
    }
    return out;
}

// Log and state texts may hold any bytes (a query is arbitrary); JSON output must stay UTF-8.
std::string dump_lossy(const json::Value& v) {
    const auto text = v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
    return std::string(text.begin(), text.end());
}

}  // namespace

// The caller holds the mutex. An absent If-Match is written as null, distinct from an empty
// header, and bodies appear only by size and hash, so the log stays small after large uploads.
std::string FakeGoogle::Impl::log_json() const {
    json::Value out = json::Value::array();
    for (const auto& r : log) {
        json::Value e = json::Value::object();
        e["seq"] = r.seq;
        e["route"] = jstr(r.route);
        e["method"] = jstr(r.method);
        e["path"] = jstr(r.path);
        e["raw_query"] = jstr(r.raw_query);
        e["query"] = pairs_json(r.query);
        e["form"] = pairs_json(r.form);
        e["has_authorization"] = r.has_authorization;
        e["authorization"] = jstr(r.authorization);
        e["if_match"] = r.if_match.has_value() ? jstr(*r.if_match) : json::Value(nullptr);
        e["content_type"] = jstr(r.content_type);
        e["body_size"] = r.body_size;
        e["body_sha256"] = jstr(r.body_sha256);
        e["multipart_metadata"] = jstr(r.multipart_metadata);
        e["status"] = r.status;
        out.push_back(std::move(e));
    }
    return dump_lossy(out);
}

std::string FakeGoogle::Impl::state_json() const {
    json::Value out = json::Value::object();
    json::Value fs = json::Value::array();
    for (const auto& f : files) {
        json::Value e = json::Value::object();
        e["id"] = jstr(f.id);
        e["name"] = jstr(f.name);
        json::Value parents = json::Value::array();
        for (const auto& p : f.parents) parents.push_back(jstr(p));
        e["parents"] = std::move(parents);
        e["mimeType"] = jstr(f.mime_type);
        e["size"] = f.content.size();
        e["sha256"] = jstr(storage::sha256_hex(f.content));
        e["version"] = f.version;
        e["headRevisionId"] = jstr(f.head_revision_id);
        e["md5Checksum"] = jstr(f.md5);
        e["modifiedTime"] = jstr(f.modified_time);
        e["etag"] = jstr(f.etag);
        e["revisions"] = f.revisions;
        fs.push_back(std::move(e));
    }
    out["files"] = std::move(fs);
    json::Value ts = json::Value::array();
    // One entry for each access token, so a grant that was refreshed appears several times with
    // the same refresh token. Whether a token was revoked is read from its grant; expired tokens
    // are listed as well.
    for (const auto& [access, t] : access_tokens) {
        json::Value e = json::Value::object();
        e["access_token"] = jstr(access);
        e["refresh_token"] = jstr(grants[t.grant].refresh_token);
        e["scope"] = jstr(t.scope);
        e["revoked"] = grants[t.grant].revoked;
        ts.push_back(std::move(e));
    }
    out["tokens"] = std::move(ts);
    json::Value auths = json::Value::array();
    for (const auto& a : authorizations) auths.push_back(pairs_json(a.params));
    out["authorizations"] = std::move(auths);
    return dump_lossy(out);
}

namespace {

// An incremental HTTP/1.1 request reader over the connection's buffer. It is plain code, not a
// coroutine: g++ 12 frees the frame of a nested asio coroutine (one awaited by another) with an
// operator delete that does not match asio's frame allocation (ASan: alloc-dealloc-mismatch), so
// the session is the only coroutine that reads.
class RequestParser {
  public:
    // NeedMore asks for more bytes in the same buffer, Done means that req is complete, and Fail
    // that error_status holds the status to answer with.
    enum class Step { NeedMore, Done, Fail };

    // Consumes what it can from `buffer`.
    Step feed(std::string& buffer) {
        // The head is parsed once; later calls go straight to the body with the framing chosen
        // here. What follows the head stays in the buffer as the beginning of the body.
        if (!head_done_) {
            const std::size_t head_end = buffer.find("\r\n\r\n");
            if (head_end == std::string::npos) {
                if (buffer.size() > kMaxHead) return fail(431);
                return Step::NeedMore;
            }
            const std::string head = buffer.substr(0, head_end);
            buffer.erase(0, head_end + 4);
            if (!parse_head(head)) return fail(400);
            head_done_ = true;
            continue_due_ = lower(req.header("expect").value_or("")) == "100-continue";
            chunked_ = lower(req.header("transfer-encoding").value_or("")).find("chunked") != std::string::npos;
            // Chunked framing wins over a Content-Length. With neither header the length stays 0,
            // so the request is complete as soon as its head is.
            if (!chunked_) {
                if (const auto cl = req.header("content-length"); cl.has_value()) {
                    const auto [ptr, perr] = std::from_chars(cl->data(), cl->data() + cl->size(), length_);
                    // The whole value has to be a number that fits: "12abc", a negative one and
                    // one with too many digits are refused. A length over the limit is refused
                    // before any of the body is waited for.
                    if (perr != std::errc{} || ptr != cl->data() + cl->size()) return fail(400);
                    if (length_ > kMaxBody) return fail(413);
                }
            }
        }
        return chunked_ ? feed_chunked(buffer) : feed_length(buffer);
    }

    // True once, when the head asked for "100 Continue" before the body.
    bool take_continue() {
        const bool due = continue_due_;
        continue_due_ = false;
        return due;
    }

    int error_status() const { return error_status_; }

    HttpRequest req;

  private:
    Step fail(int status) {
        error_status_ = status;
        return Step::Fail;
    }

    // Only a request line without two spaces is fatal. For "GET /a?b=1 HTTP/1.1" the spaces are at
    // 3 and 10, which gives a target of 6 characters, the path /a and the query b=1. Path and
    // query are kept as sent, without unescaping.
    bool parse_head(const std::string& head) {
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto qm = req.target.find('?');
        req.path = req.target.substr(0, qm);
        req.raw_query = qm == std::string::npos ? "" : req.target.substr(qm + 1);
        // Without any headers there is no line end after the request line and the loop does not
        // run. The last header line has none either, so it is read up to the end of the head and
        // ends the loop.
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // Spaces and tabs around the value do not belong to it. For a value of nothing else
            // both searches find nothing, and it becomes empty.
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
            req.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        return true;
    }

    // Takes exactly the declared bytes. Anything after them belongs to the next request on the
    // connection and stays in the buffer for the next parser.
    Step feed_length(std::string& buffer) {
        if (buffer.size() < length_) return Step::NeedMore;
        req.body = buffer.substr(0, length_);
        buffer.erase(0, length_);
        return Step::Done;
    }

    // Moves whole chunks from the buffer to the body. Take "5", a line end, "hello", a line end:
    // the size line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes must be there, the data is copied from
    // offset 3 and all 10 are erased. An incomplete chunk is left untouched, and its size line is
    // simply read again next time.
    Step feed_chunked(std::string& buffer) {
        for (;;) {
            const std::size_t eol = buffer.find("\r\n");
            if (eol == std::string::npos) return Step::NeedMore;
            if (in_trailers_) {
                // Trailers end with an empty line.
                buffer.erase(0, eol + 2);
                if (eol == 0) return Step::Done;
                continue;
            }
            std::size_t size = 0;
            const auto [ptr, perr] = std::from_chars(buffer.data(), buffer.data() + eol, size, 16);
            // The number ends at the first character that is not a hex digit, so a chunk extension
            // after the size is ignored. A line that does not start with a digit is refused.
            if (perr != std::errc{} || ptr == buffer.data()) return fail(400);
            if (size == 0) {
                buffer.erase(0, eol + 2);
                // Kept as a member because the trailers may arrive in a later read; the flag stops
                // them from being taken for size lines. The request is complete only at the empty
                // line.
                in_trailers_ = true;
                continue;
            }
            if (req.body.size() + size > kMaxBody) return fail(413);
            if (buffer.size() < eol + 2 + size + 2) return Step::NeedMore;
            req.body.append(buffer, eol + 2, size);
            buffer.erase(0, eol + 2 + size + 2);
        }
    }

    bool head_done_ = false;
    bool continue_due_ = false;
    bool chunked_ = false;
    bool in_trailers_ = false;
    std::size_t length_ = 0;
    int error_status_ = 0;
};

// A missing length leaves the header out, and then only the end of the connection marks the end of
// the body, so the caller has to pass close as well. A 204 has no body and gets neither a type nor
// a length.
std::string render_head(const Answer& a, std::optional<std::uint64_t> length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason_phrase(a.status)) + "\r\n";
    if (!a.content_type.empty() && a.status != 204) head += "Content-Type: " + a.content_type + "\r\n";
    if (length.has_value() && a.status != 204) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (a.etag.has_value()) head += "ETag: " + *a.etag + "\r\n";
    for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

}  // namespace

asio::awaitable<void> FakeGoogle::Impl::accept_loop() {
    for (;;) {
        asio::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only a closed acceptor or a cancelled accept ends the loop; after any other error
            // the server must go on accepting, or later tests would hang on connecting.
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            // Out of descriptors and the like: pause rather than spin on the failing accept.
            asio::steady_timer pause(*io, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Each connection runs on its own, so a stalled or delayed session does not keep others
        // from being served. They all share the one thread that runs the context.
        asio::co_spawn(*io, session(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeGoogle::Impl::session(tcp::socket socket) {
    // Lives as long as the connection while the parser is new for each request, so bytes read
    // beyond one request are still there for the next.
    std::string buffer;
    asio::error_code ec;
    for (;;) {
        RequestParser parser;
        std::vector<char> chunk(65536);
        // The leftover bytes are tried before the socket is read: they may already hold a whole
        // request, and waiting for more could then block for good.
        RequestParser::Step step = parser.feed(buffer);
        bool ended = false;
        while (step == RequestParser::Step::NeedMore) {
            // The client holds its body back until it gets this, so it has to be sent before the
            // next read. It is sent only while something is missing, and only once for each
            // request.
            if (parser.take_continue()) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(kContinue),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
            const std::size_t n =
                co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || n == 0) {
                ended = true;
                break;
            }
            buffer.append(chunk.data(), n);
            step = parser.feed(buffer);
        }
        // A failed write of the interim answer leaves the inner loop without setting ended, so
        // both have to be tested. Either way the peer is gone and there is nobody to answer.
        if (ended || ec) break;
        if (step == RequestParser::Step::Fail) {
            // After a framing error it is unknown where the next request would start, so the
            // connection is closed with this answer. Such a request reaches neither the log nor a
            // knob.
            const std::string head = render_head(text_answer(parser.error_status(), ""), 0, true);
            co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        HttpRequest& req = parser.req;

        // Route and log under the lock; the knob is taken now so that a delayed request keeps its
        // place in the queue.
        std::optional<FakeRoute> route;
        std::string file_id;
        std::optional<FakeKnob> knob;
        // One more than the position in the log, so the first logged request has 1 and 0 means
        // that there is no entry, as for control requests. A reference would not do: the log may
        // grow while this request is delayed, and its entries then move.
        std::size_t log_index = 0;
        std::vector<std::pair<std::string, std::string>> query = form_decode(req.raw_query);
        std::vector<std::pair<std::string, std::string>> form;
        const bool control = req.path.rfind("/__", 0) == 0;
        {
            const std::lock_guard lock(mutex);
            static constexpr std::string_view kFiles = "/drive/v3/files/";
            static constexpr std::string_view kUploadFiles = "/upload/drive/v3/files/";
            if (req.method == "GET" && req.path == "/o/oauth2/auth") {
                route = FakeRoute::Auth;
            } else if (req.method == "POST" && req.path == "/token") {
                route = FakeRoute::Token;
            } else if (req.method == "POST" && req.path == "/revoke") {
                route = FakeRoute::Revoke;
            } else if (req.method == "GET" && req.path == "/drive/v3/files") {
                // The exact listing path is tested before the prefix with an id. A path that ends
                // right after the prefix has an empty id and gets no route, and neither does a
                // method that is not handled for the path; both end as a plain 404.
                route = FakeRoute::List;
            } else if (req.path.rfind(kFiles, 0) == 0 && req.path.size() > kFiles.size()) {
                file_id = req.path.substr(kFiles.size());
                if (req.method == "GET") {
                    route = first_value(query, "alt") == "media" ? FakeRoute::Download : FakeRoute::Metadata;
                } else if (req.method == "DELETE") {
                    route = FakeRoute::Delete;
                }
            } else if (req.method == "PATCH" && req.path.rfind(kUploadFiles, 0) == 0 &&
                       req.path.size() > kUploadFiles.size()) {
                file_id = req.path.substr(kUploadFiles.size());
                route = FakeRoute::Upload;
            } else if (req.method == "POST" && req.path == "/upload/drive/v3/files") {
                route = FakeRoute::Create;
            }
            if (lower(req.header("content-type").value_or("")).rfind("application/x-www-form-urlencoded", 0) == 0) {
                form = form_decode(req.body);
            }
            // A request without a route, control requests included, takes no knob, so it cannot
            // use up one meant for a real call.
            if (route.has_value()) knob = knobs[*route].take();

            // The entry is made before the answer is known, so requests that are stalled or cut
            // off by a knob are in the log as well; for those no answer status is filled in.
            FakeRequestRecord r;
            r.seq = next_seq++;
            r.route = route.has_value() ? std::string(route_name(*route)) : "unknown";
            r.method = req.method;
            r.path = req.path;
            r.raw_query = req.raw_query;
            r.query = query;
            r.form = form;
            const auto auth = req.header("authorization");
            r.has_authorization = auth.has_value();
            r.authorization = auth.value_or("");
            r.if_match = req.header("if-match");
            r.content_type = req.header("content-type").value_or("");
            r.body_size = req.body.size();
            r.body_sha256 = sha256_hex(req.body);
            // The log holds what a client sent Google; a test's own control calls stay out of it.
            if (!control) {
                log.push_back(std::move(r));
                log_index = log.size();
            }
        }

        // Points to this session's own copy, so clearing the knobs does not affect a request that
        // has already taken one. The mutex is free from here until the answer is made: waiting
        // with it held would block the tests, and any other session would block the only io
        // thread.
        const FakeKnob* k = knob.has_value() ? &*knob : nullptr;
        if (k != nullptr && k->delay_ms > 0) {
            asio::steady_timer timer(*io, std::chrono::milliseconds(k->delay_ms));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (k != nullptr && k->stall) {
            // Held until the client hangs up (its read then ends) or the server stops.
            std::vector<char> sink(4096);
            for (;;) {
                const std::size_t n =
                    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
                if (ec || n == 0) break;
            }
            break;
        }
        if (k != nullptr && k->close_early) break;

        Answer answer;
        bool close = lower(req.header("connection").value_or("")) == "close";
        {
            const std::lock_guard lock(mutex);
            FakeRequestRecord scratch;
            // Handlers and the status line below write to a record in any case; for a request that
            // is not logged this is a local one that gets thrown away.
            FakeRequestRecord& record = log_index > 0 ? log[log_index - 1] : scratch;
            if (control) {
                if (req.method == "GET" && req.path == "/__log") {
                    answer = json_answer(200, log_json());
                } else if (req.method == "GET" && req.path == "/__state") {
                    answer = json_answer(200, state_json());
                } else if (req.method == "GET" && req.path == "/__content") {
                    FakeFile* f = find_file(first_value(query, "id").value_or(""));
                    answer = f == nullptr ? text_answer(404, "no such file") : text_answer(200, "");
                    if (f != nullptr) {
                        answer.content_type = "application/octet-stream";
                        answer.body.assign(f->content.begin(), f->content.end());
                    }
                } else if (req.method == "POST" && req.path == "/__control") {
                    answer = handle_control(req);
                } else {
                    answer = text_answer(404, "Not Found");
                }
            } else if (!route.has_value()) {
                // The order below sets which knob wins: a redirect goes before a fixed status, and
                // both before the handler. With either of them no token is checked and no state
                // changes, so a fixed 500 on an upload leaves the file as it was.
                answer = text_answer(404, "Not Found");
            } else if (k != nullptr && k->redirect.has_value()) {
                answer = text_answer(302, "");
                answer.headers.emplace_back("Location", *k->redirect);
            } else if (k != nullptr && k->status.has_value()) {
                answer.status = *k->status;
                answer.body = k->body;
                answer.content_type = k->content_type;
            } else {
                switch (*route) {
                    case FakeRoute::Auth:
                        answer = handle_auth(req);
                        break;
                    case FakeRoute::Token:
                        answer = handle_token(req, form, k);
                        break;
                    case FakeRoute::Revoke:
                        answer = handle_revoke(req, form);
                        break;
                    default: {
                        // Only the Drive routes need an access token; authorization, token
                        // exchange and revocation above have checks of their own. A refused token
                        // ends the request before a file is looked at.
                        if (auto denied = check_bearer(req, k); denied.has_value()) {
                            answer = std::move(*denied);
                            break;
                        }
                        switch (*route) {
                            case FakeRoute::List:
                                answer = handle_list(query, k);
                                break;
                            case FakeRoute::Metadata:
                                answer = handle_metadata(file_id, query);
                                break;
                            case FakeRoute::Download:
                                answer = handle_download(file_id, k);
                                break;
                            case FakeRoute::Upload:
                                answer = handle_upload(req, file_id, query, k);
                                break;
                            case FakeRoute::Create:
                                answer = handle_create(req, query, record);
                                break;
                            case FakeRoute::Delete:
                                answer = handle_delete(file_id);
                                break;
                            default:
                                break;
                        }
                    }
                }
            }
            if (k != nullptr) {
                // From here on the knobs alter the finished answer, whichever way it came about.
                // The file on the server keeps its real ETag, so a client that sends a replaced
                // one in If-Match will get 412.
                if (k->omit_etag) {
                    answer.etag.reset();
                } else if (k->etag.has_value()) {
                    answer.etag = k->etag;
                }
                // Cuts the body in half, 40 bytes to 20, which breaks the JSON while the length
                // header still fits the shorter body. Padding comes after it, with spaces, so that
                // an oversized JSON answer on its own stays valid JSON.
                if (k->malformed) answer.body.resize(answer.body.size() / 2);
                if (k->oversize.has_value() && answer.body.size() < *k->oversize) answer.body.resize(*k->oversize, ' ');
            }
            record.status = answer.status;
        }

        // Taken after the knobs have changed the body, so the header is right unless one of the
        // next two steps makes it wrong on purpose.
        std::optional<std::uint64_t> length = answer.body.size();
        if (k != nullptr && k->false_length.has_value()) {
            // When the header does not match the bytes sent, the client can no longer tell where
            // an answer ends, so the connection must not be used again. The same goes for an
            // answer without any length.
            length = k->false_length;
            close = true;
        }
        if (k != nullptr && k->omit_length) {
            length.reset();
            close = true;
        }
        const bool mid_body = k != nullptr && k->close_mid_body;
        if (mid_body) close = true;
        // For a cut body the head still announces the full length. Of 100 bytes 50 are then sent
        // before the close, which the client sees as a broken transfer and not as a short file.
        const std::string head = render_head(answer, length, close);
        co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        const std::size_t body_bytes = mid_body ? answer.body.size() / 2 : answer.body.size();
        if (body_bytes > 0) {
            co_await asio::async_write(socket, asio::buffer(answer.body.data(), body_bytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        if (close) break;
    }
    // Errors are put into ec and ignored: the peer may be gone already, and an exception here
    // would serve nobody.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

FakeGoogle::FakeGoogle(FakeGoogleOptions options) : options_(std::move(options)) {
    // MD5 for md5Checksum comes from libgcrypt, which wants its version check before first use.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    // Impl keeps a reference to options_, so the options have to be in place before it is made.
    impl_ = std::make_unique<Impl>(options_);
}

FakeGoogle::~FakeGoogle() { stop(); }

// May be called again after stop: the files, tokens, knobs and log are still there, but the system
// picks a new port, so URLs obtained earlier no longer lead here. A call while the server is
// running changes nothing and succeeds.
bool FakeGoogle::start() {
    if (impl_->running) return true;
    asio::error_code ec;
    impl_->io = std::make_unique<asio::io_context>();
    tcp::acceptor acceptor(*impl_->io);
    // Port 0 lets the system choose a free one, so that servers of tests running in parallel do
    // not collide. The number is read back once the socket is bound.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    impl_->port = acceptor.local_endpoint(ec).port();
    if (ec) return false;
    impl_->acceptor.emplace(std::move(acceptor));
    // The accept loop must be queued before the thread runs the context, since run returns at once
    // when there is no work.
    asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
    impl_->running = true;
    impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
    return true;
}

void FakeGoogle::stop() {
    if (!impl_ || !impl_->running) return;
    impl_->running = false;
    // The loop is stopped and its thread joined before anything is destroyed, so no session can
    // still be running when the acceptor and the context go.
    impl_->io->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Destroying the context frees the suspended sessions and closes their sockets, stalled ones
    // included; the state stays for inspection.
    impl_->acceptor.reset();
    impl_->io.reset();
}

std::uint16_t FakeGoogle::port() const { return impl_->port; }
std::string FakeGoogle::base_url() const { return impl_->base(); }
std::string FakeGoogle::auth_url() const { return impl_->base() + "/o/oauth2/auth"; }
std::string FakeGoogle::token_url() const { return impl_->base() + "/token"; }
std::string FakeGoogle::revoke_url() const { return impl_->base() + "/revoke"; }
std::string FakeGoogle::api_base() const { return impl_->base() + "/drive/v3"; }
std::string FakeGoogle::upload_base() const { return impl_->base() + "/upload/drive/v3"; }

// Describes the running server in one object, for handing the endpoints and client credentials to
// the code under test. The port is part of every URL, so it must be asked for after start.
std::string FakeGoogle::urls_json() const {
    json::Value v = json::Value::object();
    v["port"] = impl_->port;
    v["auth_url"] = jstr(auth_url());
    v["token_url"] = jstr(token_url());
    v["revoke_url"] = jstr(revoke_url());
    v["api_base"] = jstr(api_base());
    v["upload_base"] = jstr(upload_base());
    v["client_id"] = jstr(options_.client_id);
    v["client_secret"] = jstr(options_.client_secret);
    v["scope"] = jstr(options_.scope);
    return text_of(v);
}

// Knobs for one route form a queue: the new one comes into play once those set before it are used
// up. One with a negative count never is, and hides what is set behind it until the knobs are
// cleared.
void FakeGoogle::set_knob(FakeRoute route, FakeKnob knob) {
    const std::lock_guard lock(impl_->mutex);
    impl_->knobs[route].knobs.push_back(std::move(knob));
}

// Pending denials of the authorization page are dropped as well, so one call brings the server
// back to its normal behaviour.
void FakeGoogle::clear_knobs() {
    const std::lock_guard lock(impl_->mutex);
    impl_->knobs.clear();
    impl_->deny_count = 0;
}

void FakeGoogle::deny_next_authorizations(int count) {
    const std::lock_guard lock(impl_->mutex);
    impl_->deny_count = count;
}

// Gives a test a signed-in state without the browser steps. An empty optional means the configured
// scope; another scope makes tokens that Drive calls refuse with 403.
std::pair<std::string, std::string> FakeGoogle::issue_tokens(std::optional<std::string> scope) {
    const std::lock_guard lock(impl_->mutex);
    return impl_->issue(scope.value_or(options_.scope), options_.expires_in);
}

void FakeGoogle::revoke(std::string_view token) {
    const std::lock_guard lock(impl_->mutex);
    impl_->revoke_token(token);
}

// One entry for each access token, in the order of the token texts and not of their issue. After a
// refresh the same refresh token appears more than once.
std::vector<FakeTokenInfo> FakeGoogle::tokens() const {
    const std::lock_guard lock(impl_->mutex);
    std::vector<FakeTokenInfo> out;
    for (const auto& [access, t] : impl_->access_tokens) {
        const Grant& g = impl_->grants[t.grant];
        out.push_back(FakeTokenInfo{access, g.refresh_token, t.scope, g.revoked});
    }
    return out;
}

bool FakeGoogle::is_revoked(std::string_view token) const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->token_revoked(token);
}

std::string FakeGoogle::add_file(std::vector<unsigned char> content, std::string name,
                                 std::vector<std::string> parents) {
    const std::lock_guard lock(impl_->mutex);
    // The id is copied into the result before the lock is released; the reference from new_file
    // would not be good after that.
    return impl_->new_file(std::move(content), std::move(name), std::move(parents), "application/octet-stream").id;
}

// Counts as a write by another client: the version and the ETag change and the old content goes to
// the history. An unknown id is ignored.
void FakeGoogle::write_file(std::string_view id, std::vector<unsigned char> content) {
    const std::lock_guard lock(impl_->mutex);
    if (FakeFile* f = impl_->find_file(id); f != nullptr) impl_->overwrite(*f, std::move(content));
}

bool FakeGoogle::roll_back_file(std::string_view id, int revisions) {
    const std::lock_guard lock(impl_->mutex);
    return impl_->roll_back(id, revisions);
}

// Removes the file without a request, so the log shows nothing of it. An id that does not exist is
// no error.
void FakeGoogle::remove_file(std::string_view id) {
    const std::lock_guard lock(impl_->mutex);
    auto& files = impl_->files;
    files.erase(std::remove_if(files.begin(), files.end(), [&](const FakeFile& f) { return f.id == id; }), files.end());
}

std::vector<FakeFile> FakeGoogle::files() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->files;
}

std::optional<FakeFile> FakeGoogle::file(std::string_view id) const {
    const std::lock_guard lock(impl_->mutex);
    for (const auto& f : impl_->files) {
        if (f.id == id) return f;
    }
    return std::nullopt;
}

std::vector<FakeRequestRecord> FakeGoogle::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<FakeRequestRecord> FakeGoogle::requests(FakeRoute route) const {
    const std::lock_guard lock(impl_->mutex);
    std::vector<FakeRequestRecord> out;
    for (const auto& r : impl_->log) {
        if (r.route == route_name(route)) out.push_back(r);
    }
    return out;
}

// Leaves files, tokens and knobs alone, so a test can set things up through real requests and then
// count only those of the step it is about.
void FakeGoogle::clear_requests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->authorizations.clear();
}

std::string FakeGoogle::requests_json() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->log_json();
}

std::vector<FakeAuthorization> FakeGoogle::authorizations() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->authorizations;
}

// ---------------------------------------------------------------------------------------------
// The test browser.

namespace {

// curl takes any return value other than the number of bytes it passed as a failure and aborts the
// transfer. A body may come in several calls, hence the append.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct CurlGet {
    long status = 0;
    std::string body;
    std::string redirect;
    std::string error;
};

// An HTTP error status is a normal result here, with error left empty; error is set only when no
// complete answer came back, and status then stays 0.
CurlGet curl_get(const std::string& url) {
    CurlGet out;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        out.error = "curl_easy_init failed";
        return out;
    }
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps a proxy from the environment out of the way, since it could not reach the listener on
    // this machine.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The redirect must be reported and not followed: the caller wants to see the location and to
    // make its extra requests before it goes there.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // The browser runs on threads of its own, where curl's use of signals for timeouts would be
    // unsafe.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        out.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // The text belongs to the curl handle and is gone after the cleanup below, so it is copied
        // now.
        if (location != nullptr) out.redirect = location;
    }
    curl_easy_cleanup(curl);
    return out;
}

}  // namespace

BrowserVisit visit_authorization_url(const std::string& url, const std::vector<std::string>& before_callback) {
    BrowserVisit visit;
    const CurlGet auth = curl_get(url);
    visit.auth_status = auth.status;
    visit.location = auth.redirect;
    if (!auth.error.empty()) {
        visit.error = auth.error;
        return visit;
    }
    // A refused authorization is a page without a redirect. The visit then ends with its status
    // only, and the listener is never called.
    if (visit.location.empty()) return visit;
    // scheme://host:port of the listener, for the extra requests a real browser makes.
    const auto host_start = visit.location.find("://");
    const auto path_start =
        host_start == std::string::npos ? std::string::npos : visit.location.find_first_of("/?", host_start + 3);
    const std::string origin = visit.location.substr(0, path_start);
    // These come before the callback so that a test can show that the listener answers other
    // requests and goes on waiting for the real one. A failed one is recorded with status 0 and
    // does not stop the visit.
    for (const auto& path : before_callback) {
        const CurlGet extra = curl_get(origin + path);
        visit.before_callback.push_back({extra.status, extra.body});
    }
    const CurlGet callback = curl_get(visit.location);
    visit.callback_status = callback.status;
    visit.callback_body = callback.body;
    visit.error = callback.error;
    return visit;
}

// State shared by the test thread and one thread for each opened URL. The mutex is held only to
// exchange data, never during a visit.
struct TestBrowser::Impl {
    std::mutex mutex;
    std::vector<std::string> before_callback;
    std::vector<std::thread> threads;
    std::vector<BrowserVisit> visits;
};

TestBrowser::TestBrowser() : impl_(std::make_unique<Impl>()) {}

// Waits for all visits, because their threads use impl_ by plain pointer and a thread that is
// still joinable when destroyed would end the program.
TestBrowser::~TestBrowser() { (void)wait(); }

void TestBrowser::set_before_callback(std::vector<std::string> paths) {
    const std::lock_guard lock(impl_->mutex);
    impl_->before_callback = std::move(paths);
}

// Returns at once, as a browser launch does, so that the caller can go on to serve the callback
// which the new thread will request.
void TestBrowser::open(std::string url) {
    const std::lock_guard lock(impl_->mutex);
    // Copied at the time of the call: a later set_before_callback applies only to URLs opened
    // after it.
    std::vector<std::string> before = impl_->before_callback;
    impl_->threads.emplace_back([impl = impl_.get(), url = std::move(url), before = std::move(before)] {
        BrowserVisit visit = visit_authorization_url(url, before);
        const std::lock_guard inner(impl->mutex);
        impl->visits.push_back(std::move(visit));
    });
}

browser::testing::Launcher TestBrowser::launcher() {
    // Holds a plain pointer to this object, so the launcher must not be used after the browser is
    // destroyed. The URL is taken to be the last argument, whatever command stands before it, and
    // an empty command does nothing.
    return [this](const std::vector<std::string>& argv) {
        if (!argv.empty()) open(argv.back());
    };
}

std::vector<BrowserVisit> TestBrowser::wait() {
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(impl_->mutex);
        // The threads are taken out under the lock but joined without it: each needs the same
        // mutex to store its visit, and joining while holding it would never end.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    const std::lock_guard lock(impl_->mutex);
    // Every visit since the browser was made, in the order they finished and not the order they
    // were opened. A second call returns the earlier visits again.
    return impl_->visits;
}

}  // namespace tarnwick::testing
