/*
 * Tests for parse_playlist_text, which takes a playlist's text and its own URL and returns a media
 * playlist, a master playlist or an error string. The helpers media and master record a test
 * failure when parsing fails or yields the other kind, then return an empty playlist so the test
 * keeps running. error_of returns the error text, or "<parsed>" when the text was accepted. Tests
 * cover refusals, URL resolution, tag state carried from line to line, size limits, and the
 * attribute, byte range and number readers.
 */
#include "core/hls/playlist_parser.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::core::hls {
namespace {

// A non-default port, two directory levels and a query make resolution visible: "seg1.ts" becomes
// ".../a/b/seg1.ts" with the port kept and the query dropped.
constexpr const char* kBase = "http://media.test:8080/a/b/index.m3u8?token=1";

MediaPlaylist media(const std::string& text, const char* base = kBase) {
    auto parsed = parse_playlist_text(text, base);
    // parsed.error() may only be read on failure, hence the conditional message.
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    // Returning an empty playlist on the wrong kind avoids std::get throwing; callers then check
    // sizes with ASSERT before indexing.
    if (!parsed || !std::holds_alternative<MediaPlaylist>(*parsed))
        return {};
    return std::get<MediaPlaylist>(*parsed);
}

MasterPlaylist master(const std::string& text) {
    auto parsed = parse_playlist_text(text, kBase);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    if (!parsed || !std::holds_alternative<MasterPlaylist>(*parsed))
        return {};
    return std::get<MasterPlaylist>(*parsed);
}

std::string error_of(const std::string& text, const char* base = kBase) {
    auto parsed = parse_playlist_text(text, base);
    // Every expected prefix is non-empty and "<parsed>" starts with none of them, so a wrongly
    // accepted playlist fails the comparison.
    return parsed ? std::string("<parsed>") : parsed.error();
}

TEST(HlsPlaylistParser, RefusalsCarryTheirTexts) {
    struct Case {
        std::string text;
        std::string base;
        std::string error_prefix;
    };
    // Only prefixes are compared, since some refusals append the offending URL or the URL parser's
    // reason. A lower-case "#extm3u", empty text and a header on a later line are all refused as
    // not HLS.
    const Case cases[] = {
        {"#EXTM3U\n", "not a url", "bad playlist URL: "},
        {"#extm3u\nseg.ts\n", kBase, "not an HLS playlist (no #EXTM3U header)"},
        {"", kBase, "not an HLS playlist (no #EXTM3U header)"},
        {"seg.ts\n#EXTM3U\n", kBase, "not an HLS playlist (no #EXTM3U header)"},
        // The variant tag inside a comment still makes it a master playlist.
        {"#EXTM3U\n# no #EXT-X-STREAM-INF here\n#EXTINF:1,\nseg.ts\n", kBase,
         "master playlist lists no streams"},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\nseg.ts\n", kBase, "AES-128 key without URI"},
        {"#EXTM3U\n#EXT-X-MAP:BYTERANGE=10\nseg.ts\n", kBase, "EXT-X-MAP without URI"},
        {"#EXTM3U\nhttp://[::1/seg.ts\n", kBase, "bad URI in playlist: "},
        // Only http and https are ever requested.
        {"#EXTM3U\nfile:///etc/passwd\n", kBase, "bad URI in playlist: "},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"skd://key\"\nseg.ts\n", kBase,
         "bad URI in playlist: "},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://h/v.m3u8\n", kBase,
         "bad URI in playlist: "},
    };
    for (const Case& c : cases) {
        const std::string error = error_of(c.text, c.base.c_str());
        // Printing the input next to the error shows which case failed.
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.text << " -> " << error;
    }
}

