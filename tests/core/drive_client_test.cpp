// The Drive client against the fake Google: the request discipline (refresh on 401, expiry, the
// 403 scope rule), the vault file operations, sign-out, and that no issued token leaks into an
// error text or the audit log.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/audit_log.h"
#include "drive/client.h"
#include "drive/files.h"
#include "drive/paths.h"
#include "drive/settings.h"
#include "json.h"
#include "storage/cloud_copies.h"
#include "support/bytes.h"
#include "support/fake_google.h"
#include "support/vault_files.h"

namespace tarnwick::drive {
namespace {

using tarnwick::test::byte_vector;

using ::tarnwick::testing::FakeGoogle;
using ::tarnwick::testing::FakeKnob;
using ::tarnwick::testing::FakeRoute;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a test that needs a log line has to search
// for it.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own fake server, data directory, token pair and frozen clock. The clock, the
// Google settings and the data directory are overrides for the whole process, so SetUp installs
// them and TearDown takes them back.
class DriveClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Expiries are checked against a frozen clock, so that no second passes during a case.
        drive::testing::set_clock([frozen = std::chrono::system_clock::now()] { return frozen; });
        // The settings are parsed from the fake's own URLs, so the server is started first, and
        // everything the client sends afterwards goes to it.
        ASSERT_TRUE(fake_.start());
        auto settings = parse_google_override(fake_.urls_json());
        ASSERT_TRUE(settings.has_value());
        ASSERT_TRUE(set_google_override(*settings));
        // The process id and the test name keep tests that run in parallel out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("tarnwick-drive-client-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can be reused, so a directory left by an earlier run is emptied first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        set_data_dir_override(dir_);
        tokens_ = fake_.issue_tokens();
    }
    // The server stops before the overrides are lifted, and the directory goes last, when nothing
    // points to it any more.
    void TearDown() override {
        fake_.stop();
        drive::testing::set_clock({});
        clear_data_dir_override();
        clear_google_override();
        fs::remove_all(dir_);
    }

    // Runs a coroutine on the pool and blocks the calling thread until it is done, so a test reads
    // as plain sequential code. An exception from the task is thrown again by get(). It is meant
    // for the test thread: called from a pool thread, it would occupy one of the two workers while
    // waiting.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    }

    // A client holding the fake's tokens, the cached entry expiring `expires_in_s` from now.
    DriveClient make_client(std::optional<std::int64_t> expires_in_s = 3000, fs::path store_path = {}) {
        TokenCacheStore store = new_token_cache_store();
        // A bound store stores only while it is current, as one loaded from the file would be.
        if (!store_path.empty()) store.generation = token_cache_generation();
        store.path = std::move(store_path);
        // A bound store keeps the generation it was loaded under; one from before a deletion stores nothing.
        store.generation = token_cache_generation();
        TokenInfo t;
        // The copies are made from tokens_, so the test can go on comparing against the plain
        // strings.
        t.access_token = SecretString(tokens_.first.data(), tokens_.first.size());
        t.refresh_token = SecretString(tokens_.second.data(), tokens_.second.size());
        // Counted from the frozen clock, so 59 stays 59 however slowly the test runs. An empty
        // value leaves the entry without an expiry.
        if (expires_in_s.has_value()) t.expires_at = expiry_after(drive::now(), *expires_in_s);
        const GoogleSettings settings = google_settings();
        // Tokens are filed under their scopes. The tests look them up with the same drive_scopes
        // call, otherwise an empty answer would prove nothing.
        auto stored = run(store.set(drive_scopes(settings), std::move(t)));
        // EXPECT is used because this function returns a value, and the ASSERT forms work only in
        // functions returning void.
        EXPECT_TRUE(stored.has_value());
        // The client gets the access token directly as well as through the store, so emptying the
        // store later takes away the refresh token but not the ability to send a first request.
        auto c = DriveClient::create(SecretString(tokens_.first.data(), tokens_.first.size()), std::move(store),
                                     settings, false);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // The requests in the order in which the fake received them; the tests compare this list to
    // prove both what was sent and what was not.
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests()) out.push_back(r.route);
        return out;
    }

    // No issued token in the text or in tarnwick.log.
    void expect_no_token_in(const std::string& text) {
        // Goes through the fake's own list and not just tokens_, as a refresh during the test
        // hands out further tokens.
        for (const auto& t : fake_.tokens()) {
            EXPECT_EQ(text.find(t.access_token), std::string::npos) << "an access token leaked";
            EXPECT_EQ(text.find(t.refresh_token), std::string::npos) << "a refresh token leaked";
        }
        // The log is read once, after the call under test, and searched for the same tokens as the
        // error text.
        const std::string log = read_text(core::audit_log_path());
        for (const auto& t : fake_.tokens()) {
            EXPECT_EQ(log.find(t.access_token), std::string::npos) << "an access token reached the log";
            EXPECT_EQ(log.find(t.refresh_token), std::string::npos) << "a refresh token reached the log";
        }
    }

    FakeGoogle fake_;
    fs::path dir_;
    // The access token comes first and the refresh token second.
    std::pair<std::string, std::string> tokens_;
    // Declared last and so destroyed first: its threads are joined while the fake and the paths
    // they may use still exist.
    asio::thread_pool pool_{2};
};

