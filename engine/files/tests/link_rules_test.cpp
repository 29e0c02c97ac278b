/*
 * Checks the link and naming rules through tables: each row gives an input and the exact expected
 * output, and a loop feeds every row to one function and compares. URL parsing is checked both for
 * links it accepts and rewrites, and for links it refuses with a message. The other tests cover
 * host extraction, file-name categories, extensions from content types, the naming of downloads
 * and the labels of stream variants. No test shares state with another.
 */
#include "engine/files/link_rules.hpp"

#include <gtest/gtest.h>

namespace quillmar::engine {
namespace {

// Accepted links come back with scheme and host lowercased, outer blanks and the trailing tab
// dropped, the default port 80 removed while 8080 stays, a root path added to a bare host, and a
// space in the path escaped as %20.
TEST(LinkRules, ParseHttpUrlNormalisesAcceptedLinks) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  HTTPS://Example.COM  ", "https://example.com/"},
        {"http://example.com:80/a b", "http://example.com/a%20b"},
        {"\xE2\x80\x83http://h.test:8080/x?q=1#f\t", "http://h.test:8080/x?q=1#f"},
    };
    for (const auto& c : cases) {
        const auto url = parse_http_url(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences url and would be invalid
        // without a value; on failure the refusal text is shown.
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().message();
        EXPECT_EQ(*url, c.expected);
    }
}

// A refused scheme is named lowercased in the message (FILE becomes file). Text that does not
// parse is echoed after trimming, as the row without a scheme shows, and so is a scheme with no
// host.
TEST(LinkRules, ParseHttpUrlRefusals) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"ftp://example.com/a", "unsupported URL scheme: ftp"},
        {"FILE:///etc/passwd", "unsupported URL scheme: file"},
        {"mailto:ann@example.com", "unsupported URL scheme: mailto"},
        {"data:text/plain,hi", "unsupported URL scheme: data"},
        {"two words", "not a valid URL: two words"},
        {"  example.com/a ", "not a valid URL: example.com/a"},
        {"https://", "not a valid URL: https://"},
    };
    for (const auto& c : cases) {
        const auto url = parse_http_url(c.text);
        ASSERT_FALSE(url.has_value()) << c.text;
        EXPECT_EQ(url.error().message(), c.message);
    }
}

// The host comes back lowercased, without port or user info. An IPv6 literal keeps its brackets,
// and anything that is not an http(s) link gives nullopt.
TEST(LinkRules, LinkHost) {
    EXPECT_EQ(link_host("https://Media.Example.COM:8443/a"), "media.example.com");
    EXPECT_EQ(link_host("http://user:pw@h.test/x"), "h.test");
    EXPECT_EQ(link_host("http://[::1]:8080/x"), "[::1]");
    EXPECT_EQ(link_host("not a link"), std::nullopt);
    EXPECT_EQ(link_host("mailto:ann@example.com"), std::nullopt);
}

// Only the last extension counts, in any letter case: a.tar.gz is compressed. A trailing slash is
// ignored and a folder prefix with either separator is dropped. A leading-dot name, an empty
// extension, a one-letter one or an unknown one like mpeg4 gives other.
TEST(LinkRules, CategoryForFileName) {
    struct Case {
        std::string_view name;
        Category expected;
    };
    const Case cases[] = {
        {"a.tar.gz", Category::compressed},
        {"Movie.MKV", Category::video},
        {"dir/setup.msix", Category::programs},
        {"dir\\Song.flac", Category::music},
        {".gitignore", Category::other},
        {"file.", Category::other},
        {"name", Category::other},
        {"song.flac", Category::music},
        {"report.pdf/", Category::documents},
        {"..", Category::other},
        {"x.t", Category::other},
        {"x.mpeg4", Category::other},
        {"book.EPUB", Category::documents},
        {"", Category::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(category_for_file_name(c.name), c.expected) << c.name;
    }
}

// Parameters after a semicolon, outer blanks and letter case are ignored. Only an exact known type
// maps, so video/mp4x, a non-media type and the empty string give nullopt.
TEST(LinkRules, ExtensionForContentType) {
    struct Case {
        std::string_view type;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Video/MP4; codecs=avc1", "mp4"}, {" audio/mpeg ", "mp3"},
        {"video/x-matroska", "mkv"},       {"audio/x-wav;rate=8000", "wav"},
        {"video/quicktime", "mov"},        {"application/pdf", std::nullopt},
        {"video/mp4x", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extension_for_content_type(c.type), c.expected) << c.type;
    }
}

// Read row by row: with a video type the extension follows the type (watch becomes watch.mp4,
// movie.mkv becomes movie.mp4) and a blank request falls back to the probe name. clip.MP4 with
// audio/mpeg still gives Holiday.mp4, lowercased. report.pdf, data and notes.txt keep the probe
// name and ignore any request.
TEST(LinkRules, PlainFileNames) {
    struct Case {
        std::string_view probe_name;
        std::optional<std::string> content_type;
        std::optional<std::string> requested;
        std::string_view expected;
    };
    const Case cases[] = {
        {"watch", "Video/MP4; codecs=avc1", std::nullopt, "watch.mp4"},
        {"watch", "video/mp4", "My clip", "My clip.mp4"},
        {"watch", "video/mp4", "movie.mkv", "movie.mp4"},
        {"watch", "video/mp4", "   ", "watch.mp4"},
        {"report.pdf", "application/pdf", "My report", "report.pdf"},
        {"clip.MP4", "application/octet-stream", std::nullopt, "clip.MP4"},
        {"clip.MP4", "audio/mpeg", "Holiday", "Holiday.mp4"},
        {"data", std::nullopt, "My data", "data"},
        {"notes.txt", "audio/mpeg", std::nullopt, "notes.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_file_name(c.probe_name, c.content_type, c.requested), c.expected)
            << c.probe_name << " / " << c.content_type.value_or("-") << " / "
            << c.requested.value_or("-");
    }
}

// Height shows as Np and bandwidth in Mbps with one decimal, joined by a separator. A zero
// bandwidth or absent height leaves its part out, and both gone gives Default. 999999 rounds to
// 1.0 and 1050000 to 1.1; 49999 still shows as 0.0 because only zero drops the part; 12345678901
// gives 12345.7 with no grouping.
TEST(LinkRules, StreamVariantLabels) {
    struct Case {
        std::uint64_t bandwidth;
        std::optional<std::uint32_t> height;
        std::string_view label;
    };
    const Case cases[] = {
        {2500000, 720, "720p \xC2\xB7 2.5 Mbps"},
        {999999, std::nullopt, "1.0 Mbps"},
        {0, 1080, "1080p"},
        {0, std::nullopt, "Default"},
        {1050000, std::nullopt, "1.1 Mbps"},
        {49999, 144, "144p \xC2\xB7 0.0 Mbps"},
        {12345678901, std::nullopt, "12345.7 Mbps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream_variant_label(c.bandwidth, c.height), c.label) << c.bandwidth;
    }
}

}  // namespace
}  // namespace quillmar::engine