// Every URL of an accepted playlist is one a request can be made to: a playlist whose URLs do
// not resolve is refused as a whole, never kept with segments that have no URL.
TEST(HlsPlaylistParser, UrlsThatDoNotResolveRefuseThePlaylist) {
    // The same host refusal is expected whether the bad host is in the playlist's own URL or in a
    // reference inside it.
    const std::string host_refusal =
        "host name holds a control character or bytes that are not UTF-8";
    // The playlist is valid, with a key and a map; only the base varies, so the refusal names the
    // playlist URL.
    const std::string plain =
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
        "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\nseg.ts\n#EXT-X-ENDLIST\n";
    // A playlist URL whose host is DEL, a C1 control or bytes that are not UTF-8 (written
    // raw or as escapes).
    for (const char* base :
         {"http://%7F/a/index.m3u8", "http://h\x7F.test/i.m3u8", "http://%ff/i.m3u8",
          "http://h\xff.test/i.m3u8", "https://a%C2%85b/i.m3u8", "http://a%e2%82/i.m3u8"}) {
        // Raw and percent-escaped forms of the same host give the identical message.
        EXPECT_EQ(error_of(plain, base), "bad playlist URL: " + host_refusal) << base;
    }
    // The same hosts in the playlist's own references, wherever they stand.
    const struct {
        // what labels a failing case; text is the playlist.
        const char* what;
        std::string text;
    } cases[] = {
        {"segment", "#EXTM3U\n#EXTINF:1,\nhttp://%ff/s.ts\n"},
        {"segment of another host", "#EXTM3U\n#EXTINF:1,\n//x%7fy/s.ts\n"},
        {"segment with a range", "#EXTM3U\n#EXT-X-BYTERANGE:10@0\nhttp://h\x80/s.ts\n"},
        {"key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://k\x7F/k\"\nseg.ts\n"},
        {"section", "#EXTM3U\n#EXT-X-MAP:URI=\"https://%C2%9F/i.mp4\"\nseg.ts\n"},
        {"variant", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nhttp://v%80/v.m3u8\n"},
        {"audio",
         "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"http://%e9/a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n"},
    };
    // kBase is valid here, so every case carries the "bad URI in playlist" prefix whether the host
    // sits in a segment, key, map, variant or audio rendition.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.text), "bad URI in playlist: " + host_refusal) << c.what;
    }
    // A name in UTF-8 stays a name: the client converts it when it connects.
    const auto named = media("#EXTM3U\nhttp://b%C3%BCcher.test/s.ts\n");
    ASSERT_EQ(named.segments.size(), 1U);
    EXPECT_EQ(named.segments[0].url,
              "http://b\xC3\xBC"
              "cher.test/s.ts");
    // A reference the URL parser finds too long, plain as it looks, is refused too.
    const std::string too_long = "#EXTM3U\n" + std::string(7'999'990, 'a') + "\n";
    EXPECT_EQ(error_of(too_long), "bad URI in playlist: URL is too long");
    const std::string long_key =
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + std::string(7'999'990, 'k') + "\"\nseg.ts\n";
    EXPECT_EQ(error_of(long_key), "bad URI in playlist: URL is too long");
}

TEST(HlsPlaylistParser, HeaderAndLineBreaks) {
    // A doubled prefix, a blank line and leading spaces all come before the header.
    const auto bom = std::string("\xEF\xBB\xBF\xEF\xBB\xBF");
    // ended being true shows the header was found after them and the following tag read.
    EXPECT_EQ(media(bom + "\n  \n  #EXTM3U\n#EXT-X-ENDLIST\n").ended, true);
    const auto crlf = media("#EXTM3U\r\n#EXTINF:2,\r\nseg1.ts\r\n#EXT-X-ENDLIST\r\n");
    ASSERT_EQ(crlf.segments.size(), 1U);
    // The CR is not part of the reference: the URL ends in ".ts".
    EXPECT_EQ(crlf.segments[0].url, "http://media.test:8080/a/b/seg1.ts");
    EXPECT_TRUE(crlf.ended);
    // Carriage returns alone do not break lines: the whole text is the header line.
    const auto cr_only = media("#EXTM3U\r#EXTINF:2,\rseg1.ts\r#EXT-X-ENDLIST\r");
    // Only LF splits lines, so everything after "#EXTM3U" belongs to the header line: no segment
    // and no end tag.
    EXPECT_TRUE(cr_only.segments.empty());
    EXPECT_FALSE(cr_only.ended);
    // A tag is recognised with words after its name.
    EXPECT_TRUE(media("#EXTM3U\n#EXT-X-ENDLIST trailing words\n").ended);
}

TEST(HlsPlaylistParser, ResolvesReferencesAsABrowserDoes) {
    const struct {
        const char* reference;
        const char* resolved;
    } cases[] = {
        {"seg1.ts", "http://media.test:8080/a/b/seg1.ts"},
        {"/x/seg1.ts", "http://media.test:8080/x/seg1.ts"},
        {"../c/seg.ts?v=2", "http://media.test:8080/a/c/seg.ts?v=2"},
        {"//cdn.test/s.ts", "http://cdn.test/s.ts"},
        {"HTTPS://CDN.Test:443/S.ts", "https://cdn.test/S.ts"},
        {"seg 1.ts", "http://media.test:8080/a/b/seg%201.ts"},
        {"  padded.ts  ", "http://media.test:8080/a/b/padded.ts"},
    };
    std::string text = "#EXTM3U\n";
    // No EXTINF lines, so each reference becomes one segment in order and index i matches both
    // arrays.
    for (const auto& c : cases) text += std::string(c.reference) + "\n";
    const auto playlist = media(text);
    // Among the expectations: the upper-case scheme and host are lowered and the default port 443
    // dropped while path case stays; "//cdn" takes the base's http; a space is escaped as %20;
    // surrounding spaces are trimmed.
    ASSERT_EQ(playlist.segments.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(playlist.segments[i].url, cases[i].resolved) << cases[i].reference;
    }
}

TEST(HlsPlaylistParser, MasterPlaylistVariantsAndAudio) {
    const auto playlist = master(
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",URI=\"audio/en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\"\n"
        "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"low\",URI=\"x.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",URI=\"s.m3u8\"\n"
        "lonely.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
        "#EXT-X-STREAM-INF:bandwidth=+800000,resolution=1280X720,CODECS=\"avc1.4d401f,mp4a.40.2\","
        "AUDIO=\"aud\"\n"
        "# a comment keeps the pending description\n"
        "v720.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=lots,RESOLUTION=1280\n"
        "v2.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5\n");
    // Two variants: "lonely.m3u8" has no pending description and is skipped; BANDWIDTH=1 is
    // replaced by the next STREAM-INF before any URI; the comment keeps the pending one; the last
    // STREAM-INF has no URI line.
    ASSERT_EQ(playlist.variants.size(), 2U);
    const HlsVariant& first = playlist.variants[0];
    EXPECT_EQ(first.url, "http://media.test:8080/a/b/v720.m3u8");
    // Attribute names read case-insensitively and "+800000" reads as a number; "1280X720" with an
    // upper-case X gives the resolution.
    EXPECT_EQ(first.bandwidth, 800000U);
    ASSERT_TRUE(first.resolution);
    EXPECT_EQ(*first.resolution, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    EXPECT_EQ(first.codecs, "avc1.4d401f,mp4a.40.2");
    EXPECT_EQ(first.audio_group, "aud");
    // BANDWIDTH=lots reads as 0 and a resolution without a height reads as none; neither refuses
    // the variant.
    EXPECT_EQ(playlist.variants[1].bandwidth, 0U);
    EXPECT_FALSE(playlist.variants[1].resolution);
    EXPECT_FALSE(playlist.variants[1].codecs);
    // Only TYPE=AUDIO in upper case counts: the lower-case "audio" and the SUBTITLES entries are
    // left out, while a rendition without URI is kept with no url.
    ASSERT_EQ(playlist.audio_renditions.size(), 2U);
    EXPECT_EQ(playlist.audio_renditions[0].url, "http://media.test:8080/a/b/audio/en.m3u8");
    EXPECT_EQ(playlist.audio_renditions[1].group_id, "aud");
    EXPECT_FALSE(playlist.audio_renditions[1].url);
}

TEST(HlsPlaylistParser, DurationsSequencesAndByteRanges) {
    const auto playlist = media(
        "#EXTM3U\n"
        "#EXT-X-MEDIA-SEQUENCE:10\n"
        "#EXTINF:5.005,Title, with comma\n"
        "#EXT-X-BYTERANGE:1000@0\n"
        "a.ts\n"
        "#EXT-X-BYTERANGE:500\n"
        "a.ts\n"
        "#EXT-X-MEDIA-SEQUENCE:20\n"
        "#EXTINF:abc,\n"
        "#EXT-X-BYTERANGE:300\n"
        "b.ts\n"
        "#EXT-X-BYTERANGE:400\n"
        "#EXT-X-BYTERANGE:4x0\n"
        "a.ts\n"
        "#EXT-X-BYTERANGE: 50 @ 7 \n"
        "a.ts\n"
        "#EXT-X-BYTERANGE:10\n"
        "a.ts\n"
        "#EXT-X-ENDLIST\n");
    // Six segments: the two BYTERANGE lines before the fourth segment leave only the unreadable
    // second in effect.
    ASSERT_EQ(playlist.segments.size(), 6U);
    const auto& s = playlist.segments;
    // The number stops at the first comma; the title, with its own comma, is not read.
    EXPECT_DOUBLE_EQ(s[0].duration, 5.005);
    EXPECT_DOUBLE_EQ(s[1].duration, 0.0);  // no EXTINF of its own
    EXPECT_DOUBLE_EQ(s[2].duration, 0.0);  // EXTINF that does not read
    EXPECT_EQ(s[0].sequence, 10U);
    EXPECT_EQ(s[1].sequence, 11U);
    // A MEDIA-SEQUENCE tag mid-list restarts numbering: b.ts gets 20, the next 21.
    EXPECT_EQ(s[2].sequence, 20U);
    EXPECT_EQ(s[3].sequence, 21U);
    EXPECT_EQ(s[0].byte_range, (ByteRange{0, 1000}));
    // Without an offset, a range starts where the previous one of the same URL ended: 0 + 1000 =
    // 1000.
    EXPECT_EQ(s[1].byte_range, (ByteRange{1000, 500}));
    EXPECT_EQ(s[2].byte_range, (ByteRange{0, 300}));  // another resource starts at 0
    EXPECT_FALSE(s[3].byte_range);                    // an unreadable tag clears the pending one
    // Spaces around both numbers are trimmed.
    EXPECT_EQ(s[4].byte_range, (ByteRange{7, 50}));
    // Continues after the range two lines up: 7 + 50 = 57.
    EXPECT_EQ(s[5].byte_range, (ByteRange{57, 10}));
}

TEST(HlsPlaylistParser, KeysAndInitialisationSections) {
    const auto playlist = media(
        "#EXTM3U\n"
        "plain.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\" k1.bin \",IV=0x1\n"
        "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720\"\n"
        "aes.ts\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k2\"\n"
        "sample.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,KEYFORMAT=\"com.apple.streamingkeydelivery\"\n"
        "fairplay.ts\n"
        "#EXT-X-KEY:METHOD=aes-128,URI=\"k3\"\n"
        "lower.ts\n"
        "#EXT-X-MAP:URI=\"init2.mp4\",BYTERANGE=\"100@50\"\n"
        "#EXT-X-KEY:METHOD=NONE,KEYFORMAT=\"other\"\n"
        "clear.ts\n"
        "#EXT-X-MAP:URI=\"init3.mp4\",BYTERANGE=\"bad\"\n"
        "last.ts\n");
    // Seven segments, each taking the key and map in force when its line is read.
    ASSERT_EQ(playlist.segments.size(), 7U);
    const auto& s = playlist.segments;
    // A segment before any key tag holds the monostate alternative, and no section.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*s[0].key));
    EXPECT_FALSE(s[0].init_section);
    const auto second = s[1];  // a segment comes by value, its URLs resolved
    const auto* aes = std::get_if<Aes128Key>(&*second.key);
    ASSERT_NE(aes, nullptr);
    // The spaces inside the quoted URI are trimmed before resolving.
    EXPECT_EQ(aes->url, "http://media.test:8080/a/b/k1.bin");
    // IV=0x1 is shorter than 16 bytes and fills from the right: only byte 15 is 1.
    Iv one{};
    one[15] = 1;
    EXPECT_EQ(aes->iv, one);
    // BYTERANGE="720" without an offset gives a section from offset 0.
    EXPECT_EQ(s[1].init_section,
              (InitSection{"http://media.test:8080/a/b/init.mp4", ByteRange{0, 720}}));
    // Without KEYFORMAT the description adds "(identity)" to the method as written.
    EXPECT_EQ(std::get<UnsupportedKey>(*s[2].key).description, "SAMPLE-AES (identity)");
    EXPECT_EQ(std::get<UnsupportedKey>(*s[3].key).description,
              "AES-128 (com.apple.streamingkeydelivery)");
    // The method is matched case-sensitively: "aes-128" is not the supported AES-128.
    EXPECT_EQ(std::get<UnsupportedKey>(*s[4].key).description, "aes-128 (identity)");
    // The map stays in force across key changes until another EXT-X-MAP.
    EXPECT_EQ(s[4].init_section, s[1].init_section);
    // METHOD=NONE clears the key even with a KEYFORMAT.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*s[5].key));
    EXPECT_EQ(s[5].init_section,
              (InitSection{"http://media.test:8080/a/b/init2.mp4", ByteRange{50, 100}}));
    // An unreadable BYTERANGE keeps the section with no range; unlike a bad IV it does not refuse
    // the playlist.
    EXPECT_EQ(s[6].init_section, (InitSection{"http://media.test:8080/a/b/init3.mp4", {}}));
}

TEST(HlsPlaylistParser, SegmentsShareTheirKeyAndSection) {
    // A long key URI over many short segment lines: each segment holding its own copy took
    // gigabytes for a playlist of a few hundred kilobytes.
    const std::string long_uri(20000, 'k');
    std::string text = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + long_uri +
                       "\"\n#EXT-X-MAP:URI=\"" + long_uri + "\"\n";
    constexpr std::size_t count = 100000;
    for (std::size_t i = 0; i < count; ++i) text += "s\n";
    text += "#EXT-X-KEY:METHOD=SAMPLE-AES\ns\n#EXT-X-KEY:METHOD=NONE\ns\n";
    const auto playlist = media(text);
    ASSERT_EQ(playlist.segments.size(), count + 2);
    // Copied per segment, the two 20,000-character URLs would cost 2 × 100,000 × 20,000 bytes,
    // about 4 GB, against a text of about 240 kB and a bound near 720 kB.
    EXPECT_LE(playlist.segments.memory(), 3 * text.size());
    const auto& s = playlist.segments;
    const auto first = s[0];
    const auto* key = std::get_if<Aes128Key>(&*first.key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->url, "http://media.test:8080/a/b/" + long_uri);
    EXPECT_EQ(first.init_section->url, key->url);
    // The last segment under the first tags compares equal to the first on both values.
    EXPECT_EQ(s[count - 1].key, first.key);
    EXPECT_EQ(s[count - 1].init_section, first.init_section);
    // A new tag starts a new value; segments before it keep theirs.
    EXPECT_EQ(std::get<UnsupportedKey>(*s[count].key).description, "SAMPLE-AES (identity)");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*s[count + 1].key));
    EXPECT_FALSE(s[count + 1].key);
    // The section carries past both key changes.
    EXPECT_EQ(s[count + 1].init_section, first.init_section);
}

