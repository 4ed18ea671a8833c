// The HTTP transport against a raw loopback server that answers byte for byte as each case
// scripts it, so that lengths, early closes, stalls and redirects are exactly what the case says.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/audit_log.h"
#include "curl_init.h"
#include "drive/http.h"
#include "drive/paths.h"
#include "drive/settings.h"
#include "support/local_env.h"
#include "url.h"

namespace tarnwick::drive {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Exercises the HTTP client end to end over real loopback sockets, then checks the text helpers
// and the settings override that go with it. A case gives RawServer a lambda, sends a request
// through the fixture's send(), and compares the result with what the lambda wrote. The server's
// single thread reads and records a request before it calls the lambda, so whatever a lambda
// captures by reference is shared with that thread and must be declared before the server.
// Destroying the server joins the thread, so a lambda has to return for its test to end. The wipe
// and settings tests also change process-wide state, which they put back at their end.
struct SeenRequest {
    std::string head;  // request line and headers, as sent
    std::size_t body_size = 0;
};

// Accepts connections on 127.0.0.1 one after another and lets the case's function answer each.
class RawServer {
  public:
    using Answer = std::function<void(tcp::socket&, const SeenRequest&)>;

    explicit RawServer(Answer answer)
        : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Started in the constructor body because run() uses members declared after thread_, which
        // are initialised only by then. The acceptor is already listening, so a client may connect
        // before the thread reaches accept().
        thread_ = std::thread([this] { run(); });
    }
    ~RawServer() {
        // Must be set before the connection below. Otherwise run() would take that connection for
        // a client and wait for a request head, while the join waits for run() with the socket
        // still open.
        stopping_ = true;
        asio::error_code ec;
        // Wakes the blocking accept with a connection of our own.
        tcp::socket poke(io_);
        poke.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
        // Also waits for an answer still in progress, so a lambda that blocks holds up the end of
        // the test.
        thread_.join();
    }

