// The fake Google checked with libcurl as the client, only where a fault of the fake would make the
// Drive and sign-in tests pass or fail for the wrong reason.
#include "support/fake_google.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "storage/seal.h"

namespace tarnwick::testing {
namespace {

// Runs a FakeGoogle on the loopback interface, sends it real HTTP requests through libcurl and
// compares the answers with the state read back from its accessors. send() performs one blocking
// request and returns a Reply, whose status, headers and body are then checked beside the stored
// files, the tokens or the request log. The fixture gives each test a freshly started server and
// one signed-in bearer header, so files, knobs and log entries do not carry over between tests.
// Within a test the order of requests matters: knobs are used up by the requests of their route,
// and log entries are read by their position.
constexpr std::string_view kQuery = "'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false";
// Holds the key as well as the value, so it is appended directly after a '?' or '&' and must not
// go through encode(), which would escape the '=' and the commas.
constexpr std::string_view kFields = "fields=id,headRevisionId,version,md5Checksum";

// The transfer result and the HTTP status are separate on purpose: when a body is cut short, code
// is CURLE_PARTIAL_FILE while the headers and the bytes received so far are still filled in. A
// status of 0 means that no response head arrived.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// libcurl may deliver one body in several pieces, so each call appends. Returning anything other
// than the number of bytes offered would make libcurl abort the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head; neither "HTTP/1.1 200 OK" nor the blank line has a colon, so both are skipped. The
// data is not null-terminated, hence the string built from an explicit length. A repeated header
// keeps its last value.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so folding them lets tests look up "etag" however the
        // server spells it. The cast to unsigned char is needed because std::tolower is undefined
        // for negative values other than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Removes the line end that libcurl leaves on the line. With an empty value nothing else
        // remains: find_last_not_of returns npos, npos + 1 wraps to 0 and the whole string is
        // erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

// Uses a new easy handle for each call, so no connection, header or option survives into the next
// request. It blocks until the answer is complete, the connection closes or the timeout expires; a
// test that needs the server to act meanwhile must call it on another thread.
Reply send(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
           const std::string& body = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // curl_slist_append copies the string and returns the head of the list, which is why the
    // result is assigned back each time.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // curl waits a second for 100-continue before a large body otherwise.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy settings from the environment from diverting requests meant for 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Stops libcurl from using signals for its timeouts, which matters because send() also runs on
    // a second thread in the stall test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Bounds a request that is never answered, so a broken fake gives a failed check after 30
    // seconds instead of a test run that hangs.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Replaces only the method word in the request line. The body of a POST or PATCH comes from
    // the POSTFIELDS options below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (method == "POST" || method == "PATCH") {
        // libcurl keeps this pointer without copying the data, so body must stay alive until
        // curl_easy_perform returns. The explicit size on the next line allows null bytes in the
        // body, where libcurl would otherwise use strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.code = curl_easy_perform(curl);
    // Read even after a failed transfer, since the fault tests look at answers whose head arrived
    // before the connection closed.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle refers to this list during the transfer, so it may be freed only after
    // curl_easy_perform.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Percent-encodes everything except the unreserved characters of RFC 3986. A space becomes %20
// rather than '+', and '/' (0x2F) gives the digits 2 and 15, so %2F.
std::string encode(std::string_view s) {
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : s) {
        // Where char is signed, a byte of 0x80 or above would be negative, and the shift below
        // would index before the start of kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// Only q is encoded here; the fixed part is already in its wire form, and a second pass would turn
// its %20 into %2520. q comes last, so a caller can append "&pageToken=..." to the result.
std::string listing_url(const FakeGoogle& fake, std::string_view q) {
    return fake.api_base() +
           "/files?spaces=appDataFolder&pageSize=100&orderBy=modifiedTime%20desc&fields=nextPageToken,files(id,name,"
           "modifiedTime)&q=" +
           encode(q);
}

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class FakeGoogleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not bind.
        ASSERT_TRUE(fake.start());
        bearer = "Authorization: Bearer " + fake.issue_tokens().first;
    }

    FakeGoogle fake;
    // The complete header line, ready for send(). Tests that need the bare access token cut off
    // the "Authorization: Bearer " prefix.
    std::string bearer;
};

TEST_F(FakeGoogleTest, ListingAcceptsOnlyTheExactQuery) {
    const std::string id = fake.add_file(bytes("vault"));
    struct Case {
        std::string q;
        long status;
    };
    // Each rejected query differs from the accepted one in a single respect: a missing trashed
    // clause, a trailing space, a lower-case letter in the name. The trailing space reaches the
    // server because encode() sends it as %20.
    const std::vector<Case> cases = {
        {std::string(kQuery), 200},
        {"'appDataFolder' in parents and name='Tarnwick_data.enc'", 400},
        {"'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false ", 400},
        {"'appDataFolder' in parents and name='tarnwick_data.enc' and trashed=false", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        const Reply r = send("GET", listing_url(fake, c.q), {bearer});
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_NE(r.body.find("\"id\":\"" + id + "\""), std::string::npos);
        }
    }
    const auto logged = fake.requests(FakeRoute::List);
    // Refused requests are logged as well, so there is one entry per case. The logged query is
    // form-decoded and therefore compares equal to the plain kQuery.
    ASSERT_EQ(logged.size(), cases.size());
    EXPECT_EQ(logged[0].query_value("q"), std::string(kQuery));
    EXPECT_TRUE(logged[0].has_authorization);
}

TEST_F(FakeGoogleTest, ListingPagesFollowTheKnobAndEndWithoutToken) {
    for (int i = 0; i < 3; ++i) fake.add_file(bytes("v" + std::to_string(i)));
    FakeKnob small;
    // The limit has to hold for both requests below: three files at two per page give one page of
    // two with a token and a last page of one without.
    small.count = -1;
    small.page_size = 2;
    fake.set_knob(FakeRoute::List, small);
    const Reply first = send("GET", listing_url(fake, kQuery), {bearer});
    ASSERT_EQ(first.status, 200);
    const auto token_at = first.body.find("\"nextPageToken\":\"");
    ASSERT_NE(token_at, std::string::npos);
    // 17 is the length of "nextPageToken":" with its three quotes and the colon, so start points
    // at the first character of the token.
    const auto start = token_at + 17;
    const std::string token = first.body.substr(start, first.body.find('"', start) - start);
    const Reply second = send("GET", listing_url(fake, kQuery) + "&pageToken=" + encode(token), {bearer});
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body.find("nextPageToken"), std::string::npos);
    // Newest first across both pages: the last file written leads the first page.
    const auto newest = fake.files().back().id;
    // Both searches must stop at the same offset, which means that the first id in the page is
    // that of the newest file.
    EXPECT_EQ(first.body.find("\"id\":\"" + newest + "\""), first.body.find("\"id\":\""));
}

TEST_F(FakeGoogleTest, UploadHonoursIfMatchAndEveryWriteMakesANewRevision) {
    const std::string id = fake.add_file(bytes("one"));
    // A copy taken before any upload; later writes in the fake do not change it, so it serves as
    // the baseline for the comparisons below.
    const FakeFile before = *fake.file(id);
    const std::string url = fake.upload_base() + "/files/" + id + "?uploadType=media&" + std::string(kFields);
    const std::string octets = "Content-Type: application/octet-stream";

    const Reply stale = send("PATCH", url, {bearer, octets, "If-Match: \"not-the-tag\""}, "two");
    EXPECT_EQ(stale.status, 412);
    // A refused precondition must leave both the content and the tag as they were, or a client's
    // retry with the right tag would fail for no reason.
    EXPECT_EQ(fake.file(id)->content, bytes("one"));
    EXPECT_EQ(fake.file(id)->etag, before.etag);

    const Reply fresh = send("PATCH", url, {bearer, octets, "If-Match: " + before.etag}, "two");
    ASSERT_EQ(fresh.status, 200);
    const FakeFile after = *fake.file(id);
    EXPECT_EQ(after.content, bytes("two"));
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.revisions, 2);
    EXPECT_NE(after.head_revision_id, before.head_revision_id);
    EXPECT_NE(after.md5, before.md5);
    EXPECT_EQ(after.md5, "b8a9f715dbb64fd5c56e7783c6820a61");  // MD5 of "two"
    // Comparing the strings is enough, because RFC 3339 times in one fixed format sort in time
    // order.
    EXPECT_GT(after.modified_time, before.modified_time);
    EXPECT_NE(after.etag, before.etag);
    EXPECT_EQ(fresh.headers.at("etag"), after.etag);
    EXPECT_EQ(after.etag.front(), '"');
    EXPECT_EQ(after.etag.back(), '"');
    EXPECT_NE(fresh.body.find("\"headRevisionId\":\"" + after.head_revision_id + "\""), std::string::npos);

