/*
 * Turns the token cache's inner record, its older tokens-only form and Drive listing answers from
 * JSON text into typed records, and the token records back into JSON. Each record but the expiry
 * time has a constexpr table of its members, which drives reading and, for the token records,
 * writing as well. The expiry time is a bare array, so it has a hand-written reader and writer,
 * joined to the tables through the read_member_value and write_member_value overloads. Control
 * runs from a parse or deserialize call, which opens the pull reader, through the record's table
 * to its nested values, and the first error travels back up as a json::Error.
 */
#include "drive/records.h"

#include <array>

#include "byte_text.h"
#include "json.h"

namespace tarnwick::drive {

namespace {

// The parts of an expires_at array, in order, with their accepted ranges. The offset bounds cover
// every UTC offset in use with headroom; the signs of the three offset parts are not compared.
struct ExpiryPart {
    const char* name;
    std::int64_t lowest;
    std::int64_t highest;
};
// The position in this table is the position in the JSON array. read_expiry copies n[0] to n[8]
// into the ExpiryTime members by fixed index and write_expiry emits the same sequence, so a
// reordering here must be made in both.
constexpr std::array<ExpiryPart, 9> kExpiryParts = {{
    {"year", -9999, 9999},
    {"day of year", 1, 366},
    {"hour", 0, 23},
    {"minute", 0, 59},
    {"second", 0, 59},
    {"nanosecond", 0, 999'999'999},
    {"offset hours", -25, 25},
    {"offset minutes", -59, 59},
    {"offset seconds", -59, 59},
}};

// 2024 is a leap year, 1900 is not and 2000 is. Negative years follow the same rule, since the
// remainder of -4 by 4 is 0 too.
bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The whole array is consumed whatever happens; faults come in the order of its elements, then
// its length, then the leap day.
Result<ExpiryTime, json::Error> read_expiry(json::PullReader& r, std::string_view field) {
    if (r.peek() != json::PullReader::Kind::Array)
        return fail(json::pull_invalid_type(r, "an array of nine integers", field));
    r.begin_array();
    std::array<std::int64_t, kExpiryParts.size()> n{};
    // Holds the first fault only. Returning at once would leave the reader in the middle of the
    // array, so the loop keeps going and the fault is returned after it.
    std::optional<json::Error> failure;
    std::size_t count = 0;
    json::Number day{};
    while (r.next_element()) {
        const std::size_t i = count++;
        // The bound check comes before any use of i as an index, so a tenth element is counted and
        // skipped but never reaches kExpiryParts or n.
        if (failure || i >= kExpiryParts.size()) {
            r.skip();
            continue;
        }
        const ExpiryPart& part = kExpiryParts[i];
        const std::string range =
            std::string(part.name) + " in " + std::to_string(part.lowest) + "..=" + std::to_string(part.highest);
        if (r.peek() != json::PullReader::Kind::Numeric) {
            failure = json::pull_invalid_type(r, range, field);
            continue;
        }
        const json::Number e = r.number();
        if (e.kind == json::Number::Kind::Float) {
            failure = json::invalid_number_type(e, range, field);
            continue;
        }
        // An unsigned value too large for i64 is out of every range as well.
        if (e.kind == json::Number::Kind::Unsigned && e.u > static_cast<std::uint64_t>(part.highest)) {
            failure = json::invalid_number_value(e, range, field);
            continue;
        }
        // The cast cannot wrap, because unsigned values above the part's highest were refused just
        // before. The check that follows still matters for values that are too low, such as day 0
        // or an offset hour of -26.
        n[i] = e.kind == json::Number::Kind::Unsigned ? static_cast<std::int64_t>(e.u) : e.i;
        if (n[i] < part.lowest || n[i] > part.highest) {
            failure = json::invalid_number_value(e, range, field);
            continue;
        }
        // Kept in its parsed form because the leap-day error below reports the number itself.
        if (i == 1) day = e;
    }
    if (failure) return fail(std::move(*failure));
    // With count elements read, kExpiryParts[count] is the first one missing: an array of three
    // gives "expected minute".
    if (count < kExpiryParts.size()) return fail(json::Error{std::string("expected ") + kExpiryParts[count].name});
    if (count > kExpiryParts.size())
        return fail(json::Error{"invalid length " + std::to_string(count) +
                                ", expected an array of nine integers for field `" + std::string(field) + "`"});
    // Day 366 passes the table's range, so it can be judged only once the year is known: [2023,
    // 366, ...] fails here and [2024, 366, ...] passes.
    if (n[1] == 366 && !is_leap_year(n[0]))
        return fail(json::invalid_number_value(
            day, "day of year in 1..=365 (" + std::to_string(n[0]) + " is not a leap year)", field));
    ExpiryTime t;
    // None of the narrowing casts loses a value, since every element has passed its range: 366
    // fits 16 bits, 999'999'999 fits 32 and the offsets fit a signed byte.
    t.year = static_cast<std::int32_t>(n[0]);
    t.day_of_year = static_cast<std::uint16_t>(n[1]);
    t.hour = static_cast<std::uint8_t>(n[2]);
    t.minute = static_cast<std::uint8_t>(n[3]);
    t.second = static_cast<std::uint8_t>(n[4]);
    t.nanosecond = static_cast<std::uint32_t>(n[5]);
    t.offset_hours = static_cast<std::int8_t>(n[6]);
    t.offset_minutes = static_cast<std::int8_t>(n[7]);
    t.offset_seconds = static_cast<std::int8_t>(n[8]);
    return t;
}

// Ranges are not checked on writing. An ExpiryTime filled in with a value out of range is written
// as it stands and then refused by read_expiry when it is read back.
void write_expiry(json::Writer& out, const ExpiryTime& t) {
    out.begin_array();
    out.number(t.year);
    out.number(t.day_of_year);
    out.number(t.hour);
    out.number(t.minute);
    out.number(t.second);
    out.number(t.nanosecond);
    out.number(t.offset_hours);
    out.number(t.offset_minutes);
    out.number(t.offset_seconds);
    out.end_array();
}

}  // namespace

// An expires_at member in a key table.
Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view key, ExpiryTime& out) {
    out = TRY(read_expiry(r, key));
    return {};
}
void write_member_value(json::Writer& w, const ExpiryTime& t) { write_expiry(w, t); }