    // The acceptor is bound to port 0, which lets the system pick a free port; the real number has
    // to be read back from the socket.
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }
    // Counts accepted connections, including those that close before sending a full head. The
    // destructor's own wake-up connection is not counted, since run() checks stopping_ first.
    int connections() const { return connections_.load(); }
    // Returns a copy taken under the lock, because the server thread may still be appending. A
    // request is recorded before it is answered, so a client that has its answer will find its
    // request here.
    std::vector<SeenRequest> seen() {
        std::lock_guard g(mutex_);
        return seen_;
    }

  private:
    void run() {
        while (true) {
            // Local to the loop, so the connection closes when the iteration ends. That close
            // marks the end of a body sent without Content-Length, and cuts short one that
            // announced more than was written.
            tcp::socket socket(io_);
            asio::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            ++connections_;
            SeenRequest request;
            asio::streambuf buffer;
            // read_until may take in more than the head. It returns the length up to and including
            // the blank line, and anything in the buffer beyond that is already body.
            const std::size_t head_end = asio::read_until(socket, buffer, "\r\n\r\n", ec);
            // The client left without a complete head: nothing is recorded or answered, and the
            // server goes on to the next connection.
            if (ec) continue;
            std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            request.head = all.substr(0, head_end);
            std::size_t length = 0;
            const auto pos = lower(request.head).find("content-length:");
            // Lowering the case keeps the length, so the position found also fits the original
            // text. The 15 skips "content-length:", and stoul skips the space after it. Without
            // the header the length stays 0, as for a plain GET.
            if (pos != std::string::npos) length = std::stoul(request.head.substr(pos + 15));
            std::size_t have = all.size() - head_end;
            // Fetches only what read_until did not: with a 200-byte head, 512 bytes buffered and a
            // length of 1000, 312 body bytes are here and 688 are still to come. The body is taken
            // off the socket before answering, because closing with unread data can reset the
            // connection and lose the answer.
            if (have < length) {
                std::vector<char> rest(length - have);
                asio::read(socket, asio::buffer(rest), ec);
                have = length;
            }
            request.body_size = have;
            {
                std::lock_guard g(mutex_);
                seen_.push_back(request);
            }
            answer_(socket, request);
        }
    }

    static std::string lower(std::string s) {
        // tolower is undefined for negative values, which a plain char can hold, hence the detour
        // through unsigned char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    Answer answer_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Atomic because the destroying thread writes it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

void write_all(tcp::socket& s, std::string_view text) {
    // The error is taken and dropped: a client may hang up in the middle of an answer, and an
    // exception leaving the server thread would end the whole test program.
    asio::error_code ec;
    asio::write(s, asio::buffer(text.data(), text.size()), ec);
}

// Writes n bytes of 'a' in large pieces; stops quietly once the peer has gone.
void write_filler(tcp::socket& s, std::size_t n) {
    const std::string chunk(1 << 20, 'a');
    asio::error_code ec;
    while (n > 0 && !ec) {
        // The last piece is whatever remains: 67108865 bytes go out as 64 pieces of 1 MiB and one
        // of a single byte.
        const std::size_t part = std::min(n, chunk.size());
        asio::write(s, asio::buffer(chunk.data(), part), ec);
        n -= part;
    }
}

// Whether the peer closed: a read that ends (EOF or reset) before the deadline.
bool peer_closes(tcp::socket& s) {
    char c;
    asio::error_code ec;
    // Blocks while the peer stays connected and silent, so the caller has to bound its own wait. A
    // byte that arrives gives false.
    s.read_some(asio::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
}

class DriveHttp : public ::testing::Test {
  protected:
    // Runs the client's coroutine on the pool and blocks the test thread until it finishes; get()
    // also rethrows anything the coroutine threw. The client is a local that outlives the wait. An
    // error result means there is no usable response, whereas trouble with the body comes inside a
    // response as body_error.
    Result<HttpResponse, std::string> send(HttpRequest request, HttpClientOptions options = loopback_options()) {
        auto client = HttpClient::build(options);
        EXPECT_TRUE(client.has_value());
        return asio::co_spawn(pool_, (*client)->send(std::move(request)), asio::use_future).get();
    }
    static HttpClientOptions loopback_options() {
        HttpClientOptions o;
        o.allow_loopback_http = true;
        return o;
    }
    // The default limit is the one for JSON answers, 1048576 bytes as the oversize listing below
    // shows. Download tests pass their own.
    static HttpRequest get(std::string url, std::size_t limit = kJsonBodyLimit) {
        HttpRequest r;
        r.url = std::move(url);
        r.body_limit = limit;
        return r;
    }
    asio::thread_pool pool_{2};
};

TEST_F(DriveHttp, ReadsStatusHeadersAndBodyAndSendsNoExpectHeader) {
    RawServer server([](tcp::socket& s, const SeenRequest&) {
        write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nETag: \"v1\"\r\nX-Other: a b\r\n\r\n{\"id\":\"f\"}\n");
    });
    HttpRequest request = get(server.url("/files?q=1"));
    request.method = "PATCH";
    request.headers = {"Content-Type: application/octet-stream"};
    request.bearer = SecretString("tok-abc", 7);
    std::string big(2 * 1024 * 1024, 'z');  // over the size where curl would wait for 100-continue
    request.body.append(big);
    auto r = send(std::move(request));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.view()), "{\"id\":\"f\"}\n");
    EXPECT_EQ(read_etag_header(*r), "\"v1\"");
    // Sent as X-Other and asked for as X-OTHER: the lookup ignores case, drops the space after the
    // colon and keeps the one inside the value.
    EXPECT_EQ(r->header("X-OTHER").value_or(""), "a b");
    // Ten characters of JSON and the newline.
    EXPECT_EQ(r->content_length, 11u);
    ASSERT_EQ(server.seen().size(), 1u);
    const SeenRequest seen = server.seen()[0];
    EXPECT_TRUE(seen.head.starts_with("PATCH /files?q=1 HTTP/1.1\r\n")) << seen.head;
    EXPECT_NE(seen.head.find("\r\nAuthorization: Bearer tok-abc\r\n"), std::string::npos);
    // RawServer never sends an interim 100 answer, so a client that asked for one would only stall
    // before its body.
    EXPECT_EQ(seen.head.find("Expect"), std::string::npos);
    EXPECT_EQ(seen.body_size, big.size());
}

