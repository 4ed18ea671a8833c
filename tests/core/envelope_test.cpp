/*
 * Checks how the encrypted file's envelope is written to JSON and read back. Two sample values,
 * one with just the required members and one with the optional ones set, go through both writers:
 * direct serialization in declaration order, and a JSON value whose keys come out sorted. Both
 * texts must parse back to the same value. A table of inputs then runs through three readers,
 * which have to agree on acceptance and on the exact error message and differ only in how they
 * treat the payload.
 */
#include "storage/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json.h"
#include "support/bytes.h"

namespace tarnwick::storage {
namespace {

using tarnwick::test::as_bytes;

std::string text_of(const SecretBytes& b) { return std::string(b.view()); }

// The smallest envelope that reads back: salt and payload set, the optional members empty. The
// accepted rows of the parsing table are compared with this value, so a change here has to be
// carried into their input text.
EncryptedFileFormat minimal() {
    EncryptedFileFormat e;
    e.salt = "c2FsdHNhbHRzYWx0c2FsdA";
    e.payload_b64 = "cGF5bG9hZA==";
    return e;
}

// Sets each optional member. `unsynced_changes` is deliberately false, since a writer that
// confused false with unset would drop it.
EncryptedFileFormat full() {
    EncryptedFileFormat e = minimal();
    e.format_version = 4;
    e.etag = "\"v1\"";
    e.kdf = KdfParams{"argon2id", 65536, 3, 1};
    e.hide_portable_warning = true;
    e.unsynced_changes = false;
    return e;
}

// An unset `etag` is written as null, while the other unset members are left out. The quotes that
// belong to the etag itself come out escaped.
TEST(Envelope, SerializeWritesDeclarationOrderWithOmissions) {
    auto m = minimal().to_json();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(text_of(*m), R"({"salt":"c2FsdHNhbHRzYWx0c2FsdA","payload_b64":"cGF5bG9hZA==","etag":null})");

    auto f = full().to_json();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(text_of(*f),
              R"({"format_version":4,"salt":"c2FsdHNhbHRzYWx0c2FsdA","payload_b64":"cGF5bG9hZA==","etag":"\"v1\"",)"
              R"("kdf":{"algorithm":"argon2id","m_cost":65536,"t_cost":3,"p_cost":1},)"
              R"("hide_portable_warning":true,"unsynced_changes":false})");
}

// Sorting reaches into nested objects as well: in `kdf`, `p_cost` comes before `t_cost` here but
// after it in the direct form.
TEST(Envelope, ObjectValueRouteListsKeysSorted) {
    auto m = json::dump(minimal().to_value());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(text_of(*m), R"({"etag":null,"payload_b64":"cGF5bG9hZA==","salt":"c2FsdHNhbHRzYWx0c2FsdA"})");

    auto f = json::dump(full().to_value());
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(text_of(*f), R"({"etag":"\"v1\"","format_version":4,"hide_portable_warning":true,)"
                           R"("kdf":{"algorithm":"argon2id","m_cost":65536,"p_cost":1,"t_cost":3},)"
                           R"("payload_b64":"cGF5bG9hZA==","salt":"c2FsdHNhbHRzYWx0c2FsdA","unsynced_changes":false})");
}

TEST(Envelope, BothWrittenFormsReadBack) {
    // Comparing whole values shows that neither the order of the keys nor the choice between null
    // and omission changes what is read.
    for (const EncryptedFileFormat& e : {minimal(), full()}) {
        auto direct = e.to_json();
        ASSERT_TRUE(direct.has_value());
        auto a = parse_envelope(direct->bytes());
        ASSERT_TRUE(a.has_value()) << a.error().message;
        EXPECT_EQ(*a, e);

        auto via_value = json::dump(e.to_value());
        ASSERT_TRUE(via_value.has_value());
        auto b = parse_envelope(via_value->bytes());
        ASSERT_TRUE(b.has_value()) << b.error().message;
        EXPECT_EQ(*b, e);
    }
}

// One input with its expected outcome. The same message has to come from each of the three
// readers.
struct ReadCase {
    const char* name;
    std::string input;
    const char* error;  // nullptr: reads as minimal()
};