// A 401 leads to one refresh and one repeat of the request. With two 401s the repeat fails too,
// and the client has to give up there and not refresh again.
TEST_F(DriveClientTest, UnauthorizedRefreshesOnceAndResendsOnce) {
    fake_.add_file(byte_vector("v1"));
    struct Case {
        const char* name;
        // How many listing requests in a row are answered 401.
        int forced;
        std::optional<std::string> error;
        std::vector<std::string> routes;
    };
    // Both rows expect the same three requests and differ only in the outcome: the second list
    // succeeds after one forced 401 and fails after two.
    const Case cases[] = {
        {"one 401", 1, std::nullopt, {"list", "token", "list"}},
        {"two 401s", 2, "AuthError(\"Unauthorized (401) listing Drive files\")", {"list", "token", "list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake lives through all the cases, so the requests of the previous one have to be
        // dropped before routes() is compared.
        fake_.clear_requests();
        FakeKnob knob;
        knob.count = c.forced;
        knob.force_unauthorized = true;
        fake_.set_knob(FakeRoute::List, knob);
        DriveClient client = make_client();
        auto listed = run(list_vault_files(client));
        if (c.error.has_value()) {
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error().fmt(), *c.error);
        } else {
            ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
            EXPECT_EQ(listed->size(), 1u);
        }
        EXPECT_EQ(routes(), c.routes);
        const auto token_requests = fake_.requests(FakeRoute::Token);
        // Exactly one refresh in both rows, including the one whose repeat was refused.
        ASSERT_EQ(token_requests.size(), 1u);
        EXPECT_EQ(token_requests[0].form_value("grant_type"), "refresh_token");
        // The refresh request names no scope.
        EXPECT_FALSE(token_requests[0].form_value("scope").has_value());
        // Removes the forced answers, so that they cannot spill into the next case.
        fake_.clear_knobs();
    }
}

// The store is emptied after the client was made, which leaves an access token but nothing to
// refresh it with. The 401 is then final, and the error is the same as after a failed repeat.
TEST_F(DriveClientTest, UnauthorizedWithoutRefreshTokenSendsNothingMore) {
    FakeKnob knob;
    knob.force_unauthorized = true;
    fake_.set_knob(FakeRoute::List, knob);
    DriveClient client = make_client();
    (void)run(reset_client_state(client.store));
    auto listed = run(list_vault_files(client));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().fmt(), "AuthError(\"Unauthorized (401) listing Drive files\")");
    EXPECT_EQ(routes(), std::vector<std::string>{"list"});
}

// The two cases lie on either side of the one-minute margin: at 59 seconds the token is renewed
// before the listing, at 61 it is used as it is.
TEST_F(DriveClientTest, ExpiryWithinAMinuteRefreshesFirst) {
    fake_.add_file(byte_vector("v1"));
    struct Case {
        std::int64_t expires_in;
        std::vector<std::string> routes;
    };
    for (const Case& c : {Case{59, {"token", "list"}}, Case{61, {"list"}}}) {
        SCOPED_TRACE(c.expires_in);
        fake_.clear_requests();
        DriveClient client = make_client(c.expires_in);
        auto listed = run(list_vault_files(client));
        ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
        EXPECT_EQ(routes(), c.routes);
        const std::string sent = fake_.requests(FakeRoute::List).at(0).authorization;
        // The routes alone do not show which token was used. The listing must carry the renewed
        // one after a refresh and the original one otherwise.
        if (c.expires_in == 59) {
            EXPECT_NE(sent, "Bearer " + tokens_.first);
        } else {
            EXPECT_EQ(sent, "Bearer " + tokens_.first);
        }
    }
}

// A 403 costs the user the sign-in only when the body says that the scope is missing. Any other
// 403, such as a rate limit, keeps both the cached tokens and their file.
TEST_F(DriveClientTest, ForbiddenForgetsCredentialsOnlyForAMissingScope) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
        bool file_kept;
    };
    // The reason inside this body is the marker that the client looks for; the status code is 403
    // in both cases.
    const std::string scope_body =
        R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}],"status":"PERMISSION_DENIED"}})";
    const std::string other_body = R"({"error":{"code":403,"message":"Rate limit"}})";
    const Case cases[] = {
        {"scope marker", scope_body, "AuthError(\"Google Drive appDataFolder permission not granted (403)\")", false},
        {"no marker", other_body,
         DriveError::network_error("Failed to search drive: 403 Forbidden - " + other_body).fmt(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cache = token_cache_path();
        // Puts a file at the cache path so that its deletion can be observed. The tests look only
        // at whether it exists.
        std::ofstream(cache) << "sealed";
        FakeKnob knob;
        knob.status = 403;
        knob.body = c.body;
        fake_.set_knob(FakeRoute::List, knob);
        // Binding the store to the path lets the client delete the file together with the tokens
        // in memory.
        DriveClient client = make_client(3000, cache);
        auto listed = run(list_vault_files(client));
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().fmt(), c.error);
        EXPECT_EQ(fs::exists(cache), c.file_kept);
        const bool tokens_kept = run(client.store.get(drive_scopes(google_settings()))).has_value();
        // The memory and the file must share one fate, or a restart would bring back credentials
        // that were dropped.
        EXPECT_EQ(tokens_kept, c.file_kept);
        fake_.clear_knobs();
    }
}