TEST_F(DriveHttp, DownloadCapHoldsAtExactlyTheLimit) {
    struct Case {
        const char* name;
        std::size_t size;
        bool announce;
        std::optional<std::string> error;
    };
    // The two oversize rows fail in different places. An announced length is refused by comparing
    // numbers, so the message names both sizes; an unannounced one shows only once the stream
    // passes the cap, so the message names the cap alone. 67108864 is 64 * 1024 * 1024.
    const Case cases[] = {
        {"exactly the limit, announced", kDownloadBodyLimit, true, std::nullopt},
        {"exactly the limit, unannounced", kDownloadBodyLimit, false, std::nullopt},
        {"one byte over, unannounced", kDownloadBodyLimit + 1, false,
         "Other(\"Remote vault stream exceeded maximum allowed size (67108864 bytes)\")"},
        {"one byte over, announced", kDownloadBodyLimit + 1, true,
         "Other(\"Remote vault exceeds maximum allowed size (67108865 > 67108864 bytes)\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](tcp::socket& s, const SeenRequest&) {
            if (c.announce) {
                write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
            } else {
                // With no length given, the body runs until the connection closes, so the client
                // cannot know the size in advance.
                write_all(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            }
            write_filler(s, c.size);
        });
        // The download's own time-out: 64 MiB can take longer than the default 10 s on a loaded machine.
        HttpRequest request = get(server.url(), kDownloadBodyLimit);
        request.timeout = kTransferRequestTimeout;
        auto r = send(std::move(request));
        // Even an oversize download comes back as a response; read_body_capped is what turns it
        // into an error.
        ASSERT_TRUE(r.has_value()) << r.error();
        auto body = read_body_capped(std::move(*r), kDownloadBodyLimit);
        if (c.error.has_value()) {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error().fmt(), *c.error);
        } else {
            ASSERT_TRUE(body.has_value()) << body.error().fmt();
            EXPECT_EQ(body->size(), c.size);
        }
    }
}

TEST_F(DriveHttp, AnnouncedOversizeFailsBeforeTheBody) {
    // The server thread sees the close some time after the client gave up: wait for its verdict.
    std::promise<bool> closed_before_body;
    RawServer server([&](tcp::socket& s, const SeenRequest&) {
        write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 70000000\r\n\r\n");
        // No body byte is ever written, so a client that closes here can only have decided from
        // the announced length.
        closed_before_body.set_value(peer_closes(s));
    });
    auto r = send(get(server.url(), kDownloadBodyLimit));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->body.empty());
    auto body = read_body_capped(std::move(*r), kDownloadBodyLimit);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().fmt(), "Other(\"Remote vault exceeds maximum allowed size (70000000 > 67108864 bytes)\")");
    auto verdict = closed_before_body.get_future();
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(verdict.get());
}

TEST_F(DriveHttp, ErrorAndJsonBodiesAreCutAtTheirCaps) {
    struct Case {
        const char* name;
        const char* status;
        std::size_t size;
        // Compared only where body_error is false; the 0 of the refused listing is not checked.
        std::size_t kept;
        bool body_error;
    };
    // The status decides what too much means. The 5 MiB error body is over the JSON limit as well,
    // yet it is cut to its first 64 KiB without an error, while a 200 answer over 1 MiB is
    // refused, since JSON cut short would be useless.
    const Case cases[] = {
        {"error body kept to 64 KiB", "500 Internal Server Error", 5 * 1024 * 1024, kErrorBodyKeep, false},
        {"short error body whole", "403 Forbidden", 100, 100, false},
        {"oversize listing refused", "200 OK", 3 * 1024 * 1024, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](tcp::socket& s, const SeenRequest&) {
            write_all(s, std::string("HTTP/1.1 ") + c.status + "\r\nConnection: close\r\n\r\n");
            write_filler(s, c.size);
        });
        auto r = send(get(server.url()));
        ASSERT_TRUE(r.has_value()) << r.error();
        if (c.body_error) {
            ASSERT_TRUE(r->body_error.has_value());
            EXPECT_EQ(r->body_error->fmt(),
                      "Other(\"Remote vault stream exceeded maximum allowed size (1048576 bytes)\")");
        } else {
            EXPECT_FALSE(r->body_error.has_value());
            EXPECT_EQ(r->body.size(), c.kept);
        }
    }
}