    // "*" matches any existing file, and the next request carries no precondition at all, so both
    // write unconditionally.
    EXPECT_EQ(send("PATCH", url, {bearer, octets, "If-Match: *"}, "three").status, 200);
    EXPECT_EQ(send("PATCH", url, {bearer, octets}, "four").status, 200);
    // The creation and the writes of "two", "three" and "four" make four; the upload refused with
    // 412 is not counted.
    EXPECT_EQ(fake.file(id)->revisions, 4);

    // Another device writes just before the request: the tag the client read is stale.
    FakeKnob race;
    race.concurrent_write = true;
    fake.set_knob(FakeRoute::Upload, race);
    // Read before the request is sent, while the knob's competing write happens only when the
    // request is handled. The tag is therefore current here and stale by the time it is checked.
    const std::string current = fake.file(id)->etag;
    EXPECT_EQ(send("PATCH", url, {bearer, octets, "If-Match: " + current}, "mine").status, 412);
    EXPECT_NE(fake.file(id)->content, bytes("mine"));
    // The fifth revision is the other device's write; "mine" was refused and added none.
    EXPECT_EQ(fake.file(id)->revisions, 5);

    const auto log = fake.requests(FakeRoute::Upload);
    // Entries follow the order of sending, refused uploads included: 0 is the stale tag, 1 the
    // successful "two", 2 the "*", 3 the upload without If-Match and 4 the race.
    EXPECT_EQ(log[0].if_match, "\"not-the-tag\"");
    EXPECT_EQ(log[3].if_match, std::nullopt);
    EXPECT_EQ(log[1].body_size, 3u);
    EXPECT_EQ(log[1].body_sha256, storage::sha256_hex(bytes("two")));
}

