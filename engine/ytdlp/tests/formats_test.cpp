/*
 * Tests how parse_ytdlp_formats turns a yt-dlp JSON answer into a title, duration, total size and
 * the list of quality variants. Each variant is checked for its label, link fragment, height and
 * bitrate. The file also tests size_text and the two format keys. parse reads a JSON string with
 * the JSON reader and uses a fixed YouTube link; labels gathers the variant labels in order.
 */
#include "engine/ytdlp/formats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::engine::ytdlp {
namespace {

const std::string kLink = "https://www.youtube.com/watch?v=abcdefghijk";
// The separator between label parts: a middle dot with one space on each side.
const std::string D = " \u00b7 ";

ProbedVideo parse(const std::string& json) {
    auto doc = core::json::parse(json);
    EXPECT_TRUE(doc.has_value()) << json;
    return parse_ytdlp_formats(kLink, *doc);
}

std::vector<std::string> labels(const ProbedVideo& v) {
    std::vector<std::string> out;
    for (const auto& variant : v.variants) {
        out.push_back(variant.label);
    }
    return out;
}

// Below 10 MB one decimal is shown, from 10485760 bytes whole megabytes, and from 1073741824 bytes
// one decimal in GB. Thus 10485759 shows as "10.0 MB", 257425408 (245.5 MB) rounds to "246 MB",
// and 1073741823 stays "1024 MB".
TEST(Formats, SizeTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {5242880, "5.0 MB"},    {10485759, "10.0 MB"},   {10485760, "10 MB"},
        {257425408, "246 MB"},  {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},
        {1610612736, "1.5 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
    }
}

// An empty format list still offers the MP3 variant alone, while a missing list offers nothing. A
// non-object document gives the title "Video" and no duration, but an empty title string is kept
// as it is.
TEST(Formats, DocumentsWithoutFormats) {
    auto empty = parse(R"({"title":"T","duration":12.5,"formats":[]})");
    EXPECT_EQ(empty.title, "T");
    EXPECT_EQ(empty.duration, 12.5);
    EXPECT_EQ(empty.size, std::nullopt);
    ASSERT_EQ(empty.variants.size(), 1u);
    EXPECT_EQ(empty.variants[0],
              (api::StreamVariant{kLink + "#quillmar=mp3", "Audio" + D + "MP3", 0, std::nullopt}));

    auto none = parse(R"({"title":""})");
    EXPECT_EQ(none.title, "");
    EXPECT_TRUE(none.variants.empty());
    auto not_object = parse(R"([1,2])");
    EXPECT_EQ(not_object.title, "Video");
    EXPECT_EQ(not_object.duration, std::nullopt);
}

// Two formats of one height give one video variant plus MP3. Each case keeps the format with the
// better fps, h264 codec, mp4 extension or bitrate. In the last case both tbr values truncate to
// 2, the keys tie, and the earlier format (2.7, bitrate 2700) is kept. Bitrates are tbr times
// 1000.
TEST(Formats, BestFormatPerHeight) {
    struct Case {
        const char* formats;
        const char* winner_tbr;  // the kept format is told by its tbr
    } cases[] = {
        {R"({"height":720,"fps":30,"tbr":1},{"height":720,"fps":60,"tbr":2})", "2"},
        {R"({"height":720,"vcodec":"vp9","tbr":1},{"height":720,"vcodec":"avc1.4d","tbr":2})", "2"},
        {R"({"height":720,"vcodec":"avc1","ext":"webm","tbr":1},)"
         R"({"height":720,"vcodec":"avc1","ext":"mp4","tbr":2})",
         "2"},
        {R"({"height":720,"tbr":1},{"height":720,"tbr":2})", "2"},
        {R"({"height":720,"tbr":2.7},{"height":720,"tbr":2.2})", "2.7"},  // equal keys: earlier
    };
    for (const auto& c : cases) {
        auto v = parse(std::string(R"({"formats":[)") + c.formats + "]}");
        ASSERT_EQ(v.variants.size(), 2u) << c.formats;
        EXPECT_EQ(v.variants[0].bitrate, static_cast<std::int64_t>(std::stod(c.winner_tbr) * 1000))
            << c.formats;
    }
}

// Heights of 4320, 2160 and 1440 get 8K, 4K and 2K, while 1439 gets none. fps appears rounded
// (59.94 gives 60, 30.6 gives 31), but 30 and 30.5 show none. A format 1080 wide and 1920 high is
// labelled 1080p31. Heights under 144, fractional heights, "vcodec":"none" and a lowercase
// "storyboard" note are dropped, while "Storyboard" is kept. Entries come out by height, highest
// first.
TEST(Formats, LabelsOfVideoEntries) {
    auto v = parse(R"({"formats":[
        {"height":4320},{"height":2160,"fps":60},{"height":1440},{"height":1439},
        {"height":1920,"width":1080,"fps":30.6},{"height":720,"fps":59.94},{"height":480,"fps":50},
        {"height":360,"fps":30.5},{"height":240,"fps":30},{"height":144},{"height":143},
        {"height":1080.5},{"height":100,"vcodec":"none"},{"height":600,"format_note":"storyboard"},
        {"height":288,"format_note":"Storyboard"}]})");
    EXPECT_EQ(labels(v),
              (std::vector<std::string>{"8K" + D + "4320p", "4K" + D + "2160p60",
                                        "2K" + D + "1440p", "1439p", "1080p31", "720p60", "480p50",
                                        "360p", "288p", "240p", "144p", "Audio" + D + "MP3"}));
    // A video variant's link is the page link plus "#quillmar=" and its height.
    EXPECT_EQ(v.variants[0].url, kLink + "#quillmar=4320");
    EXPECT_EQ(v.variants[0].height, 4320u);
    auto portrait = parse(R"({"formats":[{"height":1920}]})");
    EXPECT_EQ(portrait.variants[0].label,
              "2K" + D + "1920p");  // the height rule decides the prefix
}