TEST(HlsPlaylistParser, SegmentsCostAFewTimesTheirText) {
    // Short lines under a long playlist URL: each segment holding its resolved URL took
    // 370 MB for 2.6 MB of text. The URL is kept once; a segment's is made when asked for.
    const std::string base = "http://media.test/" + std::string(1600, 'p') + "/index.m3u8";
    std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:40\n";
    constexpr std::size_t count = 200000;
    for (std::size_t i = 0; i < count; ++i) text += "seg" + std::to_string(i) + ".ts\n";
    text += "#EXT-X-ENDLIST\n";
    const auto playlist = media(text, base.c_str());
    ASSERT_EQ(playlist.segments.size(), count);
    // About 2.6 MB of text gives a bound near 7.8 MB; each resolved URL is over 1,600 characters,
    // so storing all 200,000 would need over 300 MB.
    EXPECT_LE(playlist.segments.memory(), 3 * text.size());
    const auto last = playlist.segments[count - 1];
    EXPECT_EQ(last.url, "http://media.test/" + std::string(1600, 'p') + "/seg199999.ts");
    // Numbering starts at 40, so the last segment is 40 + 199,999 = 200,039.
    EXPECT_EQ(last.sequence, 40 + count - 1);
}

TEST(HlsPlaylistParser, PlaylistsPastWhatAnyStreamHoldsAreRefused) {
    const auto bare_lines = [](std::size_t count) {
        std::string text = "#EXTM3U\n";
        // Each bare line is two bytes, "s" and LF.
        text.reserve(text.size() + 2 * count);
        for (std::size_t i = 0; i < count; ++i) text += "s\n";
        return text;
    };
    // Exactly kMaxPlaylistSegments lines are accepted; one more is refused, and the message quotes
    // 500000.
    EXPECT_EQ(media(bare_lines(kMaxPlaylistSegments)).segments.size(), kMaxPlaylistSegments);
    const std::string refusal = "the playlist has too many segments (more than 500000)";
    EXPECT_EQ(error_of(bare_lines(kMaxPlaylistSegments + 1)), refusal);
    // A much larger playlist gets the same refusal.
    EXPECT_EQ(error_of(bare_lines(3000000)), refusal);

    std::string master = "#EXTM3U\n";
    // The loop runs from 0 to kMaxPlaylistStreams inclusive, giving one variant over the limit.
    for (std::size_t i = 0; i <= kMaxPlaylistStreams; ++i)
        master += "#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n";
    EXPECT_EQ(error_of(master), "the playlist has too many streams (more than 10000)");
}

