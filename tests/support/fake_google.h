// A stand-in for Google's OAuth and Drive v3 endpoints on 127.0.0.1, for tests only: it checks
// requests as the client must send them, keeps files, revisions and tokens in memory, logs every
// request and can be told to misbehave for the next requests of a route. It speaks raw HTTP/1.1
// of its own so that byte-level faults (false lengths, early closes, stalls) are possible. Nothing
// here ever reaches an address beyond the loopback interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser.h"

namespace tarnwick::testing {

// The registration the fake accepts; tests put the same values into the client's override.
struct FakeGoogleOptions {
    std::string client_id = "fake-client-id.apps.googleusercontent.com";
    std::string client_secret = "fake-client-secret-0123456789abcdef";
    std::string scope = "https://www.googleapis.com/auth/drive.appdata";
    // expires_in of every token answer unless a knob says otherwise.
    std::int64_t expires_in = 3599;
};

// Routes a knob can be set on.
enum class FakeRoute { Auth, Token, Revoke, List, Metadata, Download, Upload, Create, Delete };

// "auth", "token", "revoke", "list", "metadata", "download", "upload", "create", "delete".
std::string_view route_name(FakeRoute route);
std::optional<FakeRoute> route_from_name(std::string_view name);

// How the next requests of one route are answered. Fields left unset keep the normal behaviour;
// several may combine (a delay, then a false length on the normal answer).
struct FakeKnob {
    // How many requests it applies to; -1 means every later request until cleared.
    int count = 1;
    // Answer this status and body instead of handling the request (nothing changes in the state).
    std::optional<int> status;
    std::string body;
    std::string content_type = "application/json; charset=UTF-8";
    // Wait before handling.
    int delay_ms = 0;
    // Never answer: hold the connection until the client gives up or the server stops.
    bool stall = false;
    // Close after reading the request, without any answer.
    bool close_early = false;
    // Send the head and half of the body, then close.
    bool close_mid_body = false;
    // Announce this Content-Length whatever the body holds (the connection closes after the body).
    std::optional<std::uint64_t> false_length;
    // Send no Content-Length; the body ends when the connection closes.
    bool omit_length = false;
    // Answer 302 Found with this Location (the request is not handled).
    std::optional<std::string> redirect;
    // ETag header of the answer: unset keeps the file's tag; set replaces it; set with
    // `omit_etag` sends none. Any bytes are sent as they are.
    std::optional<std::string> etag;
    bool omit_etag = false;
    // Answer Drive's 401 whatever the bearer token.
    bool force_unauthorized = false;
    // Token answers: expires_in written as this raw JSON number text (may exceed 64 bits).
    std::optional<std::string> expires_in;
    // Token answers: members to leave out ("access_token", "refresh_token", "expires_in", "scope",
    // "token_type"). Tokens are still issued.
    std::vector<std::string> omit_fields;
    // Token answers: the scope granted (and listed) instead of the requested one.
    std::optional<std::string> granted_scope;
    // Upload: another device writes the file just before this request is handled. Download: the
    // same happens right after the media is read, so the next metadata read differs.
    bool concurrent_write = false;
    // Upload: a server that does not honour If-Match (the precondition is not checked).
    bool ignore_if_match = false;
    // Drive routes: the grant of the request's bearer token is revoked before it is handled, as
    // when the user removes the app's access in the middle of a pass (this request gets the 401,
    // and the refresh after it invalid_grant).
    bool revoke_grant = false;
    // Listing: files per page at most (below what the client asks for).
    std::optional<int> page_size;
    // Cut the normal answer's body in half (for JSON answers: no longer JSON).
    bool malformed = false;
    // Pad the answer's body with blanks to this many bytes (JSON stays valid).
    std::optional<std::uint64_t> oversize;
};

struct FakeFile {
    std::string id;
    std::string name;
    std::vector<std::string> parents;
    std::string mime_type;
    std::vector<unsigned char> content;
    std::int64_t version = 0;      // Drive's counter, sent as a decimal string
    std::string head_revision_id;  // new on every write
    std::string md5;               // lower-case hex MD5 of the content
    std::string modified_time;     // RFC 3339 with milliseconds, strictly increasing
    std::string etag;              // quoted, new on every write
    int revisions = 0;             // writes so far, the creation included
    bool trashed = false;
};

struct FakeTokenInfo {
    std::string access_token;
    std::string refresh_token;  // of the grant the access token belongs to
    std::string scope;
    bool revoked = false;
};

struct FakeRequestRecord {
    std::uint64_t seq = 0;
    std::string route;  // route name, or "unknown"
    std::string method;
    std::string path;
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
    std::vector<std::pair<std::string, std::string>> form;   // form-decoded url-encoded body
    bool has_authorization = false;
    std::string authorization;  // the header value (fake tokens only)
    std::optional<std::string> if_match;
    std::string content_type;
    std::uint64_t body_size = 0;
    std::string body_sha256;         // lower-case hex
    std::string multipart_metadata;  // the metadata part of a well-framed creation
    int status = 0;                  // 0 when no answer was sent

