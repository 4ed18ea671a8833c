// The Drive side's serialised records: the sealed inner record of the token cache with its cached
// OAuth tokens, the two records read from a Drive file listing, and the Drive client's error type
// with its debug form. Nothing here talks to the network or touches a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/pull.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"
#include "storage/kdf.h"

namespace tarnwick::drive {

// An instant as the token cache stores it: the nine integers of its `expires_at` array, in this
// order. Reading checks every range and that the year has the day.
struct ExpiryTime {
    std::int32_t year = 1970;        // -9999..=9999
    std::uint16_t day_of_year = 1;   // 1..=366, 366 only in leap years
    std::uint8_t hour = 0;           // 0..=23
    std::uint8_t minute = 0;         // 0..=59
    std::uint8_t second = 0;         // 0..=59
    std::uint32_t nanosecond = 0;    // 0..=999'999'999
    std::int8_t offset_hours = 0;    // -25..=25
    std::int8_t offset_minutes = 0;  // -59..=59
    std::int8_t offset_seconds = 0;  // -59..=59

    friend bool operator==(const ExpiryTime&, const ExpiryTime&) = default;
};

// An expires_at member in a record's key table (json/fields.h).
Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view key, ExpiryTime& out);
void write_member_value(json::Writer& w, const ExpiryTime& t);

// One cached OAuth token. Move-only: the tokens are secrets.
struct TokenInfo {
    std::optional<SecretString> access_token;
    std::optional<SecretString> refresh_token;
    std::optional<ExpiryTime> expires_at;
    std::optional<SecretString> id_token;

    [[nodiscard]] TokenInfo clone() const;

    // All four members, each null when absent.
    void serialize(json::Writer& out) const;
    static Result<TokenInfo, json::Error> read_from(json::PullReader& r);

    friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// The JSON text the token cache seals. salt and kdf repeat the envelope's, so that the opener can
// check the authenticated inner values against the outer ones.
struct AuthenticatedTokenCache {
    std::string salt;
    std::optional<storage::KdfParams> kdf;
    std::map<std::string, TokenInfo> tokens;

    void serialize(json::Writer& out) const;
    Result<SecretBytes, json::Error> to_json() const;

    friend bool operator==(const AuthenticatedTokenCache&, const AuthenticatedTokenCache&) = default;
};

Result<AuthenticatedTokenCache, json::Error> parse_authenticated_token_cache(std::span<const unsigned char> bytes);
// The older payload: nothing but the tokens object.
Result<std::map<std::string, TokenInfo>, json::Error> parse_token_map(std::span<const unsigned char> bytes);
// The same text as to_json(), in a buffer that starts at 128 bytes and is wiped when writing fails.
Result<SecretBytes, json::Error> serialize_authenticated_token_cache(const AuthenticatedTokenCache& cache);

// One file resource of a Drive v3 listing; only the id is kept.
struct DriveFile {
    std::string id;

    static Result<DriveFile, json::Error> deserialize(std::string_view text);
    static Result<DriveFile, json::Error> read_from(json::PullReader& r);

    friend bool operator==(const DriveFile&, const DriveFile&) = default;
};

// A DriveFile as an element of a listing's key table.
Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view key, DriveFile& out);

// One page of a Drive v3 files.list response; nextPageToken is absent on the last page.
struct DriveFileList {
    std::vector<DriveFile> files;
    std::optional<std::string> nextPageToken;

    static Result<DriveFileList, json::Error> deserialize(std::string_view text);
    static Result<DriveFileList, json::Error> read_from(json::PullReader& r);

    friend bool operator==(const DriveFileList&, const DriveFileList&) = default;
};

// The error of the Drive client. The variant names are what users read (through fmt()), so they
// are spelled as the variants are.
struct DriveError {
    enum class Kind : std::uint8_t { AuthError, NetworkError, Conflict, NotFound, Other };
    // Why an AuthError ended a sign-in: the screens answer a user's own cancel differently from a
    // failure, and the text is for reading, not for telling the two apart. Revoked: Google no
    // longer accepts the grant (invalid_grant, or a 401 that a refresh did not cure); the cached
    // tokens were discarded, so only a new sign-in helps.
    enum class AuthCause : std::uint8_t { Failed, Cancelled, Revoked };
    Kind kind;
    std::string text;                          // AuthError, NetworkError and Other only
    AuthCause auth_cause = AuthCause::Failed;  // AuthError only

    static DriveError auth_error(std::string t) { return {Kind::AuthError, std::move(t)}; }
    static DriveError auth_cancelled(std::string t) { return {Kind::AuthError, std::move(t), AuthCause::Cancelled}; }
    static DriveError auth_revoked(std::string t) { return {Kind::AuthError, std::move(t), AuthCause::Revoked}; }
    static DriveError network_error(std::string t) { return {Kind::NetworkError, std::move(t)}; }
    static DriveError conflict() { return {Kind::Conflict, {}}; }
    static DriveError not_found() { return {Kind::NotFound, {}}; }
    static DriveError other(std::string t) { return {Kind::Other, std::move(t)}; }

    bool sign_in_cancelled() const { return kind == Kind::AuthError && auth_cause == AuthCause::Cancelled; }
    bool sign_in_revoked() const { return kind == Kind::AuthError && auth_cause == AuthCause::Revoked; }

    // Debug form: `Conflict`, `NetworkError("timeout")`, the text quoted and escaped.
    std::string fmt() const;

    friend bool operator==(const DriveError&, const DriveError&) = default;
};

}  // namespace tarnwick::drive
