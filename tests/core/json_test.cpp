/*
 * Pins down how JSON text becomes values and records and how those become text again, down to the
 * wording and position of the error messages. Text goes in by two routes: parse builds a whole
 * tree that dump can write out, while PullReader::open checks the text first and then hands out
 * its values one after another. Records use the second route: a constexpr field table drives both
 * read_fields and write_fields, so its order settles array elements, output and which fault is
 * reported first. Writer gathers text call by call, and finish yields either that text or the
 * failure met on the way.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {
namespace {

// The copy lets gtest compare and print the bytes, and it stays valid after the buffer that
// b.view() points into is gone.
std::string text_of(const SecretBytes& b) { return std::string(b.view()); }

// Depth 2 gives "[[]]". All brackets open before the first one closes, so the parser really
// reaches the given depth.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct ParseCase {
    const char* name;
    std::string input;
    // The full message is compared, position included, so a change of wording in the parser has to
    // be repeated in these tables.
    const char* error;  // nullptr: parses
};

// Positions count bytes from 1. In "{} {}" the second brace is byte 4, hence column 4. A number
// out of range is reported at its last byte: in "[-1e400]" the final 0 is byte 7. A duplicate key
// is reported at its closing quote.
TEST(Json, ParseAcceptsOneValueAndRefusesEverythingElse) {
    // The nesting limit lies between the last rows: 127 levels parse, and the 128th opening
    // bracket is refused at its own column, 128. The object row puts "{}" inside 127 arrays to
    // show that objects and arrays count towards the same limit.
    const ParseCase cases[] = {
        {"white space around", " \t\r\n{\"a\":1}\n   ", nullptr},
        {"bare number", "12", nullptr},
        {"number then white space", "-1.5e3 \n", nullptr},
        {"second value", "{} {}", "trailing characters at line 1 column 4"},
        {"second value on next line", "{}\n{}", "trailing characters at line 2 column 1"},
        {"garbage after number", "12 x", "trailing characters at line 1 column 4"},
        {"leading zero", "01", "trailing characters at line 1 column 2"},
        {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"duplicate key in nested object", "{\"o\":{\"k\":1,\"k\":1}}", "duplicate field `k` at line 1 column 15"},
        {"missing value", "{\"a\":}",
         "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 6"},
        {"empty input", "",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
         "column 1"},
        {"byte order mark", "\xEF\xBB\xBF{}",
         "syntax error while parsing value - unexpected byte order mark at line 1 column 1"},
        {"comment", "{} // note", "trailing characters at line 1 column 4"},
        {"lone surrogate", "\"\\ud800\"",
         "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
         "U+DC00..U+DFFF at line 1 column 8"},
        // Out of a double's range: past the largest is refused, below the smallest reads as zero,
        // whichever of the digits and the exponent carries the magnitude.
        {"negative overflow", "[-1e400]", "number overflow parsing '-1e400' at line 1 column 7"},
        {"overflow carried by the digits", "[1000e306]", "number overflow parsing '1000e306' at line 1 column 9"},
        {"overflow despite leading fraction zeros", "[0.0001e313]",
         "number overflow parsing '0.0001e313' at line 1 column 11"},
        {"overflow by an exponent past 64 bits", "[1e99999999999999999999]",
         "number overflow parsing '1e99999999999999999999' at line 1 column 23"},
        // An exponent that fits 64 bits but not once the digits are added to it (a fuzzer's find).
        {"overflow by an exponent at the 64-bit limit", "[19223372036854e9223372036854775800]",
         "number overflow parsing '19223372036854e9223372036854775800' at line 1 column 35"},
        {"underflow by an exponent at the 64-bit limit", "[0.0001e-9223372036854775807]", nullptr},
        {"overflow by the largest exponent", "[9e9223372036854775807]",
         "number overflow parsing '9e9223372036854775807' at line 1 column 22"},
        {"in range after fraction zeros", "[0.000001e314]", nullptr},
        {"underflow", "[1e-400]", nullptr},
        {"underflow despite many digits", "[100e-400]", nullptr},
        {"underflow by an exponent past 64 bits", "[-1e-99999999999999999999]", nullptr},
        {"depth 127", nested_arrays(127), nullptr},
        {"depth 128", nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
        {"depth 128 in objects", std::string(127, '[') + "{}" + std::string(127, ']'),
         "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.input);
        if (c.error == nullptr) {
            // gtest evaluates the streamed part only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            // ASSERT leaves the test here if the input parsed after all, because the next line
            // would otherwise ask a successful result for its error.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Json, SyntaxFaultsNameTheRuleAndTheByte) {
    // Builds an object with the keys k0 to k39 and then k7 once more. The brace takes 1 byte, ten
    // members of 7 bytes and thirty of 9 bytes follow, 341 in all. The second "k7" fills bytes 342
    // to 345, which gives the column 345 expected in the table.
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many += "\"k7\":0}";
    // Shared start of the messages for faults found where a value was expected. Faults found after
    // an array element or around an object key name another context and are spelled out in full.
    const std::string value = "syntax error while parsing value - ";
    struct FaultCase {
        const char* name;
        std::string input;
        std::string error;
    };
    const FaultCase cases[] = {
        {"half a byte order mark", "\xEF\xBB",
         "syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given at line 1 column 3"},
        {"zero byte ends the text", std::string("[1\0]", 4),
         "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column 3"},
        {"control character", "\"a\x01\"",
         value + "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 3"},
        {"tab in a string", "\"a\tb\"",
         value + "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 3"},
        {"unknown escape", "\"\\x\"", value + "invalid string: forbidden character after backslash at line 1 column 3"},
        {"short unicode escape", "\"\\u12G4\"",
         value + "invalid string: '\\u' must be followed by 4 hex digits at line 1 column 6"},
        {"low surrogate first", "\"\\udc00\"",
         value + "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF at line 1 column 7"},
        {"high surrogate then no low one", "\"\\ud800\\u0041\"",
         value + "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 13"},
        {"overlong UTF-8", "\"\xC0\xAF\"", value + "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
        {"truncated UTF-8", "\"\xE2\x82\"", value + "invalid string: ill-formed UTF-8 byte at line 1 column 4"},
        {"unterminated string", "\"abc", value + "invalid string: missing closing quote at line 1 column 5"},
        {"bare minus", "-", value + "invalid number; expected digit after '-' at line 1 column 2"},
        {"no fraction digits", "1.", value + "invalid number; expected digit after '.' at line 1 column 3"},
        {"no exponent digits", "1e",
         value + "invalid number; expected '+', '-', or digit after exponent at line 1 column 3"},
        {"no digits after the exponent sign", "1e+",
         value + "invalid number; expected digit after exponent sign at line 1 column 4"},
        {"number too large for a double", "[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
        {"trailing comma", "[1,]", value + "unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {"leading zero in an array", "[-01]",
         "syntax error while parsing array - unexpected number literal; expected ']' at line 1 column 4"},
        {"missing comma", "{\"a\":1 \"b\":2}",
         "syntax error while parsing object - unexpected string literal; expected '}' at line 1 column 10"},
        {"missing colon", "{\"a\" 1}",
         "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 column 6"},
        {"key not a string", "{1:2}",
         "syntax error while parsing object key - unexpected number literal; expected string literal at line 1 column "
         "2"},
        {"broken literal", "tru", value + "invalid literal at line 1 column 4"},
        {"duplicate spelled with an escape", "{\"a\\u0062\":1,\"ab\":2}", "duplicate field `ab` at line 1 column 17"},
        // Opening deeper levels must leave the outer level's decoded keys where they were.
        {"duplicate of an escaped key after nested objects", R"({"\u0061":{"b":{"c":{"d":[{}]}}},"a":2})",
         "duplicate field `a` at line 1 column 36"},
        {"duplicate among many keys", many, "duplicate field `k7` at line 1 column 345"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        // The pull reader checks with the very same rules.
        auto pulled = PullReader::open(c.input);
        // The fault already shows when opening, before a single value is read. Code that holds an
        // open reader can therefore count on well-formed text and has only types and missing
        // members to check.
        ASSERT_FALSE(pulled.has_value());
        EXPECT_EQ(pulled.error().message, c.error);
    }
}

// Strings are scanned many bytes at a time, with a byte-wise tail: every byte value at every place
// of a long string, and of the short tail behind it, must get the verdict and position a byte-wise
// scan gives. Quote and backslash end or escape the string and are tested elsewhere.
TEST(Json, EveryByteAtEveryPlaceOfAStringIsJudgedAlike) {
    for (std::size_t at = 0; at < 80; ++at) {
        for (int c = 0; c < 256; ++c) {
            // Either of these would change where the string ends or what follows it, so the
            // single-byte verdict tested here does not apply to them.
            if (c == '"' || c == '\\') continue;
            std::string text = "[\"" + std::string(80, 'a') + "\"]";
            // The bracket and the opening quote come first, so place 0 is index 2. Columns count
            // from 1, which makes it column 3 and explains the at + 3 below.
            text[2 + at] = static_cast<char>(c);
            auto r = PullReader::open(text);
            // Printable ASCII and the delete byte 0x7F must be accepted. JSON demands escapes only
            // for control characters below 0x20, the quote and the backslash.
            if (c >= 0x20 && c < 0x80) {
                ASSERT_TRUE(r.has_value()) << "byte " << c << " at " << at << ": " << r.error().message;
                continue;
            }
            ASSERT_FALSE(r.has_value()) << "byte " << c << " at " << at;
            // A line feed is counted as the start of line 2, as the lexer counts it.
            const std::string column =
                c == '\n' ? std::string(" at line 2 column 0") : " at line 1 column " + std::to_string(at + 3);
            // Zero belongs to this group too: inside a string it is a control character, whereas
            // between tokens it ends the text, as the table of syntax faults shows.
            if (c < 0x20) {
                EXPECT_TRUE(r.error().message.find("control character") != std::string::npos &&
                            r.error().message.ends_with(column))
                    << "byte " << c << " at " << at << ": " << r.error().message;
            } else {
                // The position is left out here because it depends on the byte. A stray 0x80 is
                // wrong by itself, but 0xC3 may start a character and only goes wrong at the next
                // byte, which is not a continuation byte.
                EXPECT_NE(r.error().message.find("ill-formed UTF-8"), std::string::npos)
                    << "byte " << c << " at " << at;
            }
        }
    }
}

// The three inputs break in a bad escape, in a raw control character and in a bare word, each with
// the text to be kept out just before or at the fault.
TEST(Json, SyntaxErrorsNeverQuoteTheInput) {
    // A broken string inside a vault may hold a password: the library quotes the last token it
    // read, and that quote must not reach our message.
    for (std::string_view input : {"{\"p\":\"hunter2\\q\"}", "{\"p\":\"hunter2\x01\"}", "[hunter2]"}) {
        SCOPED_TRACE(input);
        auto r = parse(input);
        ASSERT_FALSE(r.has_value());
        // Searching for a part of the word also catches a message that quotes only the beginning
        // of the token.
        EXPECT_EQ(r.error().message.find("hunter"), std::string::npos) << r.error().message;
        // The position has to survive when the quoted token is dropped, since it is what remains
        // to find the fault by.
        EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
    }
}

// Takes the tree route there and back: parse decodes the escapes, and dump writes the members in
// key order, so "a" comes out before "z" although the input has them the other way round.
TEST(Json, ParseKeepsValuesAndSortsKeys) {
    auto r = parse(R"({"z":[1,-2,1.5,true,null],"a":"x\u00e9\ud83d\ude00","m":{}})");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto text = dump(*r);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text_of(*text), "{\"a\":\"x\xC3\xA9\xF0\x9F\x98\x80\",\"m\":{},\"z\":[1,-2,1.5,true,null]}");
}

// The record the reading rules are shown on: two required members and an optional one.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    // Both a missing member and an explicit null leave this empty.
    std::optional<bool> flag;
};

// The last argument says whether the member is required. The order of the entries matters as well:
// it gives the places in the array form and the order in which faults are looked for, so moving an
// entry changes results below.
constexpr std::array<Field<Sample>, 3> kSampleFields = {
    member<Sample, &Sample::name>("name", true),
    member<Sample, &Sample::count>("count", true),
    member<Sample, &Sample::flag>("flag", false),
};

struct ReadCase {
    const char* name;
    const char* input;
    const char* error;  // nullptr: reads as {name "n", count 7, flag absent}
};

// Text order plays no part in which fault is reported. With {"count":"7","name":1} the fault of
// name wins because name comes first in the table, and with {"count":-1} the missing name comes
// before the bad count.
TEST(Json, RecordsReadObjectOrArrayForm) {
    // A u32 ends at 4294967295, so 4294967296 is the first value too large. -0 is refused although
    // its value is 0, because the minus sign makes it a signed number. 7e0 is refused because an
    // exponent makes a floating point number even when the value is whole.
    const ReadCase cases[] = {
        {"object", R"({"name":"n","count":7})", nullptr},
        {"keys in another order", R"({"count":7,"name":"n"})", nullptr},
        {"unknown key ignored", R"({"name":"n","Count":1,"count":7,"extra":{"deep":[1]}})", nullptr},
        {"unknown members of every kind skipped",
         R"({"x":{"a":[1,{"b":"]}"}]},"name":"n","y":"\"}","count":7,"z":null})", nullptr},
        {"key spelled with an escape", R"({"n\u0061me":"n","count":7})", nullptr},
        {"optional null is absent", R"({"name":"n","count":7,"flag":null})", nullptr},
        {"array form", R"(["n",7])", nullptr},
        {"array form with null", R"(["n",7,null])", nullptr},
        {"missing required", R"({"name":"n"})", "missing field `count`"},
        {"keys are case-sensitive", R"({"Name":"n","count":7})", "missing field `name`"},
        {"array form too short", R"(["n"])", "missing field `count`"},
        {"array form too long", R"(["n",7,true,1])", "invalid length 4, expected struct Sample with 3 elements"},
        {"not a record", "7", "invalid type: integer `7`, expected struct Sample"},
        {"string for a record", R"("n")", "invalid type: string, expected struct Sample"},
        {"required null", R"({"name":null,"count":7})", "invalid type: null, expected a string for field `name`"},
        {"faults in declaration order, not text order", R"({"count":"7","name":1})",
         "invalid type: integer `1`, expected a string for field `name`"},
        {"missing member before a faulty one", R"({"count":-1})", "missing field `name`"},
        {"faulty member before a missing one", R"({"name":[],"flag":1})",
         "invalid type: array, expected a string for field `name`"},
        {"negative", R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u32 for field `count`"},
        {"signed zero is signed", R"({"name":"n","count":-0})",
         "invalid value: integer `0`, expected u32 for field `count`"},
        {"too large", R"({"name":"n","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 for field `count`"},
        {"float", R"({"name":"n","count":7e0})", "invalid type: floating point `7.0`, expected u32 for field `count`"},
        {"string for number", R"({"name":"n","count":"7"})", "invalid type: string, expected u32 for field `count`"},
        {"number for bool", R"({"name":"n","count":7,"flag":1})",
         "invalid type: integer `1`, expected a boolean for field `flag`"},
        {"syntax fault after a record fault wins", R"({"name":1,"count":7} x)",
         "trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TRY passes a failure on as the result of the enclosing function. The test body returns
        // nothing, so the reading sits in a lambda that can return a Result.
        auto read = [&]() -> Result<Sample, Error> {
            // Opening checks the text up to its end before any member is read. That is why the
            // trailing "x" in the last row is reported and not the wrong type of name.
            auto r = TRY(PullReader::open(c.input));
            Sample sample;
            if (auto ok = read_fields(r, "Sample", kSampleFields, sample); !ok.has_value())
                return fail(std::move(ok.error()));
            return sample;
        };
        auto r = read();
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->name, "n");
            EXPECT_EQ(r->count, 7u);
            // Every accepted row leaves flag out or gives null, so a value here would mean that
            // null was read as something.
            EXPECT_FALSE(r->flag.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(Json, IntegerReadersKeepTheirFullRange) {
    // The limits of the three readers: 2^32 - 1, 2^64 - 1 and -2^63, then 2^63, one more than an
    // i64 can hold. A detour through a double would show, since 2^64 - 1 has no exact double and
    // would round up to 2^64.
    auto v = parse(R"([4294967295,18446744073709551615,-9223372036854775808,9223372036854775808])");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(as_u32((*v)[0], "a").value(), 4294967295u);
    EXPECT_EQ(as_u64((*v)[1], "b").value(), 18446744073709551615u);
    EXPECT_EQ(as_i64((*v)[2], "c").value(), INT64_MIN);
    // 2^63 is accepted by parse, because it fits an unsigned 64-bit integer. Only the reader for
    // i64 refuses it.
    EXPECT_EQ(as_i64((*v)[3], "d").error().message,
              "invalid value: integer `9223372036854775808`, expected i64 for field `d`");
}

// A record member of other records, and records holding lists and maps of it.
struct Item {
    std::string n;
    static Result<Item, Error> read_from(PullReader& r);
    void serialize(Writer& w) const;
};
constexpr std::array<Field<Item>, 1> kItemFields = {member<Item, &Item::n>("n", true)};
Result<Item, Error> Item::read_from(PullReader& r) {
    Item item;
    // read_fields fills item in place and may stop halfway, so a failure returns only the error
    // and the half-filled item is dropped.
    if (auto ok = read_fields(r, "Item", kItemFields, item); !ok.has_value()) return fail(std::move(ok.error()));
    return item;
}
void Item::serialize(Writer& w) const { write_fields(w, kItemFields, *this); }

struct Holder {
    std::vector<Item> list;
    std::map<std::string, Item> map;
};
// Both members are optional, so that a row can give just the container it tests.
constexpr std::array<Field<Holder>, 2> kHolderFields = {
    member<Holder, &Holder::list>("list", false),
    member<Holder, &Holder::map>("map", false),
};

// A fault inside an element carries the name of the element's own field, `n`, while a container of
// the wrong kind carries the name of the Holder field.
TEST(Json, ContainerMembersReadEveryElement) {
    struct Case {
        const char* name;
        const char* input;
        const char* error;  // nullptr: reads
    };
    // In the last row "b" comes first in the text, yet the error is the one of "a", whose member n
    // is missing. Faults among map elements are thus picked by key order and not by text order.
    const Case cases[] = {
        {"list and map", R"({"list":[{"n":"a"},{"n":"b"}],"map":{"y":{"n":"d"},"x":{"n":"c"}}})", nullptr},
        {"faulty element", R"({"list":[{"n":"a"},{"n":1}]})",
         "invalid type: integer `1`, expected a string for field `n`"},
        {"list where a map belongs", R"({"map":[{"n":"a"}]})", "invalid type: array, expected a map for field `map`"},
        {"map where a list belongs", R"({"list":{}})", "invalid type: map, expected an array for field `list`"},
        {"of two faulty map elements, the smaller key", R"({"map":{"b":{"n":2},"a":{"m":1}}})", "missing field `n`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = PullReader::open(c.input);
        // These inputs are all well-formed, so opening must succeed and any error has to come from
        // read_fields.
        ASSERT_TRUE(r.has_value());
        Holder h;
        auto done = read_fields(*r, "Holder", kHolderFields, h);
        if (c.error != nullptr) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().message, c.error);
            // The checks below describe the contents of the one row that reads, so the faulty rows
            // end here.
            continue;
        }
        ASSERT_TRUE(done.has_value()) << done.error().message;
        ASSERT_EQ(h.list.size(), 2u);
        EXPECT_EQ(h.list[0].n, "a");
        EXPECT_EQ(h.list[1].n, "b");
        ASSERT_EQ(h.map.size(), 2u);
        EXPECT_EQ(h.map.at("x").n, "c");
        EXPECT_EQ(h.map.at("y").n, "d");
        Writer w;
        write_fields(w, kHolderFields, h);
        // finish is called on the moved writer, which is used up by it; the next row starts with a
        // new one.
        auto text = std::move(w).finish();
        ASSERT_TRUE(text.has_value());
        // The list keeps its order, while the map comes out sorted: the input had "y" before "x".
        EXPECT_EQ(text->view(), R"({"list":[{"n":"a"},{"n":"b"}],"map":{"x":{"n":"c"},"y":{"n":"d"}}})");
    }
}

// A record described by a key table: the reader and the writer walk the same table.
struct Tabled {
    std::string name;
    std::uint32_t count = 0;
    std::optional<bool> flag;
    std::string origin;  // read, never written
};

// Calling a lambda on the spot lets single entries be changed after member has built them, with
// the table still a compile-time constant. The changes go by index, so f[0] and f[3] have to
// follow when entries are moved.
constexpr std::array<Field<Tabled>, 4> kTabledFields = [] {
    std::array<Field<Tabled>, 4> f = {
        member<Tabled, &Tabled::name>("name", true),
        member<Tabled, &Tabled::count>("count", true),
        member<Tabled, &Tabled::flag>("flag", false),
        member<Tabled, &Tabled::origin>("origin", false),
    };
    // A predicate on the whole record: when it returns true, the writer leaves out both key and
    // value. It has no say in reading, where name stays required.
    f[0].omit = [](const Tabled& t) { return t.name.empty(); };
    // Without a write function the writer passes over the member, but the reader still fills it.
    f[3].write = nullptr;
    return f;
}();

TEST(Json, KeyTableDrivesTheReaderAndTheWriter) {
    struct Case {
        const char* name;
        Tabled record;
        std::string_view text;
    };
    // Only the predicate leaves a member out, not a default value: in the last row the empty name
    // disappears while count 0 and flag false are written. An empty optional without a predicate
    // becomes null.
    const Case cases[] = {
        {"every member", {"n", 7, true, "kept out"}, R"({"name":"n","count":7,"flag":true})"},
        {"absent optional written as null", {"n", 7, std::nullopt, ""}, R"({"name":"n","count":7,"flag":null})"},
        {"omitted member", {"", 0, false, ""}, R"({"count":0,"flag":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        write_fields(w, kTabledFields, c.record);
        auto text = std::move(w).finish();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->view(), c.text);
    }

    struct ReadBack {
        const char* name;
        std::string_view text;
        const char* error;  // null: reads
    };
    // The array form has a fourth element for origin although the writer skips it: places are
    // counted over all table entries.
    const ReadBack reads[] = {
        {"read-only member read", R"({"name":"n","count":7,"origin":"o"})", nullptr},
        {"array form in table order", R"(["n",7,null,"o"])", nullptr},
        {"required member missing", R"({"name":"n","origin":"o"})", "missing field `count`"},
        {"optional member of the wrong type", R"({"name":"n","count":7,"flag":1,"origin":"o"})",
         "invalid type: integer `1`, expected a boolean for field `flag`"},
    };
    for (const ReadBack& c : reads) {
        SCOPED_TRACE(c.name);
        auto r = PullReader::open(c.text);
        ASSERT_TRUE(r.has_value());
        Tabled t;
        auto done = read_fields(*r, "Tabled", kTabledFields, t);
        if (c.error != nullptr) {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(done.has_value()) << done.error().message;
        EXPECT_EQ(t.name, "n");
        EXPECT_EQ(t.count, 7u);
        EXPECT_FALSE(t.flag.has_value());
        EXPECT_EQ(t.origin, "o");
    }
}

// The callback given to read_array runs once per element and has to consume exactly that element,
// by reading or skipping it, before it returns.
TEST(Json, PullReaderDecodesStringsIntoTheCallersBuffer) {
    auto r = PullReader::open(R"(["plain","a\"b\\c\/\n\u00e9\ud83d\ude00",{"k":[1,2]},"end"])");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> seen;
    auto done = read_array(*r, "list", [&](PullReader& m) -> Result<void, Error> {
        // peek looks at the kind of the next value without consuming it, so the choice between
        // skipping and reading can still be made.
        if (m.peek() == PullReader::Kind::Object) {
            m.skip();
            // Marks the place of the skipped object, so the comparison also proves that reading
            // went on at the right element afterwards.
            seen.emplace_back("{}");
            return {};
        }
        auto s = TRY(read_secret_string(m, "list"));
        seen.emplace_back(s.view());
        return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(seen, (std::vector<std::string>{"plain", "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80", "{}", "end"}));
}

// Strings of some kilobytes are found by the check pass once and read without a second search:
// plain or escaped, as values, keys, inside a value passed over, and asked for in place first.
TEST(Json, PullReaderReadsLongStringsLikeShortOnes) {
    const std::string plain(5000, 'p');
    std::string escaped_raw, escaped;
    // Each round adds 12 bytes of raw text that decode to 6 bytes: two letters, a backslash, a
    // quote and a two-byte character. After 800 rounds that is 9600 bytes raw and 4800 decoded.
    // The escaped backslash right before the escaped quote catches a search that takes this quote
    // for the end of the string.
    for (int i = 0; i < 800; ++i) {
        escaped_raw += "ab\\\\\\\"\\u00e9";
        escaped += "ab\\\"\xC3\xA9";
    }
    const std::string key(4096, 'k');
    const std::string text = "[\"" + plain + "\",\"" + escaped_raw + "\",{\"" + key + "\":\"" + plain + "\"},{\"" +
                             key + "\":1},\"" + escaped_raw + "\",\"" + plain + "\",\"end\"]";
    auto r = PullReader::open(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> seen;
    // The callback is not told which element it is on, so it counts for itself. The cases below
    // depend on the order in which text is put together.
    int element = 0;
    auto done = read_array(*r, "list", [&](PullReader& m) -> Result<void, Error> {
        switch (element++) {
            case 2: {
                m.begin_object();
                const auto k = m.next_key();
                EXPECT_EQ(k, std::optional<std::string_view>(key));
                seen.push_back(TRY(read_string(m, "value")));
                // Asking once more after the last member gives no key and finishes the object, so
                // the array can go on with its next element.
                EXPECT_EQ(m.next_key(), std::nullopt);
                return {};
            }
            case 3:
                // The skipped object holds a 4096-byte key, so skipping has to get past a long
                // string as well.
                m.skip();
                seen.emplace_back("{}");
                return {};
            case 4:
            case 5: {
                // Asking in place may yield nothing, as for a string whose escapes need decoding.
                // The string must then still be unread, because control goes on to read_string
                // below, which has to deliver all of it.
                const auto in_place = m.string_in_place();
                if (in_place) {
                    seen.emplace_back(*in_place);
                    return {};
                }
                break;
            }
            default:
                break;
        }
        seen.push_back(TRY(read_string(m, "list")));
        return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(seen, (std::vector<std::string>{plain, escaped, plain, "{}", escaped, plain, "end"}));
}

struct EscapeCase {
    const char* name;
    std::string input;
    // The complete expected text, including the quotes around the string.
    std::string written;
};

// Checks two writers against one expectation: the streaming Writer and dump on a parsed tree. A
// change to the escapes in one of them alone fails here.
TEST(Json, WriterEscapesExactlyTheRequiredCharacters) {
    const EscapeCase cases[] = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"delete and slash unchanged", "\x7f/", "\"\x7f/\""},
        {"non-ASCII unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        w.string(c.input);
        auto out = std::move(w).finish();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(text_of(*out), c.written);

        // The object-value route escapes the same way, and the text reads back to the input.
        auto back = parse(out->view());
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Built from pointer and size, so that a zero byte in the input does not cut the expected
        // string short.
        EXPECT_EQ(back->get_ref<const String&>(), String(c.input.data(), c.input.size()));
        auto dumped = dump(*back);
        ASSERT_TRUE(dumped.has_value());
        EXPECT_EQ(text_of(*dumped), c.written);
    }
}

TEST(Json, WriterRefusesTextThatIsNotUtf8) {
    // One sample for each way to be ill-formed: a byte that UTF-8 does not use, an overlong slash,
    // the surrogate U+D800, U+110000 just past the last code point, and a sequence cut off after
    // two of three bytes.
    for (std::string_view bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        Writer w;
        w.begin_object();
        w.key("k");
        w.string(bad);
        // Calls after the bad string are still allowed. The failure sticks, so a caller may write
        // a whole record and check once at the end, through ok or finish.
        w.end_object();
        EXPECT_FALSE(w.ok());
        auto out = std::move(w).finish();
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, "invalid UTF-8 in a string");
    }
}

// Writer cannot sort, as it emits each key when told to: "z" stays before "a" here, whereas dump
// on a tree would swap them.
TEST(Json, WriterIsCompactInEmittedOrder) {
    Writer w;
    w.begin_object();
    w.key("z");
    w.begin_array();
    w.number(1u);
    w.number(-2);
    w.boolean(true);
    w.null();
    // An empty object as the last element shows that commas go between elements only and that
    // closing the inner level returns to the array.
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("a");
    w.string("");
    w.end_object();
    auto out = std::move(w).finish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(text_of(*out), R"({"z":[1,-2,true,null,{}],"a":""})");
    // The text is 32 bytes long, so this pins the size of the buffer handed over and not that of
    // the text. A change to how Writer reserves memory has to be matched here.
    EXPECT_EQ(out->capacity(), 128u);
}

}  // namespace
}  // namespace tarnwick::json