// Walks through the kinds of version tag that an upload can be given and checks the requests, the
// If-Match header, the returned tag and the stored content for each.
TEST_F(DriveClientTest, UploadPreconditions) {
    const std::string id = fake_.add_file(byte_vector("v1"));
    // Names the kind and not the text, because the real tag is known only once the file's current
    // state has been read.
    enum class Tag { Blank, Asterisk, Revision, Etag };
    struct Case {
        const char* name;
        Tag tag;
        bool race;
        std::optional<std::string> error;
        std::vector<std::string> routes;
    };
    // A blank tag is refused before any request. An asterisk skips the check, so no metadata
    // request comes first. Revisions and ETags are compared with the metadata and then uploaded,
    // and a last metadata request fetches the new tag. When another device writes in between, the
    // check passes and the upload itself is refused, so that last request is missing.
    const Case cases[] = {
        {"blank tag", Tag::Blank, false, "Conflict", {}},
        {"asterisk", Tag::Asterisk, false, std::nullopt, {"upload", "metadata"}},
        // Drive without ETag headers: the version tag is the revision, checked but never sent.
        {"unquoted revision", Tag::Revision, false, std::nullopt, {"metadata", "upload", "metadata"}},
        {"quoted etag", Tag::Etag, false, std::nullopt, {"metadata", "upload", "metadata"}},
        {"another device wrote first", Tag::Etag, true, "Conflict", {"metadata", "upload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveClient client = make_client();
        // With the id already known no listing is needed, so no "list" appears in the expected
        // routes.
        client.vault_file_id = id;
        fake_.clear_requests();
        if (c.race) {
            FakeKnob knob;
            // Makes the other write happen at the upload, after the tag check has passed, which is
            // the gap that If-Match has to cover.
            knob.concurrent_write = true;
            fake_.set_knob(FakeRoute::Upload, knob);
        }
        if (c.tag == Tag::Revision) {
            FakeKnob knob;
            // Minus one keeps the knob active for every metadata answer. Both are needed: the
            // check before the upload and the reading of the new tag after it.
            knob.count = -1;
            knob.omit_etag = true;
            knob.etag = "";
            fake_.set_knob(FakeRoute::Metadata, knob);
        }
        // Read anew for each case, as a successful upload in the case before has changed the tags
        // of the same file.
        const auto now = *fake_.file(id);
        // The blank tag is a space and a tab, so the client has to look beyond a plain empty
        // string.
        const std::string expected = c.tag == Tag::Blank      ? " \t"
                                     : c.tag == Tag::Asterisk ? "*"
                                     : c.tag == Tag::Revision ? now.head_revision_id
                                                              : now.etag;
        // Carries the case name, so equal content proves that this upload landed and not an
        // earlier one.
        const auto data = byte_vector(std::string("new-") + c.name);
        auto uploaded = run(upload_vault(client, data, expected));
        const auto after = *fake_.file(id);
        if (c.error.has_value()) {
            ASSERT_FALSE(uploaded.has_value());
            EXPECT_EQ(uploaded.error().fmt(), *c.error);
            // Compared with the refused data and not with the old content, because in the race
            // case the file did change, by the other writer.
            EXPECT_NE(after.content, data);
        } else {
            ASSERT_TRUE(uploaded.has_value()) << uploaded.error().fmt();
            // The caller gets the tag of the version just written, in the same kind as the one it
            // passed in, and can use it for the next upload.
            EXPECT_EQ(*uploaded, c.tag == Tag::Revision ? after.head_revision_id : after.etag);
            EXPECT_EQ(after.content, data);
        }
        EXPECT_EQ(routes(), c.routes);
        const auto uploads = fake_.requests(FakeRoute::Upload);
        if (!uploads.empty()) {
            // A revision is not an entity tag, so it is compared by the client and left out of the
            // header; the asterisk and the ETag are sent unchanged.
            const std::optional<std::string> if_match =
                c.tag == Tag::Revision ? std::nullopt : std::optional<std::string>(expected);
            EXPECT_EQ(uploads[0].if_match, if_match);
            EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
        }
        fake_.clear_knobs();
    }
}

// The client knows an id that no longer exists. The upload gets a 404, the listing confirms that
// no vault file is left, and only then is a new one created.
TEST_F(DriveClientTest, UploadOfAVanishedFileCreatesOneOnlyWhenNoneIsListed) {
    const std::string id = fake_.add_file(byte_vector("v1"));
    DriveClient client = make_client();
    client.vault_file_id = id;
    fake_.remove_file(id);
    // The asterisk skips the tag check, so it is the upload that meets the missing file.
    auto uploaded = run(upload_vault(client, byte_vector("fresh"), "*"));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().fmt();
    EXPECT_EQ(routes(), (std::vector<std::string>{"upload", "list", "create", "metadata"}));
    const auto create = fake_.requests(FakeRoute::Create).at(0);
    // The exact text fixes the name and the parent folder, on which later listings depend to find
    // the file again.
    EXPECT_EQ(create.multipart_metadata,
              R"({"mimeType":"application/octet-stream","name":"Tarnwick_data.enc","parents":["appDataFolder"]})");
    const std::string prefix = "multipart/related; boundary=tarnwick_mp_";
    ASSERT_TRUE(create.content_type.starts_with(prefix)) << create.content_type;
    const std::string hex = create.content_type.substr(prefix.size());
    // The boundary ends in 32 lowercase hex digits. Only their form is compared, not their value.
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The client must have taken over the new id, or its next upload would go to the removed file
    // again.
    ASSERT_TRUE(client.vault_file_id.has_value());
    EXPECT_EQ(fake_.file(*client.vault_file_id)->content, byte_vector("fresh"));
    EXPECT_EQ(*uploaded, fake_.file(*client.vault_file_id)->etag);
}

// A 404 for the known id while a vault file is still listed: that file (another device's, or the
// same one answered 404 by mistake) is synced against first; a second file would strand edits.
TEST_F(DriveClientTest, UploadAnswered404SyncsAgainstAListedFileBeforeCreatingOne) {
    struct Case {
        const char* name;
        bool other_file;      // the known file is gone and another device made a new one
        bool metadata_first;  // the tag check before the upload meets the 404
        std::vector<std::string> routes;
    };
    const Case cases[] = {
        {"upload 404 once, file still there", false, false, {"upload", "list"}},
        {"upload 404, another file listed", true, false, {"upload", "list"}},
        {"tag check 404, another file listed", true, true, {"metadata", "list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with an empty Drive, so the final count of one file means the same in
        // all three.
        for (const auto& f : fake_.files()) fake_.remove_file(f.id);
        const std::string id = fake_.add_file(byte_vector("v1"));
        const std::string tag = fake_.file(id)->etag;
        // The id that the client should hold at the end: the original one, unless another device's
        // file takes its place.
        std::string listed = id;
        DriveClient client = make_client();
        client.vault_file_id = id;
        if (c.other_file) {
            fake_.remove_file(id);
            listed = fake_.add_file(byte_vector("other device"));
        } else {
            FakeKnob knob;
            knob.status = 404;
            // The 404 is given to the upload alone. The file itself stays, so the listing still
            // shows it.
            knob.body = R"({"error":{"code":404,"message":"File not found"}})";
            fake_.set_knob(FakeRoute::Upload, knob);
        }
        fake_.clear_requests();
        // A real tag makes the client ask for metadata first and meet the 404 there, while an
        // asterisk lets the upload meet it.
        auto uploaded = run(upload_vault(client, byte_vector("mine"), c.metadata_first ? tag : "*"));
        ASSERT_FALSE(uploaded.has_value());
        EXPECT_EQ(uploaded.error().fmt(), "Conflict");
        EXPECT_EQ(routes(), c.routes);
        // The client switches to the listed file, so the sync that follows the conflict reads and
        // merges that one.
        EXPECT_EQ(client.vault_file_id, listed);
        // No second file was created, and the next line shows that the listed one was not
        // overwritten either.
        ASSERT_EQ(fake_.files().size(), 1u);
        EXPECT_NE(fake_.files()[0].content, byte_vector("mine"));
        fake_.clear_knobs();
    }
}

// A merged copy may go only when the upload carrying its content has landed and the copy is still
// the version that was merged. Each of the two failing cases breaks one of these conditions.
TEST_F(DriveClientTest, MergedCopiesAreDeletedAfterALandedUploadWhileUnchanged) {
    struct Case {
        const char* name;
        bool refused;       // the upload itself meets a conflict
        bool copy_written;  // another device wrote the copy after it was read
        bool copy_deleted;
    };
    const Case cases[] = {
        {"landed, copy unchanged", false, false, true},
        {"landed, copy written since", false, true, false},
        {"refused", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : fake_.files()) fake_.remove_file(f.id);
        const std::string copy = fake_.add_file(byte_vector("copy"));
        // Added after the copy and therefore the newer file, which is the one that the lookup
        // picks as the target.
        const std::string target = fake_.add_file(byte_vector("target"));
        // Taken before any later write, as a merge would have seen it.
        const std::string copy_tag = fake_.file(copy)->etag;
        DriveClient client = make_client();
        auto found = run(find_vault_file_id(client));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, target);
        EXPECT_EQ(client.other_vault_files, std::vector<std::string>{copy});
        // Pairs the id with the tag at reading time; a different tag at deletion time means that
        // the copy holds something not merged yet.
        client.merged_copies = {{copy, copy_tag}};
        if (c.copy_written) fake_.write_file(copy, byte_vector("copy, written again"));
        // The inner quotes make it a well-formed entity tag, so it is refused for not matching and
        // not for its form.
        const std::string expected = c.refused ? std::string("\"stale\"") : fake_.file(target)->etag;
        auto uploaded = run(upload_vault(client, byte_vector("merged"), expected));
        EXPECT_EQ(uploaded.has_value(), !c.refused);
        EXPECT_EQ(fake_.file(copy).has_value(), !c.copy_deleted);
        EXPECT_TRUE(fake_.file(target).has_value());
    }
}

// Two other files beside the one sync writes: a copy of this vault, merged in and deleted after
// the upload that carries it, and another vault's file, which is neither merged nor deleted.
TEST_F(DriveClientTest, OtherCopiesOfTheVaultAreMergedAndOnlyThenDeleted) {
    // Seals a vault into envelope bytes with the default parts of the test helper, so all three
    // files open with the one key used below.
    const auto envelope_bytes = [](const vault::Vault& v) {
        test::EnvelopeParts parts;
        parts.plaintext = test::vault_text(v);
        return byte_vector(test::make_envelope(parts));
    };
    const vault::Vault ours = test::sample_vault();
    // Same vault id and one entry more, so the merge has exactly one thing to bring over.
    vault::Vault copy = ours;
    vault::PasswordEntry extra;
    extra.id = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    extra.title = "Written on the other device";
    extra.last_modified = 1700000090;
    copy.root.entries.push_back(extra);
    // Identical to the copy except for the id, so the id is the only ground on which it can be
    // left out.
    vault::Vault stranger = copy;
    stranger.vault_id = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

    const std::string copy_id = fake_.add_file(envelope_bytes(copy));
    const std::string stranger_id = fake_.add_file(envelope_bytes(stranger));
    // Added last, which makes it the newest file and so the target of the sync.
    const std::string target = fake_.add_file(envelope_bytes(ours));
    DriveClient client = make_client();
    auto found = run(find_vault_file_id(client));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, target);
    EXPECT_EQ(client.other_vault_files.size(), 2u);

    const hardening::SharedKey key = test::master_key_for();
    // Reads both other files but returns only those whose vault id matches ours, as the next two
    // checks show.
    const std::vector<storage::CloudCopy> copies =
        run(storage::read_other_vault_copies(client, *key, std::string(ours.effective_vault_id().view())));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].file_id, copy_id);
    auto merged = storage::merge_vault_copies(ours, copies, *key);
    ASSERT_TRUE(merged.has_value()) << merged.error().fmt();
    // One more entry than before: the extra one came over, and the shared entries were not
    // doubled.
    EXPECT_EQ(merged->root.all_entries().size(), ours.root.all_entries().size() + 1);
    // The merged vault keeps our salt, so it still belongs to the key that we hold.
    EXPECT_EQ(merged->salt, ours.salt);

    // Nothing is deleted before the merged vault has landed.
    storage::mark_copies_merged(client, copies);
    EXPECT_TRUE(fake_.file(copy_id).has_value());
    // The refused upload must leave the copy alone and also keep it marked, because the next
    // upload is the one expected to delete it.
    auto refused = run(upload_vault(client, envelope_bytes(*merged), "\"stale\""));
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(fake_.file(copy_id).has_value());
    auto uploaded = run(upload_vault(client, envelope_bytes(*merged), fake_.file(target)->etag));
    ASSERT_TRUE(uploaded.has_value());
    EXPECT_FALSE(fake_.file(copy_id).has_value());
    // Neither read as a copy nor marked, so it outlives the upload that removed the merged one.
    EXPECT_TRUE(fake_.file(stranger_id).has_value());
    EXPECT_TRUE(fake_.file(target).has_value());
}