TEST_F(FakeGoogleTest, RollBackWritesAnEarlierContentAsANewRevision) {
    const std::string id = fake.add_file(bytes("one"));
    fake.write_file(id, bytes("two"));
    fake.write_file(id, bytes("three"));
    const FakeFile before = *fake.file(id);
    EXPECT_FALSE(fake.roll_back_file(id, 3));  // only two earlier contents
    EXPECT_FALSE(fake.roll_back_file("no-such-file", 1));
    // Two writes back from "three" is "one", so the history is now one, two, three, one.
    ASSERT_TRUE(fake.roll_back_file(id, 2));
    const FakeFile after = *fake.file(id);
    EXPECT_EQ(after.content, bytes("one"));
    // A restore is a write like any other: the client cannot tell it by its stamps.
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_NE(after.etag, before.etag);
    EXPECT_GT(after.modified_time, before.modified_time);
    // The rolled-back content counts as a revision too: one back now is "three" again.
    ASSERT_TRUE(fake.roll_back_file(id, 1));
    EXPECT_EQ(fake.file(id)->content, bytes("three"));
}

TEST_F(FakeGoogleTest, RevokeGrantKnobRevokesTheBearersGrantBeforeAnswering) {
    const std::string id = fake.add_file(bytes("vault"));
    const std::string url = fake.api_base() + "/files/" + id + "?" + std::string(kFields);
    // Issued before the knob acts, so that its survival shows the revocation reaching one grant
    // rather than every token in the fake.
    const auto other = fake.issue_tokens();
    FakeKnob knob;
    knob.revoke_grant = true;
    fake.set_knob(FakeRoute::Metadata, knob);
    const std::string access = bearer.substr(std::string("Authorization: Bearer ").size());
    // The knob has the default count of 1 and is used up here, so the request with the other token
    // below is handled normally.
    EXPECT_EQ(send("GET", url, {bearer}).status, 401);
    EXPECT_TRUE(fake.is_revoked(access));
    // Only that grant: another sign-in's tokens still work.
    EXPECT_EQ(send("GET", url, {"Authorization: Bearer " + other.first}).status, 200);
    EXPECT_FALSE(fake.is_revoked(other.first));
    std::string refresh_token;
    // SetUp kept only the access token, so the refresh token of the same grant is looked up in the
    // fake's token list.
    for (const FakeTokenInfo& t : fake.tokens()) {
        if (t.access_token == access) refresh_token = t.refresh_token;
    }
    const FakeGoogleOptions& o = fake.options();
    const Reply refresh =
        send("POST", fake.token_url(), {"Content-Type: application/x-www-form-urlencoded"},
             "grant_type=refresh_token&client_id=" + encode(o.client_id) + "&client_secret=" + encode(o.client_secret) +
                 "&refresh_token=" + encode(refresh_token));
    EXPECT_EQ(refresh.status, 400);
    EXPECT_NE(refresh.body.find("invalid_grant"), std::string::npos);
}

