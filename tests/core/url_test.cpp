#include "url.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick::url