TEST(Envelope, ParseFollowsTheReadingRules) {
    const std::string salt = R"("salt":"c2FsdHNhbHRzYWx0c2FsdA")";
    const std::string payload = R"("payload_b64":"cGF5bG9hZA==")";
    // The columns in the messages follow from this text. With its opening brace it fills columns 1
    // to 61 and the closing brace is column 62, so a second value starts at 63. A repeated `salt`
    // key after a comma takes columns 63 to 68 and is reported at its closing quote.
    const std::string base = salt + "," + payload;
    const ReadCase cases[] = {
        {"only required members", "{" + base + "}", nullptr},
        {"unknown member ignored", "{" + base + R"(,"future":{"x":[1,2]}})", nullptr},
        {"nulls are absent",
         "{" + base + R"(,"format_version":null,"etag":null,"kdf":null,"hide_portable_warning":null})", nullptr},
        {"trailing line feed and spaces", "{" + base + "}\n   ", nullptr},
        {"array form", R"([null,"c2FsdHNhbHRzYWx0c2FsdA","cGF5bG9hZA=="])", nullptr},
        {"payload with an escape", "{" + salt + R"(,"payload_b64":"cGF5bG9h\u005aA=="})", nullptr},
        {"payload not a string", "{" + salt + R"(,"payload_b64":7})",
         "invalid type: integer `7`, expected a string for field `payload_b64`"},
        {"salt twice", "{" + base + "," + salt + "}", "duplicate field `salt` at line 1 column 68"},
        {"no payload_b64", "{" + salt + "}", "missing field `payload_b64`"},
        {"no salt", "{" + payload + "}", "missing field `salt`"},
        {"format_version -1", "{" + base + R"(,"format_version":-1})",
         "invalid value: integer `-1`, expected u32 for field `format_version`"},
        {"format_version 2^32", "{" + base + R"(,"format_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 for field `format_version`"},
        {"second value", "{" + base + "}{}", "trailing characters at line 1 column 63"},
        {"kdf missing a member", "{" + base + R"(,"kdf":{"algorithm":"argon2id","m_cost":1,"p_cost":1}})",
         "missing field `t_cost`"},
        {"kdf cost as string", "{" + base + R"(,"kdf":{"algorithm":"argon2id","m_cost":"1","t_cost":1,"p_cost":1}})",
         "invalid type: string, expected u32 for field `m_cost`"},
        {"kdf not an object", "{" + base + R"(,"kdf":7})", "invalid type: integer `7`, expected struct KdfParams"},
        {"flag not a boolean", "{" + base + R"(,"unsynced_changes":"yes"})",
         "invalid type: string, expected a boolean for field `unsynced_changes`"},
        {"not an object", R"("salt")", "invalid type: string, expected struct EncryptedFileFormat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_envelope(as_bytes(c.input));
        // The readers that leave the payload in the text or pass over it keep every other rule.
        auto view = parse_envelope_view(as_bytes(c.input));
        auto members = parse_envelope_members(as_bytes(c.input));
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, minimal());
            ASSERT_TRUE(view.has_value() && members.has_value());
            EXPECT_EQ(view->payload_b64(), minimal().payload_b64);
            EncryptedFileFormat without_payload = minimal();
            // The members reader leaves the payload empty yet still rejects a missing or mistyped
            // one, as the failing rows show.
            without_payload.payload_b64.clear();
            EXPECT_EQ(members.value(), without_payload);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
            ASSERT_FALSE(view.has_value() || members.has_value());
            EXPECT_EQ(view.error().message, c.error);
            EXPECT_EQ(members.error().message, c.error);
        }
    }
}

// 4294967295 is 2^32 - 1, the largest u32, so a cost held in a signed 32-bit integer on either
// side would fail here.
TEST(Envelope, KdfParamsKeepTheirOwnOrderAndFullRange) {
    json::Writer w;
    KdfParams{"argon2id", 4294967295u, 2, 4}.serialize(w);
    // finish() is called on an rvalue and ends the writer, so `w` must not be used after this.
    auto text = std::move(w).finish();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text_of(*text), R"({"algorithm":"argon2id","m_cost":4294967295,"t_cost":2,"p_cost":4})");

    // KdfParams is read straight from a reader placed at the start of the text, without an
    // envelope around it.
    auto r = json::PullReader::open(text->view());
    ASSERT_TRUE(r.has_value());
    auto back = KdfParams::read_from(*r);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, (KdfParams{"argon2id", 4294967295u, 2, 4}));
}

}  // namespace
}  // namespace tarnwick::storage
