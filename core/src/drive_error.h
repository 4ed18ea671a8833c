// DriveError: the failures of the Drive client (sign-in, transport, the version-tag conflict, a
// missing file), with its debug form. Kept apart from drive/, the client that makes them, because
// storage's errors carry one and storage lies below the Drive library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarnwick {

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

}  // namespace tarnwick