// invalid_grant, or a 401 that a refresh did not cure: the tokens are discarded with their file,
// so the next connection signs in again; the error says so by its cause, not by its text.
TEST_F(DriveClientTest, RevokedGrantDiscardsTheCachedTokens) {
    // Each case reaches the revoked state along another path, and all of them must end with the
    // same flag and with no tokens left.
    struct Case {
        const char* name;
        bool revoke;       // the grant is revoked at Google
        int unauthorized;  // 401s forced on the listing
        std::optional<std::int64_t> expires_in;
    };
    // With 10 seconds left the client refreshes first and learns of the revocation there. With
    // 3000 the listing goes out first: in the second case it is refused twice around a refresh,
    // and in the third the revocation shows although the token had not expired.
    const Case cases[] = {
        {"refresh answered invalid_grant", true, 0, 10},
        {"401 after the refresh", false, 2, 3000},
        {"revoked while the access token was fresh", true, 0, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have revoked its grant, so every case starts with a new pair.
        tokens_ = fake_.issue_tokens();
        const fs::path cache = token_cache_path();
        std::ofstream(cache) << "sealed";
        if (c.revoke) fake_.revoke(tokens_.second);
        if (c.unauthorized != 0) {
            FakeKnob knob;
            knob.count = c.unauthorized;
            knob.force_unauthorized = true;
            fake_.set_knob(FakeRoute::List, knob);
        }
        DriveClient client = make_client(c.expires_in, cache);
        auto listed = run(list_vault_files(client));
        ASSERT_FALSE(listed.has_value());
        EXPECT_TRUE(listed.error().sign_in_revoked()) << listed.error().fmt();
        // The file and the entry in memory both have to go; a remaining one would be tried again
        // at the next connection.
        EXPECT_FALSE(fs::exists(cache));
        EXPECT_FALSE(run(client.store.get(drive_scopes(google_settings()))).has_value());
        fake_.clear_knobs();
    }
    // A refused refresh of another kind keeps the tokens: it may pass on the next attempt.
    tokens_ = fake_.issue_tokens();
    const fs::path cache = token_cache_path();
    std::ofstream(cache) << "sealed";
    FakeKnob unavailable;
    // An outage of the token server says nothing about the grant.
    unavailable.status = 503;
    fake_.set_knob(FakeRoute::Token, unavailable);
    // Ten seconds lie within the one-minute margin, so the failing refresh comes before any
    // listing.
    DriveClient client = make_client(10, cache);
    auto listed = run(list_vault_files(client));
    ASSERT_FALSE(listed.has_value());
    EXPECT_FALSE(listed.error().sign_in_revoked());
    EXPECT_TRUE(fs::exists(cache));
}

// The server answers 200 with an empty id. The client has to treat this as a failure, since
// storing the empty id would make later uploads address no file.
TEST_F(DriveClientTest, CreationAnswerWithoutIdCachesNothing) {
    FakeKnob knob;
    knob.status = 200;
    knob.body = R"({"id":""})";
    fake_.set_knob(FakeRoute::Create, knob);
    DriveClient client = make_client();
    auto created = run(create_vault_file(client, byte_vector("x")));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().fmt(), "Other(\"Multipart upload response missing file id\")");
    EXPECT_FALSE(client.vault_file_id.has_value());
}