    // First value of a query or form key.
    std::optional<std::string> query_value(std::string_view key) const;
    std::optional<std::string> form_value(std::string_view key) const;
};

// What an authorization request carried (query of the auth route), for the sign-in checks.
struct FakeAuthorization {
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> param(std::string_view key) const;
};

class FakeGoogle {
  public:
    explicit FakeGoogle(FakeGoogleOptions options = {});
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own. False when binding fails.
    bool start();
    // Closes every connection (stalled ones too) and joins the thread. Idempotent.
    void stop();

    std::uint16_t port() const;
    std::string base_url() const;  // http://127.0.0.1:{port}
    std::string auth_url() const;
    std::string token_url() const;
    std::string revoke_url() const;
    std::string api_base() const;
    std::string upload_base() const;
    // The five URLs (and the registration) as one JSON object line.
    std::string urls_json() const;
    const FakeGoogleOptions& options() const { return options_; }

    // Queues a knob behind those already set for the route.
    void set_knob(FakeRoute route, FakeKnob knob);
    void clear_knobs();
    // The next authorizations redirect with error=access_denied instead of a code.
    void deny_next_authorizations(int count);

    // Tokens as if a sign-in had happened, with the given scope (default: the options' scope).
    std::pair<std::string, std::string> issue_tokens(std::optional<std::string> scope = std::nullopt);
    // Revokes a token (and its grant) as the revocation endpoint would.
    void revoke(std::string_view token);
    std::vector<FakeTokenInfo> tokens() const;
    bool is_revoked(std::string_view token) const;

    // A file in appDataFolder (or the given parents) with one revision; returns its id.
    std::string add_file(std::vector<unsigned char> content, std::string name = "Tarnwick_data.enc",
                         std::vector<std::string> parents = {"appDataFolder"});
    // A write by another device: new content, new revision.
    void write_file(std::string_view id, std::vector<unsigned char> content);
    // The content the file held `revisions` writes ago written again as a new revision (a restore
    // of an old version, or a server that serves a stale replica). False when the file is unknown
    // or has fewer earlier revisions.
    bool roll_back_file(std::string_view id, int revisions);
    void remove_file(std::string_view id);
    std::vector<FakeFile> files() const;
    std::optional<FakeFile> file(std::string_view id) const;

    std::vector<FakeRequestRecord> requests() const;
    std::vector<FakeRequestRecord> requests(FakeRoute route) const;
    void clear_requests();
    // The log as JSON (an array of records; bodies are not included).
    std::string requests_json() const;
    std::vector<FakeAuthorization> authorizations() const;

    struct Impl;

  private:
    FakeGoogleOptions options_;
    std::unique_ptr<Impl> impl_;
};

// What a test browser saw.
struct BrowserVisit {
    long auth_status = 0;      // status of the authorization endpoint (302 expected)
    std::string location;      // its Location header
    long callback_status = 0;  // status of the loopback listener's answer, 0 when none
    std::string callback_body;
    std::string error;  // transport failure text, empty when none
    // Status and body of each extra request made before the callback, in order.
    std::vector<std::pair<long, std::string>> before_callback;
};

// Follows an authorization URL as a browser would, on a thread of its own (the caller's URL
// opener runs on the sign-in's own task, so answering inline would deadlock it): GET the
// authorization endpoint without following redirects, then GET its Location on the loopback
// listener. `before_callback` paths (e.g. "/favicon.ico") are fetched on the listener first.
class TestBrowser {
  public:
    TestBrowser();
    ~TestBrowser();  // joins every visit
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    void set_before_callback(std::vector<std::string> paths);
    // Starts a visit and returns at once.
    void open(std::string url);
    // For browser::testing::set_launcher: opens the last argument (the address). The browser
    // must outlive the launcher's use.
    browser::testing::Launcher launcher();
    // Waits for all visits started so far and returns what they saw.
    std::vector<BrowserVisit> wait();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// One blocking visit, as TestBrowser runs it.
BrowserVisit visit_authorization_url(const std::string& url, const std::vector<std::string>& before_callback = {});

}  // namespace tarnwick::testing
