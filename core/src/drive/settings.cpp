/*
 * Decides which Google endpoints and registration the Drive code gets: the values compiled in, or
 * one process-wide override that points at loopback. Override text goes through
 * parse_google_override, which lays it over the build's values, and then through
 * set_google_override, which stores it; google_settings hands out a copy of whichever applies.
 * Both steps check the five URLs, so an override built directly in code meets the same rule as one
 * from the environment. The stored override is read and changed only under its mutex.
 */
#include "drive/settings.h"

#include <cstdlib>
#include <mutex>

#include "core/audit_log.h"
#include "json.h"
#include "url.h"

// The registration comes from the CMake cache (TARNWICK_GOOGLE_CLIENT_ID, ..._CLIENT_SECRET,
// ..._PROJECT_ID); a built-in secret would be one every copy of the program shares, so none is
// committed and an empty one leaves sync unconfigured.
#ifndef TARNWICK_GOOGLE_CLIENT_ID
#define TARNWICK_GOOGLE_CLIENT_ID ""
#endif
#ifndef TARNWICK_GOOGLE_CLIENT_SECRET
#define TARNWICK_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef TARNWICK_GOOGLE_PROJECT_ID
#define TARNWICK_GOOGLE_PROJECT_ID ""
#endif

namespace tarnwick::drive {
namespace {

std::mutex g_override_mutex;
std::optional<GoogleSettings> g_override;

}  // namespace

GoogleSettings build_google_settings() {
    GoogleSettings s;
    s.auth_uri = "https://accounts.google.com/o/oauth2/auth";
    s.token_uri = "https://oauth2.googleapis.com/token";
    s.revoke_uri = "https://oauth2.googleapis.com/revoke";
    s.api_base = "https://www.googleapis.com/drive/v3";
    s.upload_base = "https://www.googleapis.com/upload/drive/v3";
    s.scope = "https://www.googleapis.com/auth/drive.appdata";
    s.client_id = TARNWICK_GOOGLE_CLIENT_ID;
    s.client_secret = TARNWICK_GOOGLE_CLIENT_SECRET;
    s.project_id = TARNWICK_GOOGLE_PROJECT_ID;
    return s;
}

// The copy is made under the lock, so a caller keeps one consistent record while another thread
// sets or clears the override; a change shows only at the next call.
GoogleSettings google_settings() {
    std::lock_guard guard(g_override_mutex);
    if (g_override.has_value()) return *g_override;
    return build_google_settings();
}

bool is_loopback_url(std::string_view text) {
    const auto parsed = url::parse(text);
    if (!parsed.has_value()) return false;
    if (parsed->scheme != "http" && parsed->scheme != "https") return false;
    return parsed->host == "127.0.0.1" || parsed->host == "[::1]" || parsed->host == "localhost";
}

namespace {

bool all_loopback(const GoogleSettings& s) {
    for (const std::string* u : {&s.auth_uri, &s.token_uri, &s.revoke_uri, &s.api_base, &s.upload_base}) {
        if (!is_loopback_url(*u)) return false;
    }
    return true;
}

}  // namespace

std::optional<GoogleSettings> parse_google_override(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
    const json::Value& v = *parsed;
    GoogleSettings s = build_google_settings();
    // Keys as in Google's client_secret.json (auth_uri), or as the fake server prints them (auth_url).
    auto take = [&](const char* key, std::string& out, bool required) {
        auto it = v.find(key);
        // A missing "_uri" key is looked up again with its last letter changed, so "auth_uri"
        // becomes "auth_url". The "_uri" spelling wins when both are present.
        if (it == v.end() && std::string_view(key).ends_with("_uri")) {
            std::string alias(key);
            alias.back() = 'l';
            it = v.find(alias.c_str());
        }
        // An absent optional key leaves the build's value in place. One that is present but not a
        // string fails even when optional, so a numeric "scope" rejects the whole text.
        if (it == v.end()) return !required;
        if (!it->is_string()) return false;
        const auto& str = it->get_ref<const json::String&>();
        out.assign(str.data(), str.size());
        return true;
    };
    const bool ok = take("auth_uri", s.auth_uri, true) && take("token_uri", s.token_uri, true) &&
                    take("revoke_uri", s.revoke_uri, true) && take("api_base", s.api_base, true) &&
                    take("upload_base", s.upload_base, true) && take("client_id", s.client_id, false) &&
                    take("client_secret", s.client_secret, false) && take("project_id", s.project_id, false) &&
                    take("scope", s.scope, false);
    if (!ok || !all_loopback(s)) return std::nullopt;
    s.loopback = true;
    return s;
}

bool set_google_override(GoogleSettings settings) {
    // Checked before the lock is taken and anything is stored, so a refused record leaves an
    // earlier override in force.
    if (!all_loopback(settings)) return false;
    settings.loopback = true;
    std::lock_guard guard(g_override_mutex);
    g_override = std::move(settings);
    return true;
}

void clear_google_override() {
    std::lock_guard guard(g_override_mutex);
    g_override.reset();
}

void apply_google_override_from_environment() {
    const char* raw = std::getenv("TARNWICK_GOOGLE_OVERRIDE");
    if (raw == nullptr) return;
    auto parsed = parse_google_override(raw);
    if (!parsed.has_value()) {
        core::append_audit_log(core::kAuditWarn, "Ignoring TARNWICK_GOOGLE_OVERRIDE: not a set of loopback URLs",
                               false);
        return;
    }
    // The result can be dropped: parse_google_override has already applied the same loopback
    // check.
    set_google_override(std::move(*parsed));
}

}  // namespace tarnwick::drive
