/*
 * Tests the helpers that choose and name an HLS download: the order of playable variants in a
 * master playlist, the refusal messages for a media playlist, recognition of playlist links, and
 * the extension and file name of the output. Each test builds the playlist structures by hand and
 * compares the helper's result with the exact expected value.
 */
#include "core/hls/hls_names.hpp"

#include <gtest/gtest.h>

namespace quillmar::core::hls {
namespace {

HlsVariant variant(std::string url, std::uint64_t bandwidth,
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution,
                   std::optional<std::string> audio = std::nullopt) {
    // The fourth field is left empty; only URL, bandwidth, resolution and audio group matter to
    // these tests.
    return HlsVariant{std::move(url), bandwidth, resolution, std::nullopt, std::move(audio)};
}

std::vector<std::string> urls(const std::vector<HlsVariant>& variants) {
    std::vector<std::string> out;
    for (const auto& v : variants) out.push_back(v.url);
    return out;
}

TEST(HlsVariantChoice, BestFirstAndStable) {
    MasterPlaylist master;
    // Two variants tie at 720 lines and 3000000 bandwidth, so their expected order (720b before
    // 720c) shows ties keep playlist order.
    master.variants = {variant("360", 800000, std::pair{640u, 360u}),
                       variant("720a", 2500000, std::pair{1280u, 720u}),
                       variant("720b", 3000000, std::pair{1280u, 720u}),
                       variant("none", 9000000, std::nullopt),
                       variant("720c", 3000000, std::pair{1280u, 720u})};
    // "none" comes last despite the highest bandwidth: variants with a resolution are expected
    // ahead of those without.
    EXPECT_EQ(urls(playable_variants(master)),
              (std::vector<std::string>{"720b", "720c", "720a", "360", "none"}));
}

TEST(HlsVariantChoice, SeparateAudioPlaylists) {
    MasterPlaylist master;
    master.variants = {variant("a", 1, std::nullopt, "aud"), variant("b", 2, std::nullopt, "aud"),
                       variant("c", 3, std::nullopt, "ghost")};
    // Both renditions of "aud" have URIs, so variants a and b are dropped until a rendition
    // without a URI is added at 399.
    master.audio_renditions = {{"aud", "http://h/en.m3u8"}, {"aud", "http://h/fr.m3u8"}};
    // "ghost" names a group without renditions: its audio must be inside.
    EXPECT_EQ(urls(playable_variants(master)), (std::vector<std::string>{"c"}));
    master.variants.pop_back();
    EXPECT_TRUE(playable_variants(master).empty());
    master.audio_renditions.push_back({"aud", std::nullopt});
    // Once kept, a and b come out by bandwidth, highest first.
    EXPECT_EQ(urls(playable_variants(master)), (std::vector<std::string>{"b", "a"}));
}

TEST(HlsMediaCheck, Refusals) {
    MediaPlaylist media;
    // A playlist without an end tag is refused as live before the lack of segments is checked.
    EXPECT_EQ(hls_refusal(media), "live streams cannot be downloaded yet");
    media.ended = true;
    EXPECT_EQ(hls_refusal(media), "the playlist has no segments");
    MediaSegment plain;
    MediaSegment aes;
    aes.key = SegmentKey{Aes128Key{"http://h/k", std::nullopt}};
    MediaSegment sample;
    sample.key = SegmentKey{UnsupportedKey{"SAMPLE-AES (identity)"}};
    // Whether the SAMPLE-AES segment causes a refusal depends on its position relative to the
    // AES-128 one, as the two orderings show.
    for (const auto& segment : {plain, aes, sample}) media.segments.push_back(segment);
    EXPECT_EQ(hls_refusal(media), std::nullopt);
    media.segments = {};
    for (const auto& segment : {plain, sample, aes}) media.segments.push_back(segment);
    EXPECT_EQ(hls_refusal(media),
              "protected stream (encryption SAMPLE-AES (identity)) cannot be downloaded");
}

TEST(HlsLink, Recognition) {
    // The path's extension is matched case-insensitively and the query is ignored, while an
    // extension found only in the query does not count.
    EXPECT_TRUE(is_hls_link("https://h.test/live/INDEX.M3U8", std::nullopt));
    EXPECT_TRUE(is_hls_link("https://h.test/a.m3u?x", std::nullopt));
    EXPECT_FALSE(is_hls_link("https://h.test/watch?f=x.m3u8", std::nullopt));
    EXPECT_TRUE(is_hls_link("https://h.test/watch", "Audio/MpegURL"));
    // A playlist content type, also matched case-insensitively, is enough even when the text is
    // not a link.
    EXPECT_TRUE(is_hls_link("not a link", "application/vnd.apple.mpegurl"));
    EXPECT_FALSE(is_hls_link("not a link.m3u8", std::nullopt));
}

TEST(HlsNames, OutputExtension) {
    const auto with_first = [](std::string url) {
        MediaPlaylist media;
        MediaSegment segment;
        segment.url = std::move(url);
        media.segments.push_back(segment);
        return media;
    };
    EXPECT_EQ(hls_output_extension(MediaPlaylist{}), "ts");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/SEG1.TS")), "ts");
    // The query's ".mp4" is ignored; a dot in a directory name (445) does not count either.
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/s.aac?x=.mp4")), "aac");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/s.m4s")), "mp4");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/s.M4A")), "m4a");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/s.mp3")), "mp3");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a/segment")), "ts");
    EXPECT_EQ(hls_output_extension(with_first("http://h/a.b/segment")), "ts");
    auto fmp4 = with_first("http://h/a/s.aac");
    MediaSegment second;
    second.init_section = InitSection{"http://h/init.mp4", std::nullopt};
    fmp4.segments.push_back(second);
    // An init section on any segment, here the second, makes the output mp4 whatever the first
    // segment's extension.
    EXPECT_EQ(hls_output_extension(fmp4), "mp4");
}