// A download is bracketed by two metadata requests, and it counts only if both show the same
// version. Here every download comes with another write, so the versions differ each time.
TEST_F(DriveClientTest, DownloadThatNeverSettlesGivesUp) {
    const std::string id = fake_.add_file(byte_vector("v1"));
    FakeKnob knob;
    // As many writes as the client makes attempts, so all of them fail and the next call finds a
    // quiet file.
    knob.count = 3;
    knob.concurrent_write = true;
    fake_.set_knob(FakeRoute::Download, knob);
    DriveClient client = make_client();
    auto downloaded = run(download_vault(client));
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().fmt(), "Other(\"Vault changed on Google Drive while downloading; try again\")");
    // One listing to find the id, then three rounds of metadata, download, metadata: ten requests
    // in all.
    EXPECT_EQ(routes(), (std::vector<std::string>{"list", "metadata", "download", "metadata", "metadata", "download",
                                                  "metadata", "metadata", "download", "metadata"}));

    fake_.clear_requests();
    // Uses the same client, which shows that giving up does not spoil it, and the bytes and the
    // tag must belong to the same final version.
    auto settled = run(download_vault(client));
    ASSERT_TRUE(settled.has_value()) << settled.error().fmt();
    EXPECT_EQ(std::vector<unsigned char>(settled->bytes.begin(), settled->bytes.end()), fake_.file(id)->content);
    EXPECT_EQ(settled->etag, fake_.file(id)->etag);
}

