#include "drive/records.h"
#include "utf8.h"

#include <array>
#include <cstdio>

namespace tarnwick::drive {

namespace {

constexpr std::string_view kTokenInfoKeys[] = {"access_token", "refresh_token", "expires_at", "id_token"};
constexpr std::string_view kTokenCacheKeys[] = {"salt", "kdf", "tokens"};
constexpr std::string_view kDriveFileKeys[] = {"id"};
constexpr std::string_view kDriveFileListKeys[] = {"files", "nextPageToken"};

// The parts of an expires_at array, in order, with their accepted ranges. The offset bounds cover
// every UTC offset in use with headroom; the signs of the three offset parts are not compared.
struct ExpiryPart {
    const char* name;
    std::int64_t lowest;
    std::int64_t highest;
};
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

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Result<ExpiryTime, json::Error> read_expiry(const json::Value& v, std::string_view field) {
    if (!v.is_array()) return fail(json::invalid_type(v, "an array of nine integers", field));
    const auto& elements = v.get_ref<const json::Value::array_t&>();
    std::array<std::int64_t, kExpiryParts.size()> n{};
    for (std::size_t i = 0; i < kExpiryParts.size(); ++i) {
        const ExpiryPart& part = kExpiryParts[i];
        if (i >= elements.size()) return fail(json::Error{std::string("expected ") + part.name});
        const std::string range =
            std::string(part.name) + " in " + std::to_string(part.lowest) + "..=" + std::to_string(part.highest);
        const json::Value& e = elements[i];
        if (!e.is_number_integer()) return fail(json::invalid_type(e, range, field));
        // An unsigned value too large for i64 is out of every range as well.
        if (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(part.highest))
            return fail(json::invalid_value(e, range, field));
        n[i] = e.get<std::int64_t>();
        if (n[i] < part.lowest || n[i] > part.highest) return fail(json::invalid_value(e, range, field));
    }
    if (elements.size() > kExpiryParts.size())
        return fail(json::Error{"invalid length " + std::to_string(elements.size()) +
                                ", expected an array of nine integers for field `" + std::string(field) + "`"});
    if (n[1] == 366 && !is_leap_year(n[0]))
        return fail(json::invalid_value(
            elements[1], "day of year in 1..=365 (" + std::to_string(n[0]) + " is not a leap year)", field));
    ExpiryTime t;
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

void write_secret_or_null(json::Writer& out, std::string_view key, const std::optional<SecretString>& s) {
    out.key(key);
    if (s)
        out.string(s->view());
    else
        out.null();
}

Result<AuthenticatedTokenCache, json::Error> read_token_cache(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "AuthenticatedTokenCache", kTokenCacheKeys));
    AuthenticatedTokenCache c;
    c.salt = TRY(rec.required("salt", json::as_string));
    c.kdf = TRY(rec.optional("kdf", json::nested(&storage::KdfParams::deserialize)));
    c.tokens = TRY(rec.required("tokens", json::map_of(json::nested(&TokenInfo::from_value))));
    return c;
}

// Appends `s` quoted, with the escapes a debug form uses: \" \\ \t \r \n \0, \u{..} for the other
// control characters (C1 included), and \xNN for bytes that are not UTF-8.
void append_debug_quoted(std::string& out, std::string_view s) {
    char buf[16];
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8::sequence_length(s, i);
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\n' ? "\\n"
                            : c == '\0' ? "\\0"
                                        : nullptr;
        if (named != nullptr) {
            out += named;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (len == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
            out += buf;
        } else {
            out.append(s.substr(i, len));
        }
        i += len == 0 ? 1 : len;
    }
    out.push_back('"');
}

}  // namespace

void TokenInfo::serialize(json::Writer& out) const {
    out.begin_object();
    write_secret_or_null(out, "access_token", access_token);
    write_secret_or_null(out, "refresh_token", refresh_token);
    out.key("expires_at");
    if (expires_at)
        write_expiry(out, *expires_at);
    else
        out.null();
    write_secret_or_null(out, "id_token", id_token);
    out.end_object();
}

TokenInfo TokenInfo::clone() const {
    auto copy = [](const std::optional<SecretString>& s) -> std::optional<SecretString> {
        if (!s) return std::nullopt;
        return s->clone();
    };
    return TokenInfo{copy(access_token), copy(refresh_token), expires_at, copy(id_token)};
}

Result<TokenInfo, json::Error> TokenInfo::from_value(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "TokenInfo", kTokenInfoKeys));
    TokenInfo t;
    t.access_token = TRY(rec.optional("access_token", json::as_secret_string));
    t.refresh_token = TRY(rec.optional("refresh_token", json::as_secret_string));
    t.expires_at = TRY(rec.optional("expires_at", read_expiry));
    t.id_token = TRY(rec.optional("id_token", json::as_secret_string));
    return t;
}

void AuthenticatedTokenCache::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("salt");
    out.string(salt);
    if (kdf) {
        out.key("kdf");
        kdf->serialize(out);
    }
    out.key("tokens");
    out.begin_object();
    for (const auto& [token_key, info] : tokens) {
        out.key(token_key);
        info.serialize(out);
    }
    out.end_object();
    out.end_object();
}

Result<SecretBytes, json::Error> AuthenticatedTokenCache::to_json() const {
    return serialize_authenticated_token_cache(*this);
}

Result<SecretBytes, json::Error> serialize_authenticated_token_cache(const AuthenticatedTokenCache& cache) {
    json::Writer w;
    cache.serialize(w);
    return std::move(w).finish();
}

Result<AuthenticatedTokenCache, json::Error> parse_authenticated_token_cache(std::span<const unsigned char> bytes) {
    auto v = TRY(json::parse(bytes));
    return read_token_cache(v);
}

Result<std::map<std::string, TokenInfo>, json::Error> parse_token_map(std::span<const unsigned char> bytes) {
    auto v = TRY(json::parse(bytes));
    return json::map_of(json::nested(&TokenInfo::from_value))(v, "");
}

Result<DriveFile, json::Error> DriveFile::from_value(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "DriveFile", kDriveFileKeys));
    DriveFile f;
    f.id = TRY(rec.required("id", json::as_string));
    return f;
}

Result<DriveFile, json::Error> DriveFile::deserialize(std::string_view text) {
    auto v = TRY(json::parse(text));
    return from_value(v);
}

Result<DriveFileList, json::Error> DriveFileList::deserialize(std::string_view text) {
    auto v = TRY(json::parse(text));
    auto rec = TRY(json::Record::open(v, "DriveFileList", kDriveFileListKeys));
    DriveFileList list;
    list.files = TRY(rec.required("files", json::array_of(json::nested(&DriveFile::from_value))));
    list.nextPageToken = TRY(rec.optional("nextPageToken", json::as_string));
    return list;
}

std::string DriveError::fmt() const {
    std::string out;
    auto with_text = [&](const char* name) {
        out = name;
        out.push_back('(');
        append_debug_quoted(out, text);
        out.push_back(')');
        return out;
    };
    switch (kind) {
        case Kind::AuthError:
            return with_text("AuthError");
        case Kind::NetworkError:
            return with_text("NetworkError");
        case Kind::Conflict:
            return "Conflict";
        case Kind::NotFound:
            return "NotFound";
        case Kind::Other:
            return with_text("Other");
    }
    return "DriveError";
}

}  // namespace tarnwick::drive