TEST_F(FakeGoogleTest, CreationChecksMultipartFramingByteForByte) {
    const std::string boundary = "tarnwick_mp_0123456789abcdef0123456789abcdef";
    const std::string metadata =
        R"({"mimeType":"application/octet-stream","name":"Tarnwick_data.enc","parents":["appDataFolder"]})";
    // Builds the body from the boundary, the line end used throughout and the bytes after the
    // closing "--". The payload holds a CR LF of its own, which a correct parser must keep as
    // content and not take for the end of the part.
    const auto framed = [&](const std::string& b, const std::string& eol, const std::string& tail) {
        return "--" + b + eol + "Content-Type: application/json; charset=UTF-8" + eol + eol + metadata + eol + "--" +
               b + eol + "Content-Type: application/octet-stream" + eol + eol + "sealed\r\nbytes" + eol + "--" + b +
               "--" + tail;
    };
    struct Case {
        std::string name;
        std::string boundary;
        std::string body;
        long status;
    };
    // Each failing case departs from the exact one in one way: the line ends, the final line end,
    // the case of the hex digits or the form of the boundary.
    const std::vector<Case> cases = {
        {"exact", boundary, framed(boundary, "\r\n", "\r\n"), 200},
        {"bare line feeds", boundary, framed(boundary, "\n", "\n"), 400},
        {"no final line end", boundary, framed(boundary, "\r\n", ""), 400},
        {"upper-case boundary", "tarnwick_mp_0123456789ABCDEF0123456789ABCDEF",
         framed("tarnwick_mp_0123456789ABCDEF0123456789ABCDEF", "\r\n", "\r\n"), 400},
        {"foreign boundary", "xyz", framed("xyz", "\r\n", "\r\n"), 400},
    };
    const std::string url = fake.upload_base() + "/files?uploadType=multipart&" + std::string(kFields);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The header names the same boundary that the body uses, so the boundary cases are refused
        // for the boundary's form and not for a mismatch between the two.
        const Reply r = send("POST", url, {bearer, "Content-Type: multipart/related; boundary=" + c.boundary}, c.body);
        EXPECT_EQ(r.status, c.status);
    }
    const auto all = fake.files();
    // Only the exact case may leave a file behind; a refused creation must not change the state.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].content, bytes("sealed\r\nbytes"));
    EXPECT_EQ(all[0].name, "Tarnwick_data.enc");
    EXPECT_EQ(all[0].parents, std::vector<std::string>{"appDataFolder"});
    // The exact case was sent first, so its record is at index 0.
    EXPECT_EQ(fake.requests(FakeRoute::Create)[0].multipart_metadata, metadata);
}

