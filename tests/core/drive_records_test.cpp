/*
 * Pins the JSON text the token cache writes, the messages its reader gives for bad input, what the
 * listing reader keeps, and the debug text of errors. The cache tests fill an
 * AuthenticatedTokenCache, serialize it to secret bytes, and compare either that text or the value
 * parsed back from it. Failure cases compare whole messages, so rewording a parser error breaks
 * them just as a changed rule does. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "drive/records.h"
#include "support/bytes.h"

namespace tarnwick::drive {
namespace {

using tarnwick::test::as_bytes;

// Copies the bytes into an ordinary string, which can be compared with the expected text and
// printed on a mismatch.
std::string text_of(const SecretBytes& b) { return std::string(b.view()); }

// A token with nothing set still writes its four members as null, in this fixed order, with
// `expires_at` ahead of `id_token`.
constexpr std::string_view kNullToken =
    R"({"access_token":null,"refresh_token":null,"expires_at":null,"id_token":null})";

// Two kinds of absence are told apart: an unset `kdf` is left out of the text, while unset token
// members appear as null. An empty map is written as {} because the reader refuses a cache without
// `tokens`.
TEST(DriveRecords, TokenCacheWritesEveryTokenMemberAndAnEmptyMap) {
    AuthenticatedTokenCache empty;
    empty.salt = "c2FsdA";
    auto a = serialize_authenticated_token_cache(empty);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(text_of(*a), R"({"salt":"c2FsdA","tokens":{}})");

    AuthenticatedTokenCache c;
    c.salt = "c2FsdA";
    c.kdf = storage::KdfParams{"argon2id", 65536, 3, 1};
    c.tokens.emplace("k", TokenInfo{});
    // The member function is used here and the free function above, so both ways into the
    // serializer are held to the same format.
    auto b = c.to_json();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(text_of(*b), R"({"salt":"c2FsdA","kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1},)"
                           R"("tokens":{"k":)" +
                               std::string(kNullToken) + "}}");
}

TEST(DriveRecords, TokenCacheReadsBackWhatItWrote) {
    AuthenticatedTokenCache c;
    c.salt = "c2FsdA";
    TokenInfo t;
    // The quote and the backslash must be escaped on writing and restored on reading for the final
    // comparison to hold.
    t.access_token = secret_string("ya29.a\"b\\c");
    t.refresh_token = secret_string("1//r");
    t.id_token = secret_string("eyJ");
    // Values at the edge of what is accepted: -2024 divides by four and is no century, so day 366
    // exists, and -25 is the lowest offset hour. The negative parts show that signs survive the
    // round trip.
    t.expires_at = ExpiryTime{-2024, 366, 23, 59, 59, 999'999'999, -25, -59, -59};
    c.tokens.emplace("drive", std::move(t));
    c.tokens.emplace("other", TokenInfo{});

    auto text = c.to_json();
    ASSERT_TRUE(text.has_value());
    auto back = parse_authenticated_token_cache(text->bytes());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c);
}

TEST(DriveRecords, TokenCacheRequiresSaltAndTokens) {
    EXPECT_EQ(parse_authenticated_token_cache(as_bytes(R"({"salt":"s"})")).error().message, "missing field `tokens`");
    EXPECT_EQ(parse_authenticated_token_cache(as_bytes(R"({"tokens":{}})")).error().message, "missing field `salt`");
    // A null `kdf` reads the same as a missing one, whereas `salt` and `tokens` have to be
    // present.
    auto ok = parse_authenticated_token_cache(as_bytes(R"({"salt":"s","tokens":{},"kdf":null})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(ok->kdf.has_value());
    EXPECT_TRUE(ok->tokens.empty());
}

// One `expires_at` value, given as raw JSON text so that wrong types and lengths can be written
// too, with the exact message expected.
struct ExpiryCase {
    const char* name;
    const char* expires_at;
    const char* error;  // nullptr: reads
};

// The nine integers are year, day of year, hour, minute, second, nanosecond, then offset hours,
// minutes and seconds. A short array is reported by the first part it lacks: five integers give
// "expected nanosecond". The upper limit for the day depends on the year already read, so 366
// passes for 2024 and fails for 2023.
TEST(DriveRecords, ExpiresAtIsCheckedPartByPart) {
    const ExpiryCase cases[] = {
        {"null is no expiry", "null", nullptr},
        {"leap day in a leap year", "[2024,366,0,0,0,0,0,0,0]", nullptr},
        {"extremes", "[-9999,1,23,59,59,999999999,25,59,59]", nullptr},
        {"empty", "[]", "expected year"},
        {"one integer", "[2024]", "expected day of year"},
        {"five integers", "[2024,1,0,0,0]", "expected nanosecond"},
        {"six integers", "[2024,1,0,0,0,0]", "expected offset hours"},
        {"seven integers", "[2024,1,0,0,0,0,0]", "expected offset minutes"},
        {"eight integers", "[2024,1,0,0,0,0,0,0]", "expected offset seconds"},
        {"ten integers", "[2024,1,0,0,0,0,0,0,0,0]",
         "invalid length 10, expected an array of nine integers for field `expires_at`"},
        {"day 366 in a common year", "[2023,366,0,0,0,0,0,0,0]",
         "invalid value: integer `366`, expected day of year in 1..=365 (2023 is not a leap year) for field "
         "`expires_at`"},
        {"day 0", "[2024,0,0,0,0,0,0,0,0]",
         "invalid value: integer `0`, expected day of year in 1..=366 for field `expires_at`"},
        {"hour 24", "[2024,1,24,0,0,0,0,0,0]",
         "invalid value: integer `24`, expected hour in 0..=23 for field `expires_at`"},
        {"nanosecond 10^9", "[2024,1,0,0,0,1000000000,0,0,0]",
         "invalid value: integer `1000000000`, expected nanosecond in 0..=999999999 for field `expires_at`"},
        {"offset hours 26", "[2024,1,0,0,0,0,26,0,0]",
         "invalid value: integer `26`, expected offset hours in -25..=25 for field `expires_at`"},
        {"year beyond i64", "[18446744073709551615,1,0,0,0,0,0,0,0]",
         "invalid value: integer `18446744073709551615`, expected year in -9999..=9999 for field `expires_at`"},
        {"float", "[2024,1.5,0,0,0,0,0,0,0]",
         "invalid type: floating point `1.5`, expected day of year in 1..=366 for field `expires_at`"},
        {"not an array", "\"2024\"", "invalid type: string, expected an array of nine integers for field `expires_at`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other token members are left out, so the accepted rows also show that a token may
        // lack them.
        std::string input = std::string(R"({"salt":"s","tokens":{"k":{"expires_at":)") + c.expires_at + "}}}";
        auto r = parse_authenticated_token_cache(as_bytes(input));
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->tokens.at("k").expires_at.has_value(), std::string_view(c.expires_at) != "null");
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(DriveRecords, FileListKeepsIdsAndThePageToken) {
    // Members the records do not hold, such as `kind`, `name` and `size`, are passed over. Without
    // `nextPageToken` the optional stays empty, which marks the last page.
    auto last = DriveFileList::deserialize(R"({"kind":"drive#fileList","files":[{"id":"a","name":"Tarnwick_data.enc"},)"
                                           R"({"id":"b","size":"12"}]})");
    ASSERT_TRUE(last.has_value()) << last.error().message;
    EXPECT_EQ(last->files, (std::vector<DriveFile>{{"a"}, {"b"}}));
    EXPECT_FALSE(last->nextPageToken.has_value());

    auto page = DriveFileList::deserialize(R"({"files":[],"nextPageToken":"p2"})");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->nextPageToken, "p2");

    EXPECT_EQ(DriveFileList::deserialize(R"({"nextPageToken":"p2"})").error().message, "missing field `files`");
    // The message comes from the entry inside the array and is passed up unchanged by the list
    // reader.
    EXPECT_EQ(DriveFileList::deserialize(R"({"files":[{"name":"x"}]})").error().message, "missing field `id`");
    EXPECT_EQ(DriveFile::deserialize(R"({"id":"f","parents":["appDataFolder"]})").value().id, "f");
}

TEST(DriveRecords, DriveErrorDebugForm) {
    const std::pair<DriveError, std::string_view> cases[] = {
        {DriveError::conflict(), "Conflict"},
        {DriveError::not_found(), "NotFound"},
        {DriveError::network_error("timeout"), R"(NetworkError("timeout"))"},
        {DriveError::auth_error("say \"no\"\n\\"), R"(AuthError("say \"no\"\n\\"))"},
        {DriveError::other(std::string("\t\r\0\x01\x7f", 5)), R"(Other("\t\r\0\u{1}\u{7f}"))"},
        {DriveError::other("caf\xC3\xA9 \xC2\x85"), "Other(\"caf\xC3\xA9 \\u{85}\")"},
        {DriveError::other("bad \xff\xC3"), R"(Other("bad \xff\xc3"))"},
    };
    for (const auto& [e, form] : cases) {
        SCOPED_TRACE(form);
        EXPECT_EQ(e.fmt(), form);
    }
}

}  // namespace
}  // namespace tarnwick::drive