// A DriveFile as an element of a listing.
Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view, DriveFile& out) {
    out = TRY(DriveFile::read_from(r));
    return {};
}

namespace {

// Every token member is written, null when absent.
constexpr std::array<json::Field<TokenInfo>, 4> kTokenInfoFields = {
    json::member<TokenInfo, &TokenInfo::access_token>("access_token", false),
    json::member<TokenInfo, &TokenInfo::refresh_token>("refresh_token", false),
    json::member<TokenInfo, &TokenInfo::expires_at>("expires_at", false),
    json::member<TokenInfo, &TokenInfo::id_token>("id_token", false),
};

// An absent kdf leaves its key out altogether, whereas an absent token member is written as null.
constexpr std::array<json::Field<AuthenticatedTokenCache>, 3> kTokenCacheFields = {
    json::member<AuthenticatedTokenCache, &AuthenticatedTokenCache::salt>("salt", true),
    json::omitted_when_absent<AuthenticatedTokenCache, &AuthenticatedTokenCache::kdf>("kdf"),
    json::member<AuthenticatedTokenCache, &AuthenticatedTokenCache::tokens>("tokens", true),
};

// Listing answers are only read.
constexpr std::array<json::Field<DriveFile>, 1> kDriveFileFields = {
    json::read_only_member<DriveFile, &DriveFile::id>("id", true),
};

constexpr std::array<json::Field<DriveFileList>, 2> kDriveFileListFields = {
    json::read_only_member<DriveFileList, &DriveFileList::files>("files", true),
    json::read_only_member<DriveFileList, &DriveFileList::nextPageToken>("nextPageToken", false),
};

template <class T>
Result<T, json::Error> read_text(std::string_view text, Result<T, json::Error> (*read)(json::PullReader&)) {
    auto r = TRY(json::PullReader::open(text));
    return read(r);
}

}  // namespace

