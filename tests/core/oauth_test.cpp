/*
 * Checks OAuth sign-in at two levels. The first tests call the building blocks directly with
 * literal input: callback classification, HTTP answers, PKCE, token answers and expiry arithmetic.
 * The SignIn tests then run the whole flow against a local fake server and a scripted browser: the
 * sign-in URL is opened, the callback arrives at the loopback listener, the code is exchanged, and
 * the tokens land in a sealed cache file. Server addresses, clock and browser launcher are
 * process-wide overrides, so the fixture installs them before each test and removes them
 * afterwards.
 */
#include "drive/oauth.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "browser.h"
#include "core/paths.h"
#include "drive/client.h"
#include "drive/settings.h"
#include "drive/token_codec.h"
#include "storage/envelope.h"
#include "storage/seal.h"
#include "support/fake_google.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::drive {
namespace {

using CK = CallbackVerdict::Kind;
using namespace std::chrono_literals;

// The final A matters to the one-character-off case: A and B there differ only in bits a lenient
// base64url decoder drops, so the state has to be compared as text, not as decoded bytes.
constexpr std::string_view kState = "aGVsbG8tc3RhdGUtdGV4dA";

// Builds a request head that ends in the blank line HTTP requires. Cases needing another method or
// a malformed target spell out their request instead.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(OAuthCallback, EachRequestGetsItsVerdict) {
    const std::string s(kState);
    struct Case {
        const char* name;
        std::string request;
        CK expected;
    };
    // The table fixes the order of precedence. The request line is judged first, then the state,
    // where the first of two state parameters counts; only with a matching state does an error win
    // over a code. An empty code is treated like an absent one. The favicon request has no state,
    // so it is BadState and not Invalid.
    const std::vector<Case> cases = {
        {"the callback", get("/?state=" + s + "&code=4/abc"), CK::Code},
        {"path not examined", get("/any/path?code=c&state=" + s), CK::Code},
        {"favicon", get("/favicon.ico"), CK::BadState},
        {"state one character off", get("/?code=c&state=" + s.substr(0, s.size() - 1) + "B"), CK::BadState},
        {"state longer", get("/?code=c&state=" + s + "x"), CK::BadState},
        {"wrong first state, right second", get("/?code=c&state=x&state=" + s), CK::BadState},
        {"right first state, wrong second", get("/?code=c&state=" + s + "&state=x"), CK::Code},
        {"error and code", get("/?code=c&error=access_denied&state=" + s), CK::Denied},
        {"empty code", get("/?code=&state=" + s), CK::MissingCode},
        {"no code", get("/?state=" + s), CK::MissingCode},
        {"POST", "POST /?code=c&state=" + s + " HTTP/1.1\r\n\r\n", CK::Invalid},
        {"lower-case get", "get /?code=c&state=" + s + " HTTP/1.1\r\n\r\n", CK::Invalid},
        {"target without slash", "GET x HTTP/1.1\r\n\r\n", CK::Invalid},
        {"not UTF-8", "GET /?state=\xff HTTP/1.1\r\n\r\n", CK::Invalid},
        {"garbage", "\r\n\r\n", CK::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_callback(c.request, kState).kind, c.expected);
    }
    // Query values are form-decoded: in 4%2Fab+c the %2F becomes a slash and the plus a space,
    // giving "4/ab c".
    const auto code = classify_callback(get("/?state=" + s + "&code=4%2Fab+c"), kState);
    EXPECT_EQ(code.code.view(), "4/ab c");
    EXPECT_EQ(classify_callback(get("/?error=access_denied&state=" + s), kState).error, "access_denied");
}

