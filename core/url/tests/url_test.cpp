/*
 * Exercises the URL layer through its public functions with table-driven GoogleTest cases, each
 * row pairing an input text with its expected normal form, part, error kind, resolved link or
 * decoded bytes. Most loops check a row twice: once through the Url-returning function and once
 * through its text wrapper. The wrappers normalize_url, resolve_url_text, url_origin and
 * is_http_url all start from parse_url, so the tests pin down that both paths agree, on success
 * and on refusal. No test shares state with another.
 */
#include "core/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::core {
namespace {

// Only the host is lowered (finish passes the ascii_lower host back to curl), so the user name
// keeps its case; ":80" and ":443" vanish because the text is read with CURLU_NO_DEFAULT_PORT,
// while 8443 and 1080 for socks5h stay.
TEST(Url, NormalForm) {
    struct Case {
        std::string_view text;
        std::string_view normal;
    };
    // Trace of the braces row: pre_encode encodes braces and backquote only before the first '?',
    // so the path gets %7Bx%7D%60 and the query keeps {y}. A backslash likewise becomes a slash
    // only before '?'.
    const Case cases[] = {
        {"HTTP://User@Example.COM:80/p", "http://User@example.com/p"},
        {"http://Example.COM/A", "http://example.com/A"},
        {"http://WIKI.TEST/%c3%a4%ef?x=%2f#%3a", "http://wiki.test/%c3%a4%ef?x=%2f#%3a"},
        {"https://h.test:443/", "https://h.test/"},
        {"https://h.test:8443/", "https://h.test:8443/"},
        {"http://h.test:8080/x?q=1#f", "http://h.test:8080/x?q=1#f"},
        {"http://h.test", "http://h.test/"},
        {"http://h.test/a b?c d", "http://h.test/a%20b?c%20d"},
        {"http://h.test/\xC3\xA4\"<>", "http://h.test/%C3%A4%22%3C%3E"},
        {"http://h.test/{x}`?{y}", "http://h.test/%7Bx%7D%60?{y}"},
        {"http://h.test/a\\b?c\\d", "http://h.test/a/b?c\\d"},
        {"http://h.test/a/./b/../c", "http://h.test/a/c"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"socks5h://Proxy.test:1080", "socks5h://proxy.test:1080/"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        // GoogleTest evaluates the streamed message only when the assertion fails, so url.error()
        // is read only when parse_url returned an error.
        ASSERT_TRUE(url) << c.text << ": " << url.error().message;
        EXPECT_EQ(url->text, c.normal) << c.text;
        EXPECT_EQ(normalize_url(c.text), c.normal) << c.text;
    }
}

// url_input strips bytes up to 0x20 from both ends and tabs, CR and LF everywhere before
// pre_encode sees the text, so "ht\ttp" is already "http". Other interior controls survive to
// pre_encode and become upper-case escapes (\x01 to %01, \x7F to %7F), while the written %0a stays
// lower case.
TEST(Url, ReadsTheTextAsABrowserDoes) {
    struct Case {
        std::string_view text;
        std::string_view normal;
    };
    const Case cases[] = {
        // Escapes stay as written, whatever their case and wherever they are; those the
        // parser adds are upper case.
        {"http://h.test/a%2fb?tok=ab%2fcd%3d#x%3a", "http://h.test/a%2fb?tok=ab%2fcd%3d#x%3a"},
        {"http://h.test/%c3%A4?q=%E2%82%ac", "http://h.test/%c3%A4?q=%E2%82%ac"},
        {"http://h.test/a%2Fb?t=%3D", "http://h.test/a%2Fb?t=%3D"},
        {"http://h.test/%7e%zz?100%", "http://h.test/%7e%zz?100%"},
        {"http://h.test/%e4 \xC3\xA4", "http://h.test/%e4%20%C3%A4"},
        // Tabs and line breaks anywhere are dropped, and controls and spaces around the text.
        {" \t\r\n\x01http://h.test/a\x1F \x01", "http://h.test/a"},
        {"http://h.test/a\tb\nc\rd?e\tf\r\ng#h\ti", "http://h.test/abcd?efg#hi"},
        {"ht\ttp://H.te\nst:80\r/x", "http://h.test/x"},
        {"http://h.test/a\x01"
         "b%0a\x7F",
         "http://h.test/a%01b%0a%7F"},
        // The rest of the normal form is unchanged.
        {"HTTP://Example.COM:80/a/./b/../c d?e f", "http://example.com/a/c%20d?e%20f"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().message;
        EXPECT_EQ(url->text, c.normal) << c.text;
        // The normal form reads back as itself.
        EXPECT_EQ(normalize_url(c.normal), c.normal) << c.text;
    }
    // Parts carry the escapes of the text.
    const auto url = parse_url("http://h.test/p%2fq\t?sig=ab%2b%3d\n#f%3a");
    ASSERT_TRUE(url);
    // The tab before '?' and the newline before '#' are removed by url_input first, so they do not
    // show up in path, query or fragment.
    EXPECT_EQ(url->path, "/p%2fq");
    EXPECT_EQ(url->query, "sig=ab%2b%3d");
    EXPECT_EQ(url->fragment, "f%3a");
    // Nothing but controls and spaces is no URL.
    EXPECT_FALSE(parse_url(" \t\n\x01"));
}

TEST(Url, Parts) {
    // The user and password are split out of the userinfo, and origin() uses the port as given
    // because 8443 is not the https default.
    const auto url = parse_url("HTTPS://u:p@Host.TEST:8443/a%2fb?q=%e2#Frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "host.test");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->effective_port(), 8443);
    EXPECT_EQ(url->path, "/a%2fb");
    EXPECT_EQ(url->query, "q=%e2");
    EXPECT_EQ(url->fragment, "Frag");
    EXPECT_EQ(url->user, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->origin(), "https://host.test:8443");

    const auto plain = parse_url("http://[::1]/x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "[::1]");
    EXPECT_EQ(plain->port, std::nullopt);
    // With no port in the text, port stays empty and effective_port falls back to
    // default_port("http").
    EXPECT_EQ(plain->effective_port(), 80);
    EXPECT_EQ(plain->query, std::nullopt);
    // url_path keeps the path's case and drops both query and fragment.
    EXPECT_EQ(url_path("http://x.test/a/b.M3U8?x=.ts#y"), "/a/b.M3U8");
}

TEST(Url, Refusals) {
    struct Case {
        std::string_view text;
        UrlErrorKind kind;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", UrlErrorKind::NoScheme},
        {"example.com/a", UrlErrorKind::NoScheme},
        {"file:///etc/passwd", UrlErrorKind::NoHost},
        {"http://h.test:99999/", UrlErrorKind::Invalid},
        {"http://[::1/x", UrlErrorKind::Invalid},
        {"", UrlErrorKind::NoScheme},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().kind, c.kind) << c.text << ": " << url.error().message;
        EXPECT_FALSE(url.error().message.empty()) << c.text;
        EXPECT_FALSE(normalize_url(c.text)) << c.text;
        EXPECT_EQ(url_origin(c.text), "") << c.text;
        EXPECT_FALSE(is_http_url(c.text)) << c.text;
    }
}

// curl decodes a host's escapes and keeps the bytes: a host that is DEL, a C1 control or no
// UTF-8 at all names nothing, and the URL it made could not be read again.
TEST(Url, HostsThatAreNoTextAreRefused) {
    // This text must match finish's message exactly, because normalize_url and resolve_url_text
    // pass the message through with_message unchanged.
    const std::string message = "host name holds a control character or bytes that are not UTF-8";
    // Each kind is tried both escaped and raw, including behind userinfo and a port. For example,
    // %C2%85 decodes to a valid two-byte sequence whose value 0x85 falls in 0x7F to 0x9F, so
    // host_is_text refuses it.
    for (const std::string_view text :
         {"http://%7F/a", "http://h\x7F.test/a", "http://%7f.test/", "https://a%ff/",
          "http://h\xff.test/a", "http://x\x80y/", "http://%C2%85/", "http://h%C2%9F.test/",
          "http://%e2%82/", "http://%ED%A0%80/", "http://u:p@%fe%ff:8080/x"}) {
        const auto url = parse_url(text);
        ASSERT_FALSE(url) << text << " -> " << url->text;
        EXPECT_EQ(url.error().kind, UrlErrorKind::Invalid) << text;
        EXPECT_EQ(url.error().message, message) << text;
        EXPECT_EQ(normalize_url(text), std::unexpected(message)) << text;
        EXPECT_FALSE(is_http_url(text)) << text;
        // Reached through a reference, too.
        EXPECT_EQ(resolve_url_text("http://h.test/a/i.m3u8", text), std::unexpected(message));
    }
    // A scheme-relative reference gets its host from curl and still passes through finish, so the
    // same check applies.
    EXPECT_EQ(resolve_url_text("http://h.test/a/i.m3u8", "//%7f/s.ts"), std::unexpected(message));
    // A name in UTF-8 is a name; its escapes are read as curl reads them.
    for (const std::string_view text : {"http://b%C3%BCcher.test/a",
                                        "http://b\xC3\xBC"
                                        "cher.test/a"}) {
        const auto url = parse_url(text);
        ASSERT_TRUE(url) << text << ": " << url.error().message;
        // The escaped and raw spellings give the same host bytes, and reparsing the resulting text
        // gives it back unchanged.
        EXPECT_EQ(url->host,
                  "b\xC3\xBC"
                  "cher.test");
        EXPECT_EQ(normalize_url(url->text), url->text);
    }
}

TEST(Url, OverlongInputIsSaidToBeSo) {
    const std::string path(8'000'000, 'a');
    // The path alone is 8,000,000 bytes, which together with the prefix exceeds kCurlMaxInput.
    // apply_reference then turns curl's malformed-input or out-of-memory code into this message.
    EXPECT_EQ(normalize_url("http://h.test/" + path), std::unexpected("URL is too long"));
    // For resolution the check adds the base text's 14 bytes to the encoded reference: 14 +
    // 8,000,000 is over the limit.
    EXPECT_EQ(resolve_url_text("http://h.test/", path), std::unexpected("URL is too long"));
}

TEST(Url, ResolveReferences) {
    struct Case {
        std::string_view reference;
        std::optional<std::string_view> resolved;
    };
    // "" and "\n" become empty after url_input, so resolve_url reparses the base without its
    // fragment. "#x" and " #x" are appended to that same text, and every other row goes to curl
    // with the base loaded. "a/./b/../c.ts" replaces i.m3u8 under /a/b/ and collapses to
    // /a/b/a/c.ts.
    const Case cases[] = {
        {"", "http://h.test/a/b/i.m3u8?q=1"},
        {"#x", "http://h.test/a/b/i.m3u8?q=1#x"},
        {"?z", "http://h.test/a/b/i.m3u8?z"},
        {"c.ts", "http://h.test/a/b/c.ts"},
        {"../c.ts?k=%aa", "http://h.test/a/c.ts?k=%aa"},
        {"/r", "http://h.test/r"},
        {"//Other.TEST/p", "http://other.test/p"},
        {"HTTPS://X.test:443/y", "https://x.test/y"},
        {"a/./b/../c.ts", "http://h.test/a/b/a/c.ts"},
        {"\xC3\xA4 x.ts", "http://h.test/a/b/%C3%A4%20x.ts"},
        {"\tc\n.ts\r\n", "http://h.test/a/b/c.ts"},
        {" #x", "http://h.test/a/b/i.m3u8?q=1#x"},
        {"\n", "http://h.test/a/b/i.m3u8?q=1"},
        {"seg%2f1.ts?sig=%2b%2F", "http://h.test/a/b/seg%2f1.ts?sig=%2b%2F"},
        {"http://h.test:99999/", std::nullopt},
    };
    const auto base = parse_url("http://H.test/a/b/i.m3u8?q=1#f");
    ASSERT_TRUE(base);
    for (const auto& c : cases) {
        const auto url = resolve_url(*base, c.reference);
        const auto text = resolve_url_text("http://H.test/a/b/i.m3u8?q=1#f", c.reference);
        if (!c.resolved) {
            EXPECT_FALSE(url) << c.reference;
            EXPECT_FALSE(text) << c.reference;
            continue;
        }
        ASSERT_TRUE(url) << c.reference << ": " << url.error().message;
        EXPECT_EQ(url->text, *c.resolved) << c.reference;
        EXPECT_EQ(text, *c.resolved) << c.reference;
    }
    // resolve_url_text fails on the base before it looks at the reference.
    EXPECT_FALSE(resolve_url_text("not a url", "a.ts"));
}

TEST(Url, Origins) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // origin() always writes the effective port, so a default port given or left out compares
    // equal.
    const Case cases[] = {
        {"https://example.com/a", "https://EXAMPLE.com:443/b?q", true},
        {"http://example.com:80/a", "http://example.com/b", true},
        {"HTTP://MEDIA.Example.COM/a", "http://media.example.com/b", true},
        {"https://example.com/a", "http://example.com/b", false},
        {"https://example.com/a", "https://cdn.example.com/b", false},
        {"http://example.com/a", "http://example.com:8080/a", false},
        {"http://127.0.0.1:8000/a", "http://127.0.0.1:8001/a", false},
        {"http://[::1]/a", "http://[::1]:80/b", true},
    };
    for (const auto& c : cases) {
        const auto a = parse_url(c.a);
        const auto b = parse_url(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " " << c.b;
        EXPECT_EQ(url_origin(c.a) == url_origin(c.b), c.same) << c.a << " " << c.b;
    }
    // The origin text carries the default port even though the URL text drops it.
    EXPECT_EQ(url_origin("HTTP://MEDIA.Example.COM/a"), "http://media.example.com:80");
    EXPECT_TRUE(is_http_url("https://x.test/"));
    EXPECT_FALSE(is_http_url("ftp://x.test/"));
}

TEST(Url, SiteBoundHeaders) {
    // The match is exact and case-sensitive, so "cookies" is refused.
    for (const std::string_view name : {"cookie", "referer", "authorization"}) {
        EXPECT_TRUE(is_site_bound_header(name)) << name;
    }
    for (const std::string_view name : {"user-agent", "range", "accept", "cookies"}) {
        EXPECT_FALSE(is_site_bound_header(name)) << name;
    }
}

TEST(Url, LeadingScheme) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> scheme;
    };
    // The first character must be a letter, then letters, digits, '+', '-' or '.' up to a ':'. The
    // scheme is returned as written, and a space or no colon at all gives none.
    const Case cases[] = {
        {"HTTPS://x", "HTTPS"},         {"mailto:ann@example.com", "mailto"},
        {"svn+ssh://h", "svn+ssh"},     {"example.com/a", std::nullopt},
        {"1http://x", std::nullopt},    {"", std::nullopt},
        {"two words: x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_scheme(c.text), c.scheme) << c.text;
    }
}

TEST(Url, PercentDecode) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    // An escape is decoded only when two hex digits follow the '%' within the text: "%2" is too
    // short and "100%" has none. Digits of either case decode.
    const Case cases[] = {
        {"a%20b", "a b"},   {"%C3%a4", "\xC3\xA4"}, {"%2", "%2"},
        {"%zz%41", "%zzA"}, {"100%", "100%"},       {"%2f%2F", "//"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
    }
}

}  // namespace
}  // namespace quillmar::core
