/*
 * Tests for the URL helpers: resolving references against a base, reading origins and paths,
 * normalising, and choosing which request headers follow a stream link to one of its parts. Each
 * test feeds fixed strings and checks the returned text or truth value. The last test repeats the
 * case mapping under a Turkish locale, skipping when that locale cannot be set. It also parses a
 * one-segment playlist to check that key attributes are read without regard to case.
 */
#include "core/url/url.hpp"

#include "core/hls/playlist_loading.hpp"
#include "core/hls/playlist_parser.hpp"
#include "tests/support/locale.hpp"

#include <gtest/gtest.h>

namespace quillmar::core::hls {
namespace {

TEST(HlsUrl, ResolveEdgeForms) {
    const char* base = "http://h.test/a/b/i.m3u8?q=1#f";
    EXPECT_EQ(resolve_url_text(base, ""), "http://h.test/a/b/i.m3u8?q=1");
    EXPECT_EQ(resolve_url_text(base, "#x"), "http://h.test/a/b/i.m3u8?q=1#x");
    EXPECT_EQ(resolve_url_text(base, "?z"), "http://h.test/a/b/i.m3u8?z");
    // A relative path replaces the base's last segment "i.m3u8" and drops its query:
    // /a/b/a/./b/../c.ts, with "." and "b/.." removed, leaves /a/b/a/c.ts.
    EXPECT_EQ(resolve_url_text(base, "a/./b/../c.ts"), "http://h.test/a/b/a/c.ts");
    // Non-ASCII bytes come out percent-encoded with upper-case hex digits.
    EXPECT_EQ(resolve_url_text(base, "\xC3\xA4.ts"), "http://h.test/a/b/%C3%A4.ts");
    // A port above 65535 makes resolution fail, so the result tests false.
    EXPECT_FALSE(resolve_url_text(base, "http://h.test:99999/"));
}

TEST(HlsUrl, SchemesOriginsAndPaths) {
    EXPECT_TRUE(is_http_url("https://x.test/"));
    EXPECT_FALSE(is_http_url("ftp://x.test/"));
    // Host case and an explicit default port do not change the origin; path and query play no
    // part.
    EXPECT_EQ(url_origin("http://X.test/a"), url_origin("http://x.test:80/b?c"));
    EXPECT_NE(url_origin("http://x.test/"), url_origin("https://x.test/"));
    EXPECT_NE(url_origin("http://x.test/"), url_origin("http://x.test:8080/"));
    // The query and fragment are cut off and the path keeps its case, so the ".ts" in the query is
    // not seen.
    EXPECT_EQ(url_path("http://x.test/a/b.M3U8?x=.ts#y"), "/a/b.M3U8");
    // Only scheme and host are lower-cased; the user part keeps its case and the default port
    // goes.
    EXPECT_EQ(normalize_url("HTTP://User@Example.COM:80/p"), "http://User@example.com/p");
}

TEST(HlsUrl, SiteHeadersGoOnlyToPartsOfTheLinksOrigin) {
    struct Case {
        const char* link;
        const char* url;
        bool site_headers_kept;
    };
    // A change of scheme, port or host (a subdomain included) drops the site headers, and so does
    // a link or URL that does not parse, even when both are equally unparsable.
    const Case cases[] = {
        {"https://h.test/a.m3u8", "https://h.test/seg/1.ts", true},
        {"https://h.test/a.m3u8", "https://H.TEST:443/k.bin", true},
        {"http://h.test:80/a.m3u8", "http://h.test/1.ts", true},
        {"https://h.test/a.m3u8", "http://h.test/1.ts", false},
        {"http://h.test/a.m3u8", "http://h.test:8080/1.ts", false},
        {"https://h.test/a.m3u8", "https://cdn.h.test/1.ts", false},
        {"not a link", "https://h.test/1.ts", false},
        {"not a link", "not a link", false},
    };
    HeaderMap headers;
    headers.append("cookie", "session=1");
    headers.append("referer", "https://h.test/page");
    headers.append("authorization", "Bearer t");
    headers.append("x-other", "kept");
    for (const auto& c : cases) {
        const HeaderMap sent = headers_for_stream_part(headers, c.link, c.url);
        for (const char* name : {"cookie", "referer", "authorization"}) {
            EXPECT_EQ(sent.contains(name), c.site_headers_kept)
                << c.link << " " << c.url << " " << name;
        }
        // Headers other than the three site headers pass whatever the origins.
        EXPECT_EQ(sent.get("x-other"), "kept") << c.link << " " << c.url;
    }
}

TEST(HlsUrl, CaseIsMappedTheSameUnderATurkishLocale) {
    const test::TurkishLocale turkish;
    if (!turkish.active())
        GTEST_SKIP() << turkish.problem();
    // Host and scheme: 'I' and 'i' have no single-byte Turkish partners.
    EXPECT_EQ(url_origin("HTTP://MEDIA.Example.COM/a"), "http://media.example.com:80");
    EXPECT_EQ(url_origin("http://MEDIA.Example.COM/a"), url_origin("http://media.example.com/b"));
    EXPECT_EQ(normalize_url("http://WIKI.TEST/%c3%a4%ef"), "http://wiki.test/%c3%a4%ef");
    // Attribute names are read without regard to case.
    const auto parsed = parse_playlist_text(
        "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-KEY:method=AES-128,uri=\"k.bin\"\n"
        "#EXTINF:4,\nseg.ts\n",
        "http://h.test/list.m3u8");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& media = std::get<MediaPlaylist>(*parsed);
    ASSERT_EQ(media.segments.size(), 1u);
    const auto segment = media.segments[0];
    // The segment's key is optional, so it is dereferenced before the AES-128 alternative is
    // checked.
    const auto* key = std::get_if<Aes128Key>(&*segment.key);
    ASSERT_TRUE(key);
    // The key's URI replaces "list.m3u8", the last segment of the playlist's URL.
    EXPECT_EQ(key->url, "http://h.test/k.bin");
}

}  // namespace
}  // namespace quillmar::core::hls