// A video without its own audio adds the kept m4a's 3145728 bytes. 1080p is 52428800 + 3145728,
// shown as "53 MB", while 720p, which has audio, stays "50 MB". 360p shows "4.0 MB", which is its
// filesize_approx of 1048576 plus the audio. The total size is the best video plus that audio. The
// m4a is kept over the opus with the higher abr. Audio bitrates come from abr (128 gives 128000),
// video bitrates from tbr, and a video without tbr gets 0.
TEST(Formats, SizesAudioAndBitrates) {
    auto v = parse(R"({"formats":[
        {"vcodec":"none","acodec":"opus","ext":"webm","abr":160,"filesize":1000},
        {"vcodec":"none","acodec":"mp4a","ext":"m4a","abr":128,"filesize":1},
        {"vcodec":"none","acodec":"mp4a","ext":"m4a","abr":128,"tbr":130,"filesize":3145728},
        {"height":1080,"acodec":"none","filesize":52428800,"tbr":1234.5},
        {"height":720,"acodec":"mp4a","filesize":52428800},
        {"height":480,"filesize":0,"filesize_approx":5000},
        {"height":360,"filesize":12.0,"filesize_approx":1048576}]})");
    EXPECT_EQ(labels(v),
              (std::vector<std::string>{"1080p" + D + "53 MB", "720p" + D + "50 MB", "480p",
                                        "360p" + D + "4.0 MB", "Audio" + D + "M4A" + D + "3.0 MB",
                                        "Audio" + D + "MP3"}));
    EXPECT_EQ(v.size, 52428800u + 3145728u);
    EXPECT_EQ(v.variants[0].bitrate, 1234500);
    EXPECT_EQ(v.variants[1].bitrate, 0);
    EXPECT_EQ(v.variants[4].url, kLink + "#quillmar=audio");
    EXPECT_EQ(v.variants[4].bitrate, 128000);
    EXPECT_EQ(v.variants[5].bitrate, 128000);

    // Without an ext the label reads AUDIO, and without abr the bitrate falls back to tbr: 64
    // gives 64000. No filesize leaves the total size unknown.
    auto no_ext = parse(R"({"formats":[{"vcodec":"none","acodec":"x","tbr":64}]})");
    EXPECT_EQ(labels(no_ext),
              (std::vector<std::string>{"Audio" + D + "AUDIO", "Audio" + D + "MP3"}));
    EXPECT_EQ(no_ext.variants[0].bitrate, 64000);
    EXPECT_EQ(no_ext.size, std::nullopt);
    auto webm = parse(R"({"formats":[{"vcodec":"none","acodec":"x","ext":"webm"}]})");
    EXPECT_EQ(webm.variants[0].label, "Audio" + D + "WEBM");
}

TEST(Formats, FormatKeys) {
    auto key = [](const char* json) {
        return video_format_key(*core::json::parse(json));
    };
    // fps 29.5 gives 30 and tbr 99.9 gives 99, so fps is rounded and tbr truncated. "h264" counts
    // as h264 but "avc" alone does not, and a negative tbr becomes 0.
    EXPECT_EQ(key(R"({"fps":29.5,"vcodec":"h264","ext":"mp4","tbr":99.9})"),
              (VideoFormatKey{30, true, true, 99}));
    EXPECT_EQ(key(R"({"vcodec":"avc"})"), (VideoFormatKey{0, false, false, 0}));
    EXPECT_EQ(audio_format_key(*core::json::parse(R"({"ext":"m4a","tbr":-5})")),
              (AudioFormatKey{true, 0}));
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