// With one file per page, 25 files would take 25 requests. The client stops after 20 and returns
// what it has, without an error.
TEST_F(DriveClientTest, ListingStopsAtTwentyRequests) {
    for (int i = 0; i < 25; ++i) fake_.add_file(byte_vector("f"));
    FakeKnob knob;
    // Keeps the small page size for every request and not just for the first.
    knob.count = -1;
    knob.page_size = 1;
    fake_.set_knob(FakeRoute::List, knob);
    DriveClient client = make_client();
    auto listed = run(list_vault_files(client));
    ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
    EXPECT_EQ(listed->size(), 20u);
    const auto lists = fake_.requests(FakeRoute::List);
    ASSERT_EQ(lists.size(), 20u);
    EXPECT_EQ(lists[0].query_value("q"), std::string(kListingQuery));
    // The first page is asked for without a token and the next with one, so the client is really
    // moving forward and not repeating page one.
    EXPECT_FALSE(lists[0].query_value("pageToken").has_value());
    EXPECT_TRUE(lists[1].query_value("pageToken").has_value());
}

// Looks up the file twice with one client. The second answer comes from the remembered id, which
// is why there is a single listing and a single warning.
TEST_F(DriveClientTest, SeveralVaultFilesWarnOnceAndUseTheNewest) {
    fake_.add_file(byte_vector("a"));
    fake_.add_file(byte_vector("b"));
    const std::string newest = fake_.add_file(byte_vector("c"));
    DriveClient client = make_client();
    auto first = run(find_vault_file_id(client));
    auto second = run(find_vault_file_id(client));
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, newest);
    EXPECT_EQ(*second, newest);
    EXPECT_EQ(fake_.requests(FakeRoute::List).size(), 1u);
    const std::string log = read_text(core::audit_log_path());
    const std::string line = "[WARN] " + std::string(kMultipleFilesWarning);
    const auto at = log.find(line);
    // Must stop the test on failure: adding one to npos below would wrap to zero and search the
    // log from the start.
    ASSERT_NE(at, std::string::npos);
    // Searching on from just past the first match finds nothing, so the line was written once.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}

