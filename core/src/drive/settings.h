// Where the program finds Google: the OAuth and Drive endpoints, the scope and the installed-
// application registration, as one settings record. The build fixes them (Google's published
// addresses, the registration from CMake cache settings that are empty by default); only a test
// binary may replace them, and then only with addresses on the loopback interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::drive {

struct GoogleSettings {
    std::string auth_uri;
    std::string token_uri;
    std::string revoke_uri;
    std::string api_base;     // Drive v3 API base, without a trailing slash
    std::string upload_base;  // Drive v3 upload base, without a trailing slash
    std::string scope;        // the Drive application-data scope
    std::string client_id;
    std::string client_secret;
    std::string project_id;
    // Set only by a loopback override: plain http is then allowed, to 127.0.0.1, [::1] and
    // localhost only. Without it every request is https with certificate checks.
    bool loopback = false;

    // Whether the build (or the override) carries a registration at all; the project id only
    // names the registration and is not sent.
    bool registered() const { return !client_id.empty() && !client_secret.empty(); }
};

// The settings every Drive and OAuth request uses: the build's, or the accepted override.
GoogleSettings google_settings();

// The build's own settings, never an override.
GoogleSettings build_google_settings();

// Whether the text is an http or https URL whose host is 127.0.0.1, [::1] or localhost.
bool is_loopback_url(std::string_view text);

// Test binaries only. Parses the override text (a JSON object with the five URLs auth_uri,
// token_uri, revoke_uri (or auth_url, token_url, revoke_url), api_base, upload_base and optionally client_id,
// client_secret, project_id; the registration and scope not given stay the build's). None when the text is not such an
// object or any of the five is not a loopback URL.
std::optional<GoogleSettings> parse_google_override(std::string_view text);

// Test binaries only: installs the override; false (and nothing changes) unless every URL is a
// loopback URL. The settings go back to the build's with clear_google_override.
bool set_google_override(GoogleSettings settings);
void clear_google_override();

// Test binaries only: reads TARNWICK_GOOGLE_OVERRIDE and installs it. An unset variable changes
// nothing; one that does not pass parse_google_override is ignored with a WARN line in the audit
// log. The program a user runs never calls this.
void apply_google_override_from_environment();

}  // namespace tarnwick::drive
