/*
 * Splits an address into normalised parts, either through curl or, for plain web addresses, with a
 * hand-written scan. parse rejects control characters, rewrites backslashes, lets curl split the
 * text, then lower-cases and encodes the parts and joins them into href. The locale scope must be
 * alive when the host is fetched, because curl converts it to punycode at that moment. simple_host
 * allocates nothing and gives up on whatever it does not recognise.
 */
#include "url.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>

#include "curl_init.h"
#include "url_internal.h"

namespace tarnwick::url {
namespace {

using detail::Utf8LocaleScope;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Schemes the browser standard calls special: they always have a host, and "\" separates path
// segments exactly like "/".
bool is_special(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
    for (auto s : kSpecial)
        if (s == scheme) return true;
    return false;
}

std::string leading_scheme_lower(std::string_view text) {
    std::string scheme;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ':') return scheme;
        const bool ok = std::isalpha(u) || (!scheme.empty() && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return {};
}

// One part of a parsed address; false when curl reports it absent. curl may fill `value` and still
// fail (a host that punycode refuses comes back as typed), so the text is released either way.
bool get_part(CURLU* u, CURLUPart part, unsigned flags, std::string& out) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &value, flags);
    const std::unique_ptr<char, decltype(&curl_free)> owned(value, &curl_free);
    if (rc != CURLUE_OK || value == nullptr) return false;
    out = value;
    return true;
}

enum class Component { Path, Query, SpecialQuery, Fragment };

// The browser standard's percent-encode sets for each component; curl passes these characters
// through as typed. An existing "%XX" stays as it is.
bool needs_encoding(unsigned char c, Component where) {
    // Applies to every component, so non-ASCII text is encoded byte by byte: C3 A9 becomes
    // "%C3%A9".
    if (c < 0x21 || c > 0x7e) return true;
    switch (where) {
        case Component::Path:
            return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
        case Component::SpecialQuery:
            // The apostrophe is encoded only in queries of special schemes; the rest of the set is
            // shared.
            if (c == '\'') return true;
            [[fallthrough]];
        case Component::Query:
            return c == '"' || c == '#' || c == '<' || c == '>';
        case Component::Fragment:
            return c == '"' || c == '<' || c == '>' || c == '`';
    }
    return false;
}

std::string percent_encode(std::string_view text, Component where) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, where)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

void lower_ascii(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    // Also keeps out a NUL byte, at which the C string handed to curl would end early.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    const std::string scheme_guess = leading_scheme_lower(text);
    if (scheme_guess.empty()) return std::nullopt;

    std::string candidate(text);
    if (is_special(scheme_guess)) {
        // Without this, "https://a.example\@b.example" would reach b.example through curl while a
        // browser opens a.example: the checked host must be the host that is opened.
        for (char& c : candidate) {
            // After "?" or "#" a backslash is data, not a separator, and must stay.
            if (c == '?' || c == '#') break;
            if (c == '\\') c = '/';
        }
    }

    curl_init();
    Utf8LocaleScope locale;
    CurlUrl u(curl_url());
    if (!u) return std::nullopt;
    // The flag admits schemes that curl itself cannot transfer.
    if (curl_url_set(u.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    Url out;
    if (!get_part(u.get(), CURLUPART_SCHEME, 0, out.scheme)) return std::nullopt;
    lower_ascii(out.scheme);
    // Results are ignored for optional parts: a failed get_part leaves the field empty, which
    // means absent.
    get_part(u.get(), CURLUPART_USER, 0, out.username);
    get_part(u.get(), CURLUPART_PASSWORD, 0, out.password);
    const bool has_host = get_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE, out.host);
    // Also refuses a special address whose host cannot be converted to punycode, since get_part
    // reports that as a failure.
    if (!has_host && is_special(out.scheme) && out.scheme != "file") return std::nullopt;
    lower_ascii(out.host);
    get_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, out.port);
    std::string raw;
    if (get_part(u.get(), CURLUPART_PATH, 0, raw)) out.path = percent_encode(raw, Component::Path);
    if (out.path.empty() && is_special(out.scheme)) out.path = "/";
    if (get_part(u.get(), CURLUPART_QUERY, 0, raw))
        out.query = percent_encode(raw, is_special(out.scheme) ? Component::SpecialQuery : Component::Query);
    if (get_part(u.get(), CURLUPART_FRAGMENT, 0, raw)) out.fragment = percent_encode(raw, Component::Fragment);

    out.href = out.scheme + ":";
    if (has_host) {
        out.href += "//";
        // A password without a user name still needs the separator: "p" alone becomes ":p@".
        if (!out.username.empty() || !out.password.empty()) {
            out.href += out.username;
            if (!out.password.empty()) out.href += ":" + out.password;
            out.href += "@";
        }
        out.href += out.host;
        if (!out.port.empty()) out.href += ":" + out.port;
    }
    out.href += out.path;
    if (out.query) out.href += "?" + *out.query;
    if (out.fragment) out.href += "#" + *out.fragment;
    return out;
}

// The first loop checks the host label by label, the second the rest of the text. The result is a
// view into `text`, so it is valid only as long as that is.
std::optional<std::string_view> simple_host(std::string_view text) {
    std::size_t at = 0;
    if (text.starts_with("https://"))
        at = 8;
    else if (text.starts_with("http://"))
        at = 7;
    else
        return std::nullopt;
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t begin = at;
    std::size_t label = 0;  // length of the label so far
    std::size_t label_begin = at;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '.') {
            // Refuses an empty label, as in "a..b", and one ending in a hyphen, as in
            // "a-.example".
            if (label == 0 || text[at - 1] == '-') return std::nullopt;
            label = 0;
            label_begin = at + 1;
            continue;
        }
        if (c == '/' || c == '?' || c == '#') break;
        // Also stops at ":" and "@", so addresses with a port or a user are left to parse.
        if (!lower(c) && !digit(c) && c != '-') return std::nullopt;
        if (c == '-' && label == 0) return std::nullopt;
        // 63 is the longest label DNS allows, and 253 below the longest name.
        if (++label > 63) return std::nullopt;
    }
    const std::size_t end = at;
    if (label == 0 || text[end - 1] == '-' || end - begin > 253 || !lower(text[label_begin])) return std::nullopt;
    // "%" is not in the list, so "/x%20y" is left to parse, as are quotes, spaces and backslashes.
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const bool plain = lower(c) || digit(c) || (c >= 'A' && c <= 'Z') ||
                           std::string_view("-._~/?#=&+:!$'()*,;").find(c) != std::string_view::npos;
        if (!plain) return std::nullopt;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tarnwick::url