// Signing out must clear the local credentials even when Google does not answer, so the same
// checks run with and without a stalled revocation.
TEST_F(DriveClientTest, SignOutRevokesTheRefreshTokenAndDeletesTheCache) {
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "revocation stalls" : "revocation answers");
        fake_.clear_requests();
        tokens_ = fake_.issue_tokens();
        const fs::path cache = token_cache_path();
        std::ofstream(cache) << "sealed";
        if (stall) {
            FakeKnob knob;
            // The fake receives the request but does not answer it, so sign_out has to stop
            // waiting by itself.
            knob.stall = true;
            fake_.set_knob(FakeRoute::Revoke, knob);
        }
        DriveClient client = make_client(3000, cache);
        run(sign_out(client.store));
        EXPECT_FALSE(fs::exists(cache));
        EXPECT_FALSE(run(client.store.get(drive_scopes(google_settings()))).has_value());
        const auto revokes = fake_.requests(FakeRoute::Revoke);
        ASSERT_EQ(revokes.size(), 1u);
        // It is the refresh token that is revoked, not the shorter-lived access token.
        EXPECT_EQ(revokes[0].form_value("token"), tokens_.second);
        // In the stalled case the grant is still valid at the fake, although nothing of it is left
        // on this side.
        EXPECT_EQ(fake_.is_revoked(tokens_.second), !stall);
        fake_.clear_knobs();
    }
}