TEST(HlsPlaylistParser, InitialisationVectors) {
    const auto with_iv = [](const std::string& iv) {
        return "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=" + iv + "\nseg.ts\n";
    };
    // An upper-case "0X" prefix and mixed-case digits read; the 32 digits give bytes 0 through 15.
    const auto good = media(with_iv("0X000102030405060708090a0B0c0D0e0F"));
    Iv expected{};
    for (std::uint8_t i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(std::get<Aes128Key>(*good.segments.at(0).key).iv, expected);
    // Refused IVs: 33 digits, one past 16 bytes; no prefix; a prefix alone; a non-hex digit; a
    // sign; a non-ASCII byte. The error echoes each as written.
    for (const std::string& bad :
         {std::string(33, 'f').insert(0, "0x"), std::string("1234"), std::string("0x"),
          std::string("0x12g4"), std::string("0x-1"), std::string("0x\xC3\xA9")}) {
        EXPECT_EQ(error_of(with_iv(bad)), "bad IV: " + bad);
    }
}

TEST(HlsPlaylistParser, AttributeLists) {
    const auto attributes = parse_attribute_list(
        R"( uri=" spaced , value ",Plain = x y ,EMPTY=,A=1,a=2,Q= "quoted",T="open)");
    EXPECT_EQ(attributes.at("URI"), " spaced , value ");
    EXPECT_EQ(attributes.at("PLAIN"), "x y");
    EXPECT_EQ(attributes.at("EMPTY"), "");
    EXPECT_EQ(attributes.at("A"), "2");
    EXPECT_EQ(attributes.at("Q"), "\"quoted\"");
    EXPECT_EQ(attributes.at("T"), "open");
}

TEST(HlsPlaylistParser, NumbersAndByteRangeValues) {
    // A leading plus is accepted; UINT64_MAX reads, one more overflows; a lone sign and inner
    // spaces are refused.
    EXPECT_EQ(base::parse_decimal_u64("+42"), 42U);
    EXPECT_EQ(base::parse_decimal_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(base::parse_decimal_u64("18446744073709551616"));
    EXPECT_FALSE(base::parse_decimal_u64("-1"));
    EXPECT_FALSE(base::parse_decimal_u64("+"));
    EXPECT_FALSE(base::parse_decimal_u64("1 2"));
    // ParsedByteRange holds length then offset, while ByteRange above lists offset then length.
    EXPECT_EQ(parse_byte_range("500@1000"), (ParsedByteRange{500, 1000}));
    EXPECT_EQ(parse_byte_range(" 720 "), (ParsedByteRange{720, std::nullopt}));
    // An '@' needs a number on both sides.
    EXPECT_FALSE(parse_byte_range("500@"));
    EXPECT_FALSE(parse_byte_range("@1"));
    // Ideographic space, NBSP.
    EXPECT_EQ(base::trim_unicode_whitespace("\xE3\x80\x80 a\xC2\xA0"), "a");
}

// Overlong or otherwise invalid encodings of white space are not white space: they stay in
// attribute values, and a number padded with them does not read.
TEST(HlsPlaylistParser, OnlyValidUtf8WhiteSpaceIsTrimmed) {
    const std::pair<std::string, std::string> values[] = {
        {"\xC2\xA0x\xE2\x80\x83", "x"},                      // NBSP, em space
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},          // overlong NBSP
        {"\xE0\x80\xA0x\xC1\xA0", "\xE0\x80\xA0x\xC1\xA0"},  // overlong spaces
        {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
    };
    for (const auto& [value, kept] : values) {
        SCOPED_TRACE(testing::PrintToString(value));
        // Each value follows "A=", so the kept text is exactly what the reader left after
        // trimming.
        EXPECT_EQ(parse_attribute_list("A=" + value).at("A"), kept);
    }
    // A valid NBSP before the number is trimmed and 720 reads.
    EXPECT_EQ(parse_byte_range("\xC2\xA0"
                               "720"),
              (ParsedByteRange{720, std::nullopt}));
    // The overlong form stays in the text, so the number does not read, before or after it.
    EXPECT_FALSE(
        parse_byte_range("\xC0\xA0"
                         "720"));
    EXPECT_FALSE(parse_byte_range("720\xE0\x80\xA0"));
}

}  // namespace
}  // namespace quillmar::core::hls