TEST_F(FakeGoogleTest, DriveRoutesCheckTheBearerTokenAndScope) {
    const std::string id = fake.add_file(bytes("vault"));
    const std::string url = fake.api_base() + "/files/" + id + "?" + std::string(kFields);
    // A valid token with a different scope, which separates the two refusals: a missing or unknown
    // token gets 401, a known token without the needed scope gets 403.
    const auto narrow = fake.issue_tokens("https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(send("GET", url).status, 401);
    EXPECT_EQ(send("GET", url, {"Authorization: Bearer ya29.unknown"}).status, 401);
    const Reply scope = send("GET", url, {"Authorization: Bearer " + narrow.first});
    EXPECT_EQ(scope.status, 403);
    EXPECT_NE(scope.body.find("insufficientPermissions"), std::string::npos);

    const Reply ok = send("GET", url, {bearer});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.at("etag"), fake.file(id)->etag);
    const Reply media = send("GET", fake.api_base() + "/files/" + id + "?alt=media", {bearer});
    EXPECT_EQ(media.body, "vault");

    // Comes last because it ends the fixture's own token. revoke() takes the bare token, so the
    // header prefix is cut off first.
    fake.revoke(bearer.substr(std::string("Authorization: Bearer ").size()));
    EXPECT_EQ(send("GET", url, {bearer}).status, 401);
}

