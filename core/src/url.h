// Web addresses: one parser for every place that reads a URL typed or imported by the user. It
// wraps curl's URL API and adds the browser-standard rules curl does not apply (lower-case host,
// international names as punycode, backslashes as slashes, percent-encoding of unsafe characters),
// so that what is checked is what a browser would open. It never fetches anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::url {

struct Url {
    std::string scheme;    // lower case
    std::string username;  // as written (percent-encoded), empty when absent
    std::string password;  // empty when absent
    std::string host;      // lower case, punycode for international names, [..] for IPv6
    std::string port;      // decimal digits; empty when absent or the scheme's default
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
    std::string href;                     // the normalised text form of the whole address
};

// Parses an absolute address. None when the text is not one (bad port, bad host, white space or
// control characters, no scheme).
std::optional<Url> parse(std::string_view text);

// The host of an address plain enough to need no parser, which is then exactly parse(text)->host:
// "http" or "https" in lower case, "://", a lower-case name of letters, digits and inner hyphens
// whose last label starts with a letter (so no address in numbers), no user or port, and after it
// nothing or a path, query or fragment of unreserved and plain punctuation characters. None for
// anything else, which parse() must then read; for an import that reads one address per row.
std::optional<std::string_view> simple_host(std::string_view text);

}  // namespace tarnwick::url