TEST(OAuthCallback, AnswersAreCompleteHttpMessages) {
    const std::string bad = *callback_answer(CK::BadState);
    // The whole message is compared, so a changed body also needs a new Content-Length. Here the
    // body is 58 bytes.
    EXPECT_EQ(bad,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 58\r\n\r\nInvalid or missing OAuth state parameter; request ignored.");
    EXPECT_EQ(kCompleteBody.size(), 87u);
    EXPECT_EQ(kInvalidRequestBody.size(), 31u);
    EXPECT_TRUE(callback_answer(CK::Code)->ends_with("Content-Length: 87\r\n\r\n" + std::string(kCompleteBody)));
    // An Unparsable verdict has no answer at all, so a caller must test the optional before using
    // it.
    EXPECT_EQ(callback_answer(CK::Unparsable), std::nullopt);
}

TEST(OAuthPkce, VerifierIs43CharactersAndTheChallengeIsItsS256) {
    const Pkce p = make_pkce();
    // 32 bytes in unpadded base64url take 43 characters: ten groups of three bytes give 40, and
    // the last two bytes give 3. That is also the shortest verifier PKCE allows.
    EXPECT_EQ(p.verifier.size(), 43u);
    // The hash is taken over the verifier's text, not over the random bytes behind it, because the
    // server only ever sees the text.
    EXPECT_EQ(p.challenge, base64url(storage::sha256({p.verifier.bytes()})));
    EXPECT_EQ(p.verifier.view().find_first_of("+/="), std::string_view::npos);
    EXPECT_TRUE(constant_time_str_eq("abc", "abc"));
    EXPECT_FALSE(constant_time_str_eq("abc", "abd"));
    // Inputs of different length must compare unequal even when one is a prefix of the other.
    EXPECT_FALSE(constant_time_str_eq("abc", "abcd"));
}

// Reduces an answer to one comparable string: "ok", or the reason that would be shown for a failed
// exchange.
std::string answer_text(long status, std::string_view body) {
    auto r = read_token_answer(status, test::as_bytes(body));
    return r.has_value() ? "ok" : r.error().exchange_reason();
}

TEST(OAuthTokenAnswer, FailuresNameTheStatusAndCodeNeverTheBody) {
    // Each body carries a marker text. Only a plain error code may be repeated next to the status;
    // the description, an HTML page, or an error value containing spaces must not appear.
    EXPECT_EQ(answer_text(400, R"({"error":"invalid_grant","error_description":"tok-secret-1"})"),
              "400 Bad Request (invalid_grant)");
    EXPECT_EQ(answer_text(500, "<html>tok-secret-2</html>"), "500 Internal Server Error");
    EXPECT_EQ(answer_text(400, R"({"error":"tok secret 3 with spaces"})"), "400 Bad Request");
    EXPECT_EQ(answer_text(200, R"({"refresh_token":"tok-secret-4"})"), "token answer without access_token");
    // This JSON breaks off inside the token string. The parser's message may follow the prefix,
    // but it must not quote the input it stopped at.
    const std::string cut = answer_text(200, R"({"access_token":"tok-secret-5)");
    EXPECT_EQ(cut.rfind("invalid token answer: ", 0), 0u);
    EXPECT_EQ(cut.find("tok-secret"), std::string::npos);
}

TEST(OAuthTokenAnswer, ExpiryNeverOverflows) {
    // This number does not fit in 64 bits. The answer is still accepted, with a lifetime of 3600
    // seconds in place of the unusable one.
    auto huge = read_token_answer(200, test::as_bytes(R"({"access_token":"a","expires_in":99999999999999999999})"));
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->expires_in, 3600);
    // The largest 64-bit value does fit and is kept as it is, so the limit has to be applied when
    // it is added to the current time: the result stops at the last second of day 365 of year
    // 9999.
    auto max = read_token_answer(200, test::as_bytes(R"({"access_token":"a","expires_in":9223372036854775807})"));
    ASSERT_TRUE(max.has_value());
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const ExpiryTime clamped = expiry_after(now, *max->expires_in);
    EXPECT_EQ(clamped, (ExpiryTime{9999, 365, 23, 59, 59, 0, 0, 0, 0}));
    // An ordinary lifetime is plain addition: 1,700,000,000 + 3,600 = 1,700,003,600.
    EXPECT_EQ(expiry_unix_seconds(expiry_after(now, 3600)), 1'700'003'600);
    auto scoped = read_token_answer(200, test::as_bytes(R"({"access_token":"a","scope":"s1 s2"})"));
    EXPECT_EQ(scoped->scopes, (std::vector<std::string>{"s1", "s2"}));
}

// Runs every sign-in against the fake server on a small thread pool, while the test thread blocks
// on futures. Tests may change reg_ before calling start(), which reads it at that moment.
class SignIn : public test::StorageTest {
  protected:
    void SetUp() override {
        test::StorageTest::SetUp();
        // Expiries are checked against a frozen clock, so that no second passes during a case.
        drive::testing::set_clock([frozen = std::chrono::system_clock::now()] { return frozen; });
        ASSERT_TRUE(fake_.start());
        GoogleSettings s = build_google_settings();
        s.auth_uri = fake_.auth_url();
        s.token_uri = fake_.token_url();
        s.revoke_uri = fake_.revoke_url();
        s.api_base = fake_.api_base();
        s.upload_base = fake_.upload_base();
        s.client_id = fake_.options().client_id;
        s.client_secret = fake_.options().client_secret;
        s.project_id = "fake-project";
        s.scope = fake_.options().scope;
        ASSERT_TRUE(set_google_override(s));
        // Read back through the normal accessor, so the tests use the registration just as the
        // override delivers it.
        reg_ = google_settings();
        // The launcher takes the last argument as the URL to open. It captures this, so it must be
        // removed before the fixture is destroyed.
        browser::testing::set_launcher([this](const std::vector<std::string>& argv) { browser_.open(argv.back()); });
    }
    // Hooks are removed before the server stops, and the base fixture is torn down last, in
    // reverse of SetUp. GoogleTest also calls this after a failed assertion in SetUp, so it has to
    // cope with a partial setup.
    void TearDown() override {
        browser::testing::set_launcher({});
        drive::testing::set_clock({});
        clear_google_override();
        fake_.stop();
        test::StorageTest::TearDown();
    }

    // Starts the flow on the pool and returns at once, so a test can act while the sign-in waits.
    // Without a slot from the caller it supplies a fresh one, so the flow never receives null from
    // here.
    std::future<Result<SecretString, DriveError>> start(TokenCacheStore store, InteractiveOptions options = {},
                                                        core::SharedAuthUrlSlot slot = nullptr) {
        if (!slot) slot = std::make_shared<core::AuthUrlSlot>();
        return asio::co_spawn(
            pool_, run_interactive_authorization(options, reg_, {reg_.scope}, std::move(slot), std::move(store)),
            asio::use_future);
    }
    // "client", or the error's debug form.
    std::string authorize_text(TokenCacheStore store, GoogleSettings reg) {
        // Store and settings are parameters and not captures, so they live in the coroutine's own
        // frame across its suspensions.
        auto task = [](TokenCacheStore s, GoogleSettings r) -> asio::awaitable<std::string> {
            auto c = co_await authorize(std::move(s), std::move(r), nullptr);
            co_return c.has_value() ? std::string("client") : c.error().fmt();
        };
        return asio::co_spawn(pool_, task(std::move(store), std::move(reg)), asio::use_future).get();
    }
    static std::string error_of(const Result<SecretString, DriveError>& r) {
        return r.has_value() ? "signed in" : r.error().text;
    }
    // The text and whether the error says the sign-in was cancelled, which screens branch on.
    static std::pair<std::string, bool> outcome_of(const Result<SecretString, DriveError>& r) {
        // The flag is false on success too, so it has to be read together with the text.
        return {error_of(r), !r.has_value() && r.error().sign_in_cancelled()};
    }

    tarnwick::testing::FakeGoogle fake_;
    tarnwick::testing::TestBrowser browser_;
    // Declared after fake_ and browser_ and therefore destroyed before them: the pool's threads
    // are joined while both still exist. Two threads let two flows make progress at the same time.
    asio::thread_pool pool_{2};
    GoogleSettings reg_;
};

TEST_F(SignIn, TheBrowserFlowStoresSealedTokensAndSendsSecretsOnlyInTheForm) {
    const auto key = test::master_key_for();
    auto store = load_token_cache(dir() / core::kTokenCacheFile, test::kSaltText, key);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(asio::co_spawn(pool_, save_token_cache(std::string(test::kSaltText), *store, key), asio::use_future)
                    .get()
                    .has_value());
    // Makes the browser ask for the icon before it follows the callback, as real browsers may.
    browser_.set_before_callback({"/favicon.ico"});

    auto result = start(*store).get();
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    const auto visits = browser_.wait();
    ASSERT_EQ(visits.size(), 1u);
    // The browser's own request is refused without ending the flow, which then takes the callback.
    ASSERT_EQ(visits[0].before_callback.size(), 1u);
    EXPECT_EQ(visits[0].before_callback[0], (std::pair<long, std::string>{400, std::string(kBadStateBody)}));
    EXPECT_EQ(kBadStateBody.size(), 58u);
    EXPECT_EQ(visits[0].callback_status, 200);
    EXPECT_EQ(visits[0].callback_body, kCompleteBody);

    const auto auths = fake_.authorizations();
    ASSERT_EQ(auths.size(), 1u);
    // Google issues a refresh token only for offline access, and forcing the consent prompt makes
    // it issue one again for an account that has already agreed.
    EXPECT_EQ(auths[0].param("code_challenge_method"), "S256");
    EXPECT_EQ(auths[0].param("access_type"), "offline");
    EXPECT_EQ(auths[0].param("prompt"), "consent");
    // The listener is bound to the IPv4 loopback address alone.
    const auto redirect = auths[0].param("redirect_uri");
    ASSERT_TRUE(redirect.has_value());
    EXPECT_TRUE(redirect->starts_with("http://127.0.0.1:")) << *redirect;
    const auto token_requests = fake_.requests(tarnwick::testing::FakeRoute::Token);
    ASSERT_EQ(token_requests.size(), 1u);
    const auto verifier = token_requests[0].form_value("code_verifier");
    ASSERT_TRUE(verifier.has_value());
    EXPECT_EQ(verifier->size(), 43u);
    // Hashing the verifier from the token request must give the challenge from the earlier
    // authorization request, which ties the two requests to one flow.
    EXPECT_EQ(base64url(storage::sha256({test::as_bytes(*verifier)})), auths[0].param("code_challenge"));
    // The client secret travels in the form body, with no Authorization header beside it.
    EXPECT_FALSE(token_requests[0].has_authorization);
    EXPECT_EQ(token_requests[0].form_value("client_secret"), fake_.options().client_secret);

    const std::string file = test::read_file(dir() / core::kTokenCacheFile);
    EXPECT_EQ(storage::parse_envelope(test::as_bytes(file))->format_version, 4u);
    const auto issued = fake_.tokens();
    // Without this check the loop below would pass with nothing to search for.
    ASSERT_FALSE(issued.empty());
    for (const auto& t : issued) {
        EXPECT_EQ(file.find(t.access_token), std::string::npos);
        EXPECT_EQ(file.find(t.refresh_token), std::string::npos);
    }
    // Not finding the tokens in the raw bytes could also mean they were never saved. Opening the
    // file with the key shows that the refresh token is there, only sealed.
    auto decoded = decode_token_cache(test::as_bytes(file), *key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->tokens.at(reg_.scope).refresh_token->view(), issued.back().refresh_token);
}

TEST_F(SignIn, ANewSignInEndsTheWaitingOne) {
    InteractiveOptions quiet;
    quiet.open_browser = false;
    // A filled slot shows that the first flow has published its URL. With no browser opened, no
    // callback can finish it, so it is still waiting when the second one starts.
    auto slot = std::make_shared<core::AuthUrlSlot>();
    auto first = start(new_token_cache_store(), quiet, slot);
    while (!slot->read().has_value()) std::this_thread::yield();
    auto second = start(new_token_cache_store(), quiet);
    const std::pair<std::string, bool> cancelled{kCancelledText, true};
    // The first result is collected before cancel_authorization() is called. In the other order,
    // that call could have ended the first flow and the test would no longer show that the second
    // one did.
    EXPECT_EQ(outcome_of(first.get()), cancelled);
    cancel_authorization();
    EXPECT_EQ(outcome_of(second.get()), cancelled);
    // Neither flow got as far as exchanging a code.
    EXPECT_TRUE(fake_.requests(tarnwick::testing::FakeRoute::Token).empty());
}

TEST_F(SignIn, ACancelAfterTheTokenAnswerRevokesTheNewGrantAndStoresNothing) {
    const auto key = test::master_key_for();
    auto store = load_token_cache(dir() / core::kTokenCacheFile, test::kSaltText, key);
    ASSERT_TRUE(store.has_value());
    // Atomic because the flow, and with it the hook, runs on the pool while the count is read on
    // the test thread.
    std::atomic<int> hook_runs{0};
    // Cancels at the narrowest point: the server has already issued tokens, but the flow has not
    // stored them yet.
    testing::set_after_token_answer([&] {
        ++hook_runs;
        cancel_authorization();
    });
    auto result = start(*store).get();
    // The hook refers to local variables, so it is removed as soon as the flow has ended and
    // before they go out of scope.
    testing::set_after_token_answer({});
    EXPECT_EQ(hook_runs.load(), 1);
    EXPECT_EQ(outcome_of(result), (std::pair<std::string, bool>{kCancelledText, true}));
    const auto issued = fake_.tokens();
    ASSERT_EQ(issued.size(), 1u);
    const auto revokes = fake_.requests(tarnwick::testing::FakeRoute::Revoke);
    ASSERT_EQ(revokes.size(), 1u);
    // The refresh token is the one sent for revocation, since with Google this ends the whole
    // grant, access token included.
    EXPECT_EQ(revokes[0].form_value("token"), issued[0].refresh_token);
    EXPECT_TRUE(fake_.is_revoked(issued[0].refresh_token));
    // Both places have to stay empty: the store in memory and the cache file on disk.
    EXPECT_FALSE(asio::co_spawn(pool_, store->get(ScopeList{reg_.scope}), asio::use_future).get().has_value());
    EXPECT_FALSE(std::filesystem::exists(dir() / core::kTokenCacheFile));
}

TEST_F(SignIn, NoAnswerBeforeTheDeadlineEndsTheFlow) {
    InteractiveOptions quiet;
    quiet.open_browser = false;
    // The fixture's clock stands still, so these two seconds have to be measured by a different
    // one. Running out of time is reported as its own outcome, not as a cancellation.
    quiet.timeout = 2s;
    EXPECT_EQ(outcome_of(start(new_token_cache_store(), quiet).get()),
              (std::pair<std::string, bool>{kTimedOutText, false}));
}

TEST_F(SignIn, WithoutARegistrationNothingIsAsked) {
    GoogleSettings empty = reg_;
    empty.client_id.clear();
    empty.client_secret.clear();
    empty.project_id.clear();
    // start() passes reg_, so the emptied registration has to be put there. The flow must then
    // fail before it opens a browser or contacts the server.
    reg_ = empty;
    EXPECT_EQ(outcome_of(start(new_token_cache_store()).get()),
              (std::pair<std::string, bool>{kNotConfiguredText, false}));
    EXPECT_TRUE(browser_.wait().empty());
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SignIn, AuthorizeReusesAFreshTokenAndRefreshesOneAboutToExpire) {
    const auto [access, refresh] = fake_.issue_tokens();
    struct Case {
        const char* name;
        std::int64_t expires_in;
        std::size_t token_requests;
    };
    // The access token counts as expired from 60 s before its expiry on.
    for (const Case& c : {Case{"61 s left", 61, 0}, Case{"59 s left", 59, 1}}) {
        SCOPED_TRACE(c.name);
        // The recorded requests are dropped for each case, so the count below belongs to this case
        // alone.
        fake_.clear_requests();
        TokenCacheStore store = new_token_cache_store();
        TokenInfo t;
        t.access_token = SecretString(access.data(), access.size());
        t.refresh_token = SecretString(refresh.data(), refresh.size());
        t.expires_at = expiry_after(drive::now(), c.expires_in);
        ASSERT_TRUE(
            asio::co_spawn(pool_, store.set(ScopeList{reg_.scope}, std::move(t)), asio::use_future).get().has_value());
        EXPECT_EQ(authorize_text(store, reg_), "client");
        const auto token_requests = fake_.requests(tarnwick::testing::FakeRoute::Token);
        EXPECT_EQ(token_requests.size(), c.token_requests);
        if (!token_requests.empty()) {
            // A refresh leaves out the scope, which in OAuth means the scopes already granted.
            EXPECT_EQ(token_requests[0].form_value("scope"), std::nullopt);
        }
        // Neither reuse nor refresh may send the user back to the browser.
        EXPECT_TRUE(fake_.authorizations().empty());
    }
    GoogleSettings empty = reg_;
    // One missing credential is enough to count as not configured, even with the client id still
    // set.
    empty.client_secret.clear();
    EXPECT_EQ(authorize_text(new_token_cache_store(), empty),
              DriveError::auth_error(std::string(kNotConfiguredText)).fmt());
}

TEST_F(SignIn, AFailedExchangeNamesTheCodeAndNoToken) {
    tarnwick::testing::FakeKnob knob;
    // Replaces the fake's token answer with a refusal whose description holds a marker. The exact
    // comparison below fails if any of that description reaches the user.
    knob.status = 400;
    knob.body = R"({"error":"invalid_grant","error_description":"leaked-token-text"})";
    fake_.set_knob(tarnwick::testing::FakeRoute::Token, knob);
    const std::string text = error_of(start(new_token_cache_store()).get());
    EXPECT_EQ(text, "OAuth token exchange failed: 400 Bad Request (invalid_grant)");
}

}  // namespace
}  // namespace tarnwick::drive