// A token answer can contain secrets even when it is an error, so the client may report the kind
// of failure but not quote the body. The table also fixes which failures count as a rejected
// sign-in and which as a network problem.
TEST_F(DriveClientTest, FailedRefreshTextsNeverCarryTheAnswer) {
    struct Case {
        const char* name;
        FakeKnob knob;
        std::string error_prefix;
    };
    // Builds a knob inside an expression, so each row of the table can set just the fields that it
    // needs.
    auto knob = [](auto set) {
        FakeKnob k;
        set(k);
        return k;
    };
    const Case cases[] = {
        {"not JSON", knob([](FakeKnob& k) { k.malformed = true; }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): "},
        {"oversize", knob([](FakeKnob& k) { k.oversize = 2 * 1024 * 1024; }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): "},
        {"error status echoing tokens", knob([&](FakeKnob& k) {
             k.status = 500;
             // Both tokens are valid ones issued by the fake, so an error text quoting the body
             // would be caught by expect_no_token_in.
             k.body = "{\"access_token\":\"" + tokens_.first + "\",\"refresh_token\":\"" + tokens_.second + "\"}";
         }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): unexpected answer 500 Internal Server "
         "Error\")"},
        {"OAuth error", knob([](FakeKnob& k) {
             k.status = 400;
             k.body = R"({"error":"invalid_client"})";
         }),
         "AuthError(\"OAuth token refresh rejected (invalid_client)\")"},
        {"redirect", knob([&](FakeKnob& k) { k.redirect = fake_.base_url() + "/elsewhere"; }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): Redirect answer (302 Found) not "
         "followed\")"},
        {"no access token", knob([](FakeKnob& k) { k.omit_fields = {"access_token"}; }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): missing field `access_token`\")"},
        {"empty access token", knob([](FakeKnob& k) {
             k.status = 200;
             // An empty token gets the same error as a missing one, as neither can be used.
             k.body = R"({"access_token":"","expires_in":3599})";
         }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): missing field `access_token`\")"},
        {"not an object", knob([](FakeKnob& k) {
             k.status = 200;
             k.body = "[1]";
         }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): token answer is not a JSON object\")"},
        {"expires_in a string", knob([&](FakeKnob& k) {
             k.status = 200;
             // The access token is usable, yet the wrong type of expires_in refuses the whole
             // answer.
             k.body = "{\"access_token\":\"" + tokens_.first + "\",\"expires_in\":\"3599\"}";
         }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): invalid type for field "
         "`expires_in`\")"},
        {"revoked refresh token", knob([](FakeKnob& k) {
             k.status = 400;
             k.body = R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";
         }),
         "AuthError(\"OAuth refresh token revoked\")"},
        {"error code that is no plain word", knob([&](FakeKnob& k) {
             k.status = 400;
             // The code holds a refresh token and a space. Codes such as invalid_client are
             // repeated in the error, but this one is not a plain word, so only the HTTP status is
             // reported.
             k.body = "{\"error\":\"" + tokens_.second + " x\"}";
         }),
         "NetworkError(\"Token refresh failed (offline or upstream unavailable): unexpected answer 400 Bad Request\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.clear_requests();
        fake_.set_knob(FakeRoute::Token, c.knob);
        // The short expiry sends the client to the token route first, where the prepared answer
        // waits.
        DriveClient client = make_client(10);
        auto listed = run(list_vault_files(client));
        ASSERT_FALSE(listed.has_value());
        const std::string text = listed.error().fmt();
        // Only the beginning is compared, because the malformed and oversize rows leave the rest
        // of the text open.
        EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
        expect_no_token_in(text);
        // Following the redirect would have sent the refresh token to another address, and the
        // request would appear here.
        for (const auto& r : fake_.requests()) EXPECT_NE(r.path, "/elsewhere");
        fake_.clear_knobs();
    }
}

// The same rule for the Drive routes: a redirect ends the request with an error, and the bearer
// token goes nowhere else.
TEST_F(DriveClientTest, DriveRedirectIsNeverFollowed) {
    FakeKnob knob;
    knob.redirect = fake_.base_url() + "/elsewhere";
    fake_.set_knob(FakeRoute::List, knob);
    DriveClient client = make_client();
    auto listed = run(list_vault_files(client));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().fmt(), "NetworkError(\"Redirect answer (302 Found) not followed\")");
    EXPECT_EQ(routes(), std::vector<std::string>{"list"});
    expect_no_token_in(listed.error().fmt());
}

TEST_F(DriveClientTest, OversizeListingIsRefused) {
    fake_.add_file(byte_vector("a"));
    FakeKnob knob;
    // Two mebibytes, or 2097152 bytes, against the limit of 1048576 for a listing; the error names
    // both numbers.
    knob.oversize = 2 * 1024 * 1024;
    fake_.set_knob(FakeRoute::List, knob);
    DriveClient client = make_client();
    auto listed = run(list_vault_files(client));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().fmt(), "Other(\"Remote vault exceeds maximum allowed size (2097152 > 1048576 bytes)\")");
}

// Tests the small pure functions directly, without the fake server, so the unusual inputs need no
// prepared answers.
TEST(DriveClientPieces, EntityTagsRevisionTagsAndExpiry) {
    struct TagCase {
        const char* text;
        bool valid;
    };
    // Outer blanks, the weak prefix, a lone asterisk and bytes above ASCII are accepted. Missing
    // quotes, a quote inside the value and a control character such as a tab are refused.
    const TagCase tags[] = {
        {"  \"abc\"  ", true}, {"W/\"abc\"", true}, {"*", true},         {"\"caf\xC3\xA9\"", true},
        {"W/", false},         {"abc", false},      {"\"a\"b\"", false}, {"\"a\tb\"", false},
        {"", false},           {"x", false},
    };
    for (const TagCase& c : tags) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_entity_tag(c.text), c.valid);
    }

    struct RevCase {
        const char* json;
        const char* revision;
    };
    // The first usable string wins, in the order headRevisionId, version, md5Checksum. An empty
    // headRevisionId falls through to "17", a version given as a number is passed over for "ab",
    // and null gives an empty tag.
    const RevCase revs[] = {
        {R"({"headRevisionId":"","version":"17"})", "17"},
        {R"({"version":17,"md5Checksum":"ab"})", "ab"},
        {"null", ""},
        {R"({"headRevisionId":"r1","version":"2"})", "r1"},
    };
    for (const RevCase& c : revs) {
        SCOPED_TRACE(c.json);
        auto v = json::parse(std::string_view(c.json));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(revision_tag(*v), c.revision);
    }

    // Both conditions count: the status has to be 403, and the marker may stand anywhere in the
    // body but must match in case.
    EXPECT_TRUE(is_scope_insufficient(403, "x insufficientAuthenticationScopes y"));
    EXPECT_FALSE(is_scope_insufficient(401, "insufficientPermissions"));
    EXPECT_FALSE(is_scope_insufficient(403, "INSUFFICIENTPERMISSIONS"));
}

}  // namespace
}  // namespace tarnwick::drive