TEST_F(DriveHttp, RedirectIsATransportFailureAndItsLocationIsNeverReached) {
    // Built first because the redirect needs its port, and kept running so that a followed
    // redirect would really arrive and be counted.
    RawServer elsewhere(
        [](tcp::socket& s, const SeenRequest&) { write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    const std::string location = elsewhere.url("/steal");
    RawServer server([&](tcp::socket& s, const SeenRequest&) {
        write_all(s, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    });
    HttpRequest request = get(server.url());
    // Gives the request a credential that a followed redirect could carry to the other server.
    request.bearer = SecretString("tok-secret", 10);
    auto r = send(std::move(request));
    // A redirect fails the send itself instead of coming back as a response with status 302.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Redirect answer (302 Found) not followed");
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(DriveHttp, BrokenAnswersAreBodyErrorsThatKeepTheStatus) {
    struct Case {
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"files\":"},
        {"closed mid-body of an error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning closes the socket with the promised 100 bytes unfinished: the first row
        // delivers only 9 of them.
        RawServer server([&](tcp::socket& s, const SeenRequest&) { write_all(s, c.answer); });
        auto r = send(get(server.url()));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_NE(r->status, 0);
        // The status line did arrive, so send() succeeds and the break is reported beside the
        // status. Its kind is NetworkError, unlike the Other used for oversize bodies.
        ASSERT_TRUE(r->body_error.has_value());
        EXPECT_EQ(r->body_error->kind, DriveError::Kind::NetworkError);
    }
}

// What libcurl frees, it frees through the wiping allocator: every block is zero when it goes back
// to the heap, so neither a composed request with its bearer header or form nor an answer with
// fresh tokens outlives the transfer.
std::atomic<int> g_freed_blocks{0};
// Both counters are atomic because blocks can be freed on a pool thread while the test thread
// reads the counts.
std::atomic<int> g_unwiped_blocks{0};

void look_at_freed_block(void* block, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    // One non-zero byte is enough to count the block as unwiped. The look has to come before
    // std::free, after which reading the block is undefined.
    if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) ++g_unwiped_blocks;
    ++g_freed_blocks;
    // The hook itself gives the block back to the heap, so a replacement hook must do so too or
    // every block leaks.
    std::free(block);
}

TEST_F(DriveHttp, EveryBlockLibcurlFreesIsWipedFirst) {
    struct Case {
        const char* name;
        std::string answer;  // empty: the connection closes unanswered
        std::string method;
        std::string body;
    };
    const std::string token_answer = "{\"access_token\":\"ya29.answer-secret-xyz\",\"expires_in\":3599}";
    const Case cases[] = {
        {"a bearer request and a token answer",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(token_answer.size()) + "\r\n\r\n" + token_answer, "GET",
         ""},
        {"a refresh form", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "POST",
         "grant_type=refresh_token&refresh_token=1%2F%2Frefresh-secret-def"},
        {"an error answer", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 25\r\n\r\n{\"error\":\"invalid_grant\"}",
         "POST", "refresh_token=1%2F%2Frefresh-secret-def"},
        {"a redirect",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/?code=4%2Fsecret\r\nContent-Length: 0\r\n\r\n", "GET", ""},
        {"closed unanswered", "", "GET", ""},
    };
    // Applies to the whole process until it is taken out at the end of the test.
    tarnwick::testing::set_curl_release(look_at_freed_block);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, so that an unwiped block is reported under the row that caused it.
        g_freed_blocks = 0;
        g_unwiped_blocks = 0;
        RawServer server([&](tcp::socket& s, const SeenRequest&) {
            if (!c.answer.empty()) write_all(s, c.answer);
        });
        HttpRequest request = get(server.url("/token?x=1"));
        request.method = c.method;
        request.bearer = SecretString("ya29.bearer-secret-abc", 22);
        request.body.append(c.body);
        (void)send(std::move(request));
        // Without this the next check would pass even if the hook were never called.
        EXPECT_GT(g_freed_blocks.load(), 0);
        EXPECT_EQ(g_unwiped_blocks.load(), 0);
    }
    // The address parser's blocks go the same way.
    g_freed_blocks = 0;
    g_unwiped_blocks = 0;
    EXPECT_TRUE(url::parse("http://127.0.0.1:9/callback?code=4%2Fsecret-code&state=abc").has_value());
    EXPECT_GT(g_freed_blocks.load(), 0);
    EXPECT_EQ(g_unwiped_blocks.load(), 0);
    // The checks above are EXPECTs, which do not leave the test, so the hook is removed even after
    // a failure.
    tarnwick::testing::set_curl_release(nullptr);
}

TEST_F(DriveHttp, ClosedBeforeAnyStatusIsATransportFailure) {
    // Not one byte of status is sent, so there is no response to attach a body error to and send()
    // itself fails.
    RawServer server([](tcp::socket& s, const SeenRequest&) { s.close(); });
    auto r = send(get(server.url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
}

TEST_F(DriveHttp, StalledTransferEndsOnItsTimeoutOrCancel) {
    for (const bool by_cancel : {false, true}) {
        SCOPED_TRACE(by_cancel ? "cancelled" : "timed out");
        // Keeps the server's connection open until the client has given up; otherwise the early
        // close, not the timeout or the cancel, would end the transfer.
        std::atomic<bool> release{false};
        RawServer server([&](tcp::socket& s, const SeenRequest&) {
            // Two of ten promised bytes: the status is in, so the stall falls in the body and
            // shows up as body_error.
            write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
            while (!release.load()) std::this_thread::sleep_for(10ms);
        });
        HttpRequest request = get(server.url());
        std::thread canceller;
        if (by_cancel) {
            request.cancel = make_cancel_flag();
            // Copies the shared flag, because the request is moved into send() before the flag is
            // set. The 200 ms leave time for the headers to arrive and are far below the default
            // timeout.
            canceller = std::thread([flag = request.cancel] {
                std::this_thread::sleep_for(200ms);
                flag->store(true);
            });
        } else {
            request.timeout = 300ms;
        }
        auto r = send(std::move(request));
        // Joined before the assertions, since leaving the test with a joinable std::thread
        // terminates the program.
        if (canceller.joinable()) canceller.join();
        // Must also come before the assertions: a failing ASSERT returns at once, and the server's
        // destructor would then wait forever on the loop in the lambda.
        release = true;
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(r->body_error.has_value());
        if (by_cancel) {
            EXPECT_EQ(r->body_error->fmt(), "NetworkError(\"Request cancelled\")");
        } else {
            EXPECT_NE(r->body_error->text.find("Operation timed out"), std::string::npos) << r->body_error->text;
        }
    }
}

TEST_F(DriveHttp, RefusesPlainHttpAndForeignHostsWithoutSending) {
    RawServer server(
        [](tcp::socket& s, const SeenRequest&) { write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
    // Default options, so plain http is refused even though the address is loopback.
    HttpClientOptions https_only;
    auto plain = send(get(server.url()), https_only);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), "Refused to send a request that is not https");
    // The loopback option narrows as well as widens: in this mode even an https address is refused
    // when its host is not loopback.
    auto foreign = send(get("https://example.invalid/x"), loopback_options());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), "Refused to send a request beyond the loopback test server");
    EXPECT_EQ(server.connections(), 0);
}

TEST(DriveHttpText, StatusTextEtagAndPercentEncoding) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");

    struct EtagCase {
        const char* name;
        std::optional<std::string> header;
        std::string expected;
    };
    // Quotes, a weak W/ prefix and tabs come through unchanged. A control byte or a byte above
    // 0x7E makes the whole value empty; it is not cut or cleaned up.
    const EtagCase etags[] = {
        {"absent", std::nullopt, ""},
        {"quoted", "\"abc\"", "\"abc\""},
        {"tab kept", "W/\"a\tb\"", "W/\"a\tb\""},
        {"byte above 0x7E", "\"caf\xC3\xA9\"", ""},
        {"control byte", std::string("\"a\x01\""), ""},
    };
    for (const EtagCase& c : etags) {
        SCOPED_TRACE(c.name);
        HttpResponse r;
        if (c.header.has_value()) r.headers.emplace_back("etag", *c.header);
        EXPECT_EQ(read_etag_header(r), c.expected);
    }

    EXPECT_EQ(percent_encode("'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false"),
              "%27appDataFolder%27%20in%20parents%20and%20name%3D%27Tarnwick_data.enc%27%20and%20trashed%3Dfalse");
    // Letters, digits and - . _ ~ stay as they are. The rest is encoded byte by byte in upper-case
    // hex, so the two UTF-8 bytes of one accented letter become two escapes, and a space becomes
    // %20, not a plus sign.
    EXPECT_EQ(percent_encode("Az09-._~/+\xC3\xA9"), "Az09-._~%2F%2B%C3%A9");
}

TEST(DriveSettings, OverrideCountsOnlyWithLoopbackUrls) {
    const std::string good =
        R"({"auth_uri":"http://127.0.0.1:1/auth","token_uri":"http://localhost:1/token","revoke_uri":"http://[::1]:1/revoke",)"
        R"("api_base":"http://127.0.0.1:1/drive/v3","upload_base":"http://127.0.0.1:1/upload/drive/v3","client_id":"test-id"})";
    auto parsed = parse_google_override(good);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->loopback);
    EXPECT_EQ(parsed->client_id, "test-id");
    // The override text has no scope, so the built-in one stays in place.
    EXPECT_EQ(parsed->scope, "https://www.googleapis.com/auth/drive.appdata");

    struct Case {
        const char* name;
        std::string text;
    };
    const Case bad[] = {
        {"a real host",
         R"({"auth_uri":"https://accounts.google.com/o/oauth2/auth","token_uri":"http://127.0.0.1:1/t",)"
         R"("revoke_uri":"http://127.0.0.1:1/r","api_base":"http://127.0.0.1:1/a","upload_base":"http://127.0.0.1:1/u"})"},
        {"a look-alike host",
         R"({"auth_uri":"http://127.0.0.1.example.com/a","token_uri":"http://127.0.0.1:1/t",)"
         R"("revoke_uri":"http://127.0.0.1:1/r","api_base":"http://127.0.0.1:1/a","upload_base":"http://127.0.0.1:1/u"})"},
        {"another scheme",
         R"({"auth_uri":"file://127.0.0.1/a","token_uri":"http://127.0.0.1:1/t",)"
         R"("revoke_uri":"http://127.0.0.1:1/r","api_base":"http://127.0.0.1:1/a","upload_base":"http://127.0.0.1:1/u"})"},
        {"a URL missing", R"({"auth_uri":"http://127.0.0.1:1/a","token_uri":"http://127.0.0.1:1/t"})"},
        {"not JSON", "http://127.0.0.1:1/"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_google_override(c.text).has_value());
    }

    // The environment form ignores a non-loopback override with a WARN line.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarnwick-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Set before the override is applied, so that the WARN line lands in the audit log of this
    // temporary folder. The process id in its name keeps parallel test runs apart.
    set_data_dir_override(dir);
    test::set_env("TARNWICK_GOOGLE_OVERRIDE", bad[0].text);
    apply_google_override_from_environment();
    // A refused override leaves the built-in settings in force.
    EXPECT_FALSE(google_settings().loopback);
    EXPECT_EQ(google_settings().api_base, "https://www.googleapis.com/drive/v3");
    std::stringstream text;
    {
        // Closed before the folder goes: Windows refuses to remove an open file.
        std::ifstream log(core::audit_log_path());
        text << log.rdbuf();
    }
    EXPECT_NE(text.str().find("[WARN] Ignoring TARNWICK_GOOGLE_OVERRIDE: not a set of loopback URLs"),
              std::string::npos);
    test::set_env("TARNWICK_GOOGLE_OVERRIDE", good);
    apply_google_override_from_environment();
    EXPECT_TRUE(google_settings().loopback);
    // The override, the variable and the data folder are process-wide and would leak into later
    // tests. The folder is deleted last, once nothing is directed to it. Only EXPECTs follow the
    // setup, so this cleanup is reached even after a failed check.
    clear_google_override();
    test::unset_env("TARNWICK_GOOGLE_OVERRIDE");
    clear_data_dir_override();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::drive