void TokenInfo::serialize(json::Writer& out) const { json::write_fields(out, kTokenInfoFields, *this); }

// The initialisers follow the declaration order of TokenInfo. Three of the four members share one
// type, so swapping two of them would still compile and put a token in the wrong place.
TokenInfo TokenInfo::clone() const {
    auto copy = [](const std::optional<SecretString>& s) -> std::optional<SecretString> {
        if (!s) return std::nullopt;
        return s->clone();
    };
    return TokenInfo{copy(access_token), copy(refresh_token), expires_at, copy(id_token)};
}

Result<TokenInfo, json::Error> TokenInfo::read_from(json::PullReader& r) {
    TokenInfo t;
    // Members are filled into a local record, so a failure part way returns only the error and
    // never a half-read token.
    if (auto ok = json::read_fields(r, "TokenInfo", kTokenInfoFields, t); !ok.has_value())
        return fail(std::move(ok.error()));
    return t;
}

void AuthenticatedTokenCache::serialize(json::Writer& out) const { json::write_fields(out, kTokenCacheFields, *this); }

Result<SecretBytes, json::Error> AuthenticatedTokenCache::to_json() const {
    return serialize_authenticated_token_cache(*this);
}

Result<SecretBytes, json::Error> serialize_authenticated_token_cache(const AuthenticatedTokenCache& cache) {
    json::Writer w;
    cache.serialize(w);
    return std::move(w).finish();
}

// Accepts only the record with its salt and tokens; it does not fall back to the older payload,
// which parse_token_map reads.
Result<AuthenticatedTokenCache, json::Error> parse_authenticated_token_cache(std::span<const unsigned char> bytes) {
    auto r = TRY(json::PullReader::open(byte_text::as_text(bytes)));
    AuthenticatedTokenCache c;
    if (auto ok = json::read_fields(r, "AuthenticatedTokenCache", kTokenCacheFields, c); !ok.has_value())
        return fail(std::move(ok.error()));
    return c;
}

Result<std::map<std::string, TokenInfo>, json::Error> parse_token_map(std::span<const unsigned char> bytes) {
    auto r = TRY(json::PullReader::open(byte_text::as_text(bytes)));
    std::map<std::string, TokenInfo> tokens;
    // The tokens object is the whole document here, so the map is read directly as a value,
    // without a key table around it.
    if (auto ok = json::read_member_value(r, "", tokens); !ok.has_value()) return fail(std::move(ok.error()));
    return tokens;
}

Result<DriveFile, json::Error> DriveFile::read_from(json::PullReader& r) {
    DriveFile f;
    if (auto ok = json::read_fields(r, "DriveFile", kDriveFileFields, f); !ok.has_value())
        return fail(std::move(ok.error()));
    return f;
}

// Takes a complete JSON text and opens its own reader, while read_from continues on a reader
// already placed at the object, as happens for each element of a listing.
Result<DriveFile, json::Error> DriveFile::deserialize(std::string_view text) {
    return read_text<DriveFile>(text, &DriveFile::read_from);
}

Result<DriveFileList, json::Error> DriveFileList::read_from(json::PullReader& r) {
    DriveFileList list;
    if (auto ok = json::read_fields(r, "DriveFileList", kDriveFileListFields, list); !ok.has_value())
        return fail(std::move(ok.error()));
    return list;
}

Result<DriveFileList, json::Error> DriveFileList::deserialize(std::string_view text) {
    return read_text<DriveFileList>(text, &DriveFileList::read_from);
}

}  // namespace tarnwick::drive