TEST(HlsNames, OutputFileName) {
    const struct {
        const char* link;
        std::optional<std::string_view> requested;
        const char* extension;
        const char* name;
    } cases[] = {
        {"http://h/a/index.m3u8", std::nullopt, "ts", "video.ts"},
        {"http://h/a/index_1080.m3u8", std::nullopt, "ts", "video.ts"},
        {"http://h/a/indexes.m3u8", std::nullopt, "ts", "indexes.ts"},
        {"http://h/a/Master-720.m3u8", std::nullopt, "ts", "video.ts"},
        {"http://h/a/My.Show.mp4.m3u8", std::nullopt, "ts", "My.Show.ts"},
        {"http://h/a/prog_index.m3u8?x=1", std::nullopt, "mp4", "video.mp4"},
        {"http://h/a/clip.m3u8", "clip.mp4", "ts", "clip.ts"},
        {"http://h/a/clip.m3u8", "clip.avi", "ts", "clip.avi.ts"},
        {"http://h/a/Show.m3u8", "   ", "ts", "Show.ts"},
        {"http://h/a/x.m3u8", "a/b:c.ts", "mp4", "b_c.mp4"},
    };
    // Generic stems such as index, index_1080, Master-720 and prog_index become "video"; a
    // requested name replaces a known media extension, keeps any other, and is cut to its last
    // path part with ':' turned into '_'.
    for (const auto& c : cases) {
        EXPECT_EQ(hls_output_file_name(c.link, c.requested, c.extension), c.name) << c.link;
    }
    // The added extension still leaves room for the side files.
    std::string long_name;
    // 81 repetitions of a three-byte sequence make 243 bytes; the expected name keeps 79 of them
    // (237 bytes) plus ".mp4", 241 bytes, never splitting a sequence.
    for (int i = 0; i < 81; ++i) long_name += "\xe6\xbc\xa2";
    const auto capped = hls_output_file_name("http://h/a/x.m3u8", long_name, "mp4");
    EXPECT_EQ(capped, long_name.substr(0, 79 * 3) + ".mp4");
    // A name that is only ".ts", or ends in a bare dot, is treated as having no extension, so one
    // is appended.
    EXPECT_EQ(set_hls_extension(".ts", "ts"), ".ts.ts");
    EXPECT_EQ(set_hls_extension("name.", "ts"), "name..ts");
    EXPECT_EQ(set_hls_extension("a.M3U8", "mp4"), "a.mp4");
    EXPECT_EQ(set_hls_extension("a.txt", "mp4"), "a.txt.mp4");
}

}  // namespace
}  // namespace quillmar::core::hls