TEST_F(FakeGoogleTest, KnobsApplyToTheNextRequestsOfTheirRouteOnly) {
    const std::string id = fake.add_file(bytes("vault"));
    const std::string url = fake.api_base() + "/files/" + id + "?" + std::string(kFields);
    FakeKnob unauthorized;
    unauthorized.count = 2;
    unauthorized.force_unauthorized = true;
    fake.set_knob(FakeRoute::Metadata, unauthorized);
    FakeKnob no_tag;
    no_tag.omit_etag = true;
    // Queued behind the first knob, so it takes effect only once that one's two requests are
    // spent: the metadata answers below are 401, 401, 200 without a tag, then 200 with one.
    fake.set_knob(FakeRoute::Metadata, no_tag);

    // The same path with alt=media counts as the download route, so it succeeds and leaves the
    // metadata knobs untouched.
    EXPECT_EQ(send("GET", fake.api_base() + "/files/" + id + "?alt=media", {bearer}).status, 200);
    EXPECT_EQ(send("GET", url, {bearer}).status, 401);
    EXPECT_EQ(send("GET", url, {bearer}).status, 401);
    const Reply untagged = send("GET", url, {bearer});
    EXPECT_EQ(untagged.status, 200);
    EXPECT_EQ(untagged.headers.count("etag"), 0u);
    EXPECT_EQ(send("GET", url, {bearer}).headers.count("etag"), 1u);

    // Byte-level faults: a body shorter than announced, and one cut off in the middle.
    FakeKnob longer;
    // The file holds 5 bytes, so the connection closes long before the announced 70000000 have
    // arrived, and libcurl reports a partial file.
    longer.false_length = 70000000;
    fake.set_knob(FakeRoute::Download, longer);
    FakeKnob cut;
    cut.close_mid_body = true;
    fake.set_knob(FakeRoute::Download, cut);
    const std::string media = fake.api_base() + "/files/" + id + "?alt=media";
    const Reply announced = send("GET", media, {bearer});
    EXPECT_EQ(announced.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(announced.headers.at("content-length"), "70000000");
    const Reply half = send("GET", media, {bearer});
    EXPECT_EQ(half.code, CURLE_PARTIAL_FILE);
    // Half of the 5 bytes of "vault", rounded down, is 2.
    EXPECT_EQ(half.body, "va");
    // Both download knobs are spent by now, so the normal answer returns.
    EXPECT_EQ(send("GET", media, {bearer}).body, "vault");
}

TEST_F(FakeGoogleTest, StopEndsAStalledAnswer) {
    FakeKnob stall;
    stall.stall = true;
    fake.set_knob(FakeRoute::Revoke, stall);
    Reply reply;
    // send() blocks until the server closes the stalled connection, so it needs its own thread
    // while the test calls stop(). The reply is captured by reference and may be read only after
    // join().
    std::thread client([&] {
        reply = send("POST", fake.revoke_url(), {"Content-Type: application/x-www-form-urlencoded"}, "token=x");
    });
    while (fake.requests(FakeRoute::Revoke).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called only once the request is in the log; an earlier stop could close the server before
    // the request reached the stall.
    fake.stop();
    client.join();
    // libcurl's result when the connection closes without a single byte of response. The log stays
    // readable after stop(), and its status of 0 records that no answer was sent.
    EXPECT_EQ(reply.code, CURLE_GOT_NOTHING);
    EXPECT_EQ(fake.requests(FakeRoute::Revoke)[0].status, 0);
}

// Reads the code out of the authorization endpoint's redirect.
std::string code_from(const Reply& r) {
    const std::string& location = r.headers.at("location");
    const auto at = location.find("code=");
    const auto end = location.find('&', at);
    // Skips the 5 characters of "code=". When no '&' follows, end is npos and the resulting large
    // count makes substr run to the end of the string.
    std::string code = location.substr(at + 5, end - at - 5);
    std::string out;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '%') {
            // "%2F" gives the digits "2F", 47 in base 16, and so '/'. The code is decoded here
            // because the exchange encodes it again; otherwise its '%' would be sent as %25.
            out.push_back(static_cast<char>(std::stoi(code.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(code[i]);
        }
    }
    return out;
}

TEST_F(FakeGoogleTest, TokenExchangeChecksPkceRedirectAndClient) {
    // The challenge computed apart from the fake (Python's hashlib and base64url).
    const std::string verifier = "dBjftJeZ4CVP-mJ92K1qwvFkasc6WwlGlFnkgjXrGvE";
    const std::string challenge = "6AFBCM8BxvVFFXIUXHb38FCDOadD3eJ6Qy4tieq1rm8";
    const std::string redirect = "http://127.0.0.1:4321";
    const FakeGoogleOptions& o = fake.options();
    // Each call obtains a new code. The state contains an escaped slash, so the redirect check
    // also shows that the fake escapes it again on the way back.
    const auto authorize = [&] {
        return send("GET", fake.auth_url() + "?response_type=code&client_id=" + encode(o.client_id) +
                               "&redirect_uri=" + encode(redirect) + "&state=st%2Fate&code_challenge=" + challenge +
                               "&code_challenge_method=S256&scope=" + encode(o.scope) +
                               "&access_type=offline&prompt=consent");
    };
    // The verifier is the only value sent without encode(), which is harmless because the
    // verifiers used here contain only unreserved characters.
    const auto exchange = [&](const std::string& code, const std::string& v, const std::string& r,
                              const std::string& secret) {
        return send("POST", fake.token_url(), {"Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=authorization_code&code=" + encode(code) + "&redirect_uri=" + encode(r) +
                        "&client_id=" + encode(o.client_id) + "&client_secret=" + encode(secret) +
                        "&code_verifier=" + v);
    };
    struct Case {
        std::string name;
        std::string verifier;
        std::string redirect;
        std::string secret;
        long status;
        std::string error;
    };
    // Each failing case changes one input. The first verifier differs from the right one only in
    // its last character, F instead of E.
    const std::vector<Case> cases = {
        {"verifier of another challenge", "dBobrGhY3OHZ-jS54V6xqyZwtqw5ZlaGjKvsztKmDqV", redirect, o.client_secret, 400,
         "invalid_grant"},
        {"other redirect", verifier, "http://127.0.0.1:4322", o.client_secret, 400, "invalid_grant"},
        {"wrong secret", verifier, redirect, "nope", 401, "invalid_client"},
        {"right", verifier, redirect, o.client_secret, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A code of its own for every case, so that a refusal comes from the changed value and not
        // from a code already used.
        const Reply auth = authorize();
        ASSERT_EQ(auth.status, 302);
        // rfind with position 0 can match only at the start, so this checks that the location
        // begins with the redirect address, then the state, then the code.
        EXPECT_EQ(auth.headers.at("location").rfind(redirect + "?state=st%2Fate&code=", 0), 0u);
        const Reply r = exchange(code_from(auth), c.verifier, c.redirect, c.secret);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.error.empty()) {
            EXPECT_NE(r.body.find("\"error\":\"" + c.error + "\""), std::string::npos);
        }
        if (c.status == 200) {
            EXPECT_NE(r.body.find("\"refresh_token\":\"1//fake-refresh-"), std::string::npos);
            // A code is single-use.
            EXPECT_EQ(exchange(code_from(auth), c.verifier, c.redirect, c.secret).status, 400);
        }
    }
    EXPECT_EQ(fake.authorizations().back().param("access_type"), "offline");
    EXPECT_FALSE(fake.requests(FakeRoute::Token).back().has_authorization);

    // The last case was the only exchange that succeeded, so the newest entry belongs to the grant
    // it created and not to the one from SetUp.
    const std::string refresh = fake.tokens().back().refresh_token;
    const auto refresh_with = [&](const std::string& extra) {
        return send("POST", fake.token_url(), {"Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=refresh_token&refresh_token=" + encode(refresh) + "&client_id=" + encode(o.client_id) +
                        "&client_secret=" + encode(o.client_secret) + extra);
    };
    // A renewal answers with a new access token only, so the client has to keep the refresh token
    // it already holds.
    const Reply renewed = refresh_with("");
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.body.find("refresh_token"), std::string::npos);
    // The fake refuses a refresh request that names a scope, even the one that was granted.
    EXPECT_EQ(refresh_with("&scope=" + encode(o.scope)).status, 400);
    fake.revoke(refresh);
    const Reply revoked = refresh_with("");
    EXPECT_EQ(revoked.status, 400);
    EXPECT_NE(revoked.body.find("\"error\":\"invalid_grant\""), std::string::npos);
}

TEST_F(FakeGoogleTest, TokenAnswerKnobsShapeTheJson) {
    FakeKnob huge;
    // Larger than the biggest unsigned 64-bit value, 18446744073709551615, so it can be carried
    // only as text. The check below expects the digits unchanged in the JSON.
    huge.expires_in = "99999999999999999999";
    huge.omit_fields = {"refresh_token", "scope"};
    fake.set_knob(FakeRoute::Token, huge);
    // Issues tokens directly, without a request to the token route, so the knob set above is still
    // there for the refresh below.
    const std::string refresh = fake.issue_tokens().second;
    const FakeGoogleOptions& o = fake.options();
    const Reply r = send("POST", fake.token_url(), {"Content-Type: application/x-www-form-urlencoded"},
                         "grant_type=refresh_token&refresh_token=" + encode(refresh) +
                             "&client_id=" + encode(o.client_id) + "&client_secret=" + encode(o.client_secret));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"expires_in\":99999999999999999999,"), std::string::npos);
    EXPECT_EQ(r.body.find("scope"), std::string::npos);
}

TEST_F(FakeGoogleTest, TestBrowserFollowsTheRedirectToTheListener) {
    // The fake's own base stands in for the loopback listener: an unknown path answers 404.
    const FakeGoogleOptions& o = fake.options();
    const std::string url =
        fake.auth_url() + "?response_type=code&client_id=" + encode(o.client_id) +
        "&redirect_uri=" + encode(fake.base_url()) + "&state=s&code_challenge=" +
        "6AFBCM8BxvVFFXIUXHb38FCDOadD3eJ6Qy4tieq1rm8&code_challenge_method=S256&scope=" + encode(o.scope);
    TestBrowser browser;
    browser.set_before_callback({"/favicon.ico"});
    // As the program's URL opener would call it.
    browser.launcher()({"xdg-open", url});
    // Joins the visiting thread, so the visits and the request log are complete before they are
    // read.
    const auto visits = browser.wait();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].auth_status, 302);
    EXPECT_EQ(visits[0].callback_status, 404);
    EXPECT_EQ(visits[0].error, "");
    const auto log = fake.requests();
    // One request each for the authorization endpoint, the favicon and the callback, in that
    // order; the callback's record shows that the state survived the redirect.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].path, "/favicon.ico");
    EXPECT_EQ(log[2].query_value("state"), "s");
}

}  // namespace
}  // namespace tarnwick::testing
