#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::url {
namespace {

TEST(Url, ParsesToTheBrowserNormalForm) {
    struct Case {
        const char* text;
        const char* href;  // nullptr: refused
    };
    const Case cases[] = {
        {"HTTPS://Example.COM", "https://example.com/"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:8080/a?b=c#d", "http://example.com:8080/a?b=c#d"},
        {"https://example.com/a/../b/./c", "https://example.com/b/c"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"https://example.com/\xc3\xa4?q=\"#<x>", "https://example.com/%C3%A4?q=%22#%3Cx%3E"},
        {"https://a.example\\@b.example/", "https://a.example/@b.example/"},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"https://example.com:99999/", nullptr},
        {"https://javascript:alert(1)", nullptr},
        {"https://exa mple.com/", nullptr},
        {"https://example.com/\t", nullptr},
        {"example.com", nullptr},
        {"https://", nullptr},
        // Host names punycode cannot take: curl reports the error and still hands back a copy of
        // the host, which must be released (the sanitizer build fails on the leak).
        {"https://\xc3.example/", nullptr},
        {"https://ab--\xc3\xa9.example/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse(c.text);
        if (c.href == nullptr) {
            EXPECT_FALSE(parsed.has_value());
        } else {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->href, c.href);
        }
    }
}

TEST(Url, ExposesTheParts) {
    const auto parsed = parse("HTTP://Bob:Secret@Host.Example:81/p?q#f");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->scheme, "http");
    EXPECT_EQ(parsed->username, "Bob");
    EXPECT_EQ(parsed->password, "Secret");
    EXPECT_EQ(parsed->host, "host.example");
    EXPECT_EQ(parsed->port, "81");
    EXPECT_EQ(parsed->path, "/p");
    EXPECT_EQ(parsed->query, "q");
    EXPECT_EQ(parsed->fragment, "f");
}

// The short cut gives a host only where the parser gives the same one, and declines the rest.
TEST(Url, SimpleHostIsTheParsersHostOrNone) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: declined
    };
    const Case cases[] = {
        {"https://www.site1.example.co.uk/login", "www.site1.example.co.uk"},
        {"http://example.com", "example.com"},
        {"https://a-b.example/p/q.php?x=1&y=two#top", "a-b.example"},
        {"https://localhost/", "localhost"},
        {"https://mail.example.com/a/../b/./c", "mail.example.com"},
        {"https://example.com/?q=(a)*,b;c:d!e$f'g", "example.com"},
        {"https://example.com/~user/", "example.com"},
        {"HTTPS://example.com/", nullptr},
        {"https://Example.com/", nullptr},
        {"https://example.com:443/", nullptr},
        {"https://user@example.com/", nullptr},
        {"https://0x7f.1/", nullptr},
        {"https://127.0.0.1/", nullptr},
        {"https://example.123/", nullptr},
        {"https://-a.example/", nullptr},
        {"https://a-.example/", nullptr},
        {"https://a..example/", nullptr},
        {"https://.example/", nullptr},
        {"https://example./", nullptr},
        {"https://", nullptr},
        {"https:///path", nullptr},
        {"https://a.example\\@b.example/", nullptr},
        {"https://example.com/%41", nullptr},
        {"https://example.com/a b", nullptr},
        {"https://example.com/\"", nullptr},
        {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"https://b\xc3\xbc"
         "cher.example/",
         nullptr},
        {"ftp://example.com/", nullptr},
        {"example.com", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto host = simple_host(c.text);
        if (c.host == nullptr) {
            EXPECT_FALSE(host.has_value());
            continue;
        }
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(*host, c.host);
        const auto parsed = parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->host, *host);
    }
    for (const char* host : {"a.example", "www.site9.example.co.uk", "x-y.z1", "localhost", "xn--bcher-kva.example"}) {
        for (const char* rest : {"", "/", "/a/b", "/a.b", "?q=1", "#f", "/p?x=(1)&y=$;:!'*,~", "/./../x", "/a:b"}) {
            for (const char* scheme : {"http://", "https://"}) {
                const std::string text = std::string(scheme) + host + rest;
                SCOPED_TRACE(text);
                EXPECT_EQ(simple_host(text), std::optional<std::string_view>(host));
                const auto parsed = parse(text);
                ASSERT_TRUE(parsed.has_value());
                EXPECT_EQ(parsed->host, host);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::url
