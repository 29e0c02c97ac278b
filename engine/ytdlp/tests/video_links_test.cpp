/*
 * Table-driven tests pin down the link helpers: which links count as a YouTube or Facebook video,
 * the canonical form of a link, the choice carried in a "#quillmar=" fragment, and the file names
 * and stems made from titles and paths. Each table case is checked separately and prints its input
 * when it fails.
 */
#include "engine/ytdlp/video_links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmar::engine::ytdlp {
namespace {

using Site = std::optional<VideoSite>;
constexpr auto YT = VideoSite::YouTube;
constexpr auto FB = VideoSite::Facebook;

// A case expects std::nullopt when no supported video is named. The host is matched without case
// and must be a listed one (a look-alike domain fails). YouTube path words keep their case, but
// Facebook's "Watch" does not. A YouTube id must be exactly 11 characters with no dot or escape,
// and only the first v= is read. A scheme is required.
TEST(VideoLinks, SitesOfLinks) {
    struct Case {
        const char* link;
        Site site;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abcdefghijk&t=42", YT},
        {"HTTPS://WWW.YOUTUBE.COM/watch?v=abcdefghijk", YT},
        {"https://www.youtube.com/Watch?v=abcdefghijk", std::nullopt},  // YouTube words keep case
        {"https://m.youtube.com/watch?v=abcdefghijk", YT},
        {"https://music.youtube.com/watch?v=abcdefghijk", YT},
        {"https://www.youtube-nocookie.com/embed/abcdefghijk", YT},
        {"https://youtu.be/abcdefghijk", YT},
        {"https://youtu.be/abcdefghij", std::nullopt},    // 10 characters
        {"https://youtu.be/abcdefghijkl", std::nullopt},  // 12 characters
        {"https://youtu.be/abcde.ghijk", std::nullopt},
        {"https://youtu.be/abcde%20hijk", std::nullopt},
        {"https://www.youtube.com/shorts/abcdefghijk/more", YT},
        {"https://www.youtube.com/shorts", std::nullopt},
        {"https://www.youtube.com/live/abcdefghijk", YT},
        {"https://www.youtube.com/watch?x=1&v=abcdefghijk", YT},
        {"https://www.youtube.com/watch?v=short&v=abcdefghijk", std::nullopt},
        {"https://www.youtube.com/", std::nullopt},
        {"https://www.youtube.com/channel/abcdefghijk", std::nullopt},
        {"https://www.facebook.com/Watch/?v=1", FB},
        {"https://www.facebook.com/watch/?v=123", FB},
        {"https://www.facebook.com/watch/", std::nullopt},
        {"https://www.facebook.com/watch/?v=", std::nullopt},
        {"https://www.facebook.com/share/v/AbC/", FB},
        {"https://www.facebook.com/share/r/AbC/", FB},
        {"https://www.facebook.com/share/p/AbC/", std::nullopt},
        {"https://www.facebook.com/reel/123", FB},
        {"https://www.facebook.com/reel", std::nullopt},
        {"https://www.facebook.com/video.php?v=5", FB},
        {"https://www.facebook.com/x/video.php?v=5", std::nullopt},
        {"https://www.facebook.com/somepage/videos/987/", FB},
        {"https://www.facebook.com/somepage/videos/title-words/987/", FB},
        {"https://www.facebook.com/somepage/videos/", std::nullopt},
        {"https://web.facebook.com/reel/1", FB},
        {"https://notfacebook.com/reel/1", std::nullopt},
        {"https://fb.watch/xyz/", FB},
        {"https://fb.watch/", std::nullopt},
        {"www.youtube.com/watch?v=abcdefghijk", std::nullopt},  // no scheme
        {"not a link", std::nullopt},
        {"https://example.com/watch?v=abcdefghijk", std::nullopt},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so every case runs and each failure names its link.
    for (const auto& c : cases) {
        EXPECT_EQ(video_site_of(c.link), c.site) << c.link;
    }
}

// The fragment always goes. A youtu.be link becomes a bare watch link, losing t=3, while a
// Facebook link keeps its query.
TEST(VideoLinks, CanonicalLinks) {
    EXPECT_EQ(youtube_video_id("https://www.youtube.com/watch?v=abcdefghijk&t=42"), "abcdefghijk");
    EXPECT_EQ(canonical_video_link("https://youtu.be/abcdefghijk?t=3#x"),
              "https://www.youtube.com/watch?v=abcdefghijk");
    EXPECT_EQ(canonical_video_link("https://www.facebook.com/reel/123?a=b#frag"),
              "https://www.facebook.com/reel/123?a=b");
    EXPECT_EQ(canonical_video_link("https://example.com/a"), std::nullopt);
}

// Writing a choice replaces any fragment, even a foreign one like #b, and best() writes none.
TEST(VideoLinks, ChoiceLinksRoundTrip) {
    const std::string watch = "https://www.youtube.com/watch?v=abcdefghijk";
    EXPECT_EQ(video_choice_link(watch + "#quillmar=mp3", VideoChoice::of_height(720)),
              watch + "#quillmar=720");
    EXPECT_EQ(video_choice_link("https://youtu.be/abcdefghijk", VideoChoice::best()), watch);
    EXPECT_EQ(video_choice_link("https://youtu.be/abcdefghijk", VideoChoice::audio()),
              watch + "#quillmar=audio");
    EXPECT_EQ(video_choice_link("https://example.com/a#b", VideoChoice::mp3()),
              "https://example.com/a#quillmar=mp3");

    // A decimal height may carry a plus sign and leading zeros, up to 4294967295, the largest
    // 32-bit unsigned value. Upper-case words, empty text, a lone sign, a minus, overflow, or the
    // key not at the fragment's start all read as best().
    struct Case {
        const char* fragment;
        VideoChoice choice;
    } cases[] = {
        {"#quillmar=1080", VideoChoice::of_height(1080)},
        {"#quillmar=+1080", VideoChoice::of_height(1080)},
        {"#quillmar=01080", VideoChoice::of_height(1080)},
        {"#quillmar=0", VideoChoice::of_height(0)},
        {"#quillmar=4294967295", VideoChoice::of_height(4294967295u)},
        {"#quillmar=audio", VideoChoice::audio()},
        {"#quillmar=mp3", VideoChoice::mp3()},
        {"#quillmar=AUDIO", VideoChoice::best()},
        {"#quillmar=", VideoChoice::best()},
        {"#quillmar=-1", VideoChoice::best()},
        {"#quillmar=+", VideoChoice::best()},
        {"#quillmar=4294967296", VideoChoice::best()},
        {"#other#quillmar=720", VideoChoice::best()},
        {"", VideoChoice::best()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_video_choice(watch + c.fragment), c.choice) << c.fragment;
    }
}

// A leading count badge such as "(2)" or "(99+)" goes, but "(x)" stays; so do a site suffix and
// the last extension. Whitespace runs become one space, ':' and '?' become '_', a leading dot
// goes, and a stem of 130 characters is cut to 120. An empty or site-only title becomes "Video".
TEST(VideoLinks, FileNamesFromTitles) {
    struct Case {
        std::string title;
        VideoChoice choice;
        std::string name;
    } cases[] = {
        {"(2) My clip - YouTube", VideoChoice::best(), "My clip.mp4"},
        {"(99+) My clip", VideoChoice::best(), "My clip.mp4"},
        {"(x) My clip", VideoChoice::best(), "(x) My clip.mp4"},
        {"My clip.MP4", VideoChoice::audio(), "My clip.m4a"},
        {"a.mp4.mkv", VideoChoice::best(), "a.mp4.mp4"},
        {"Song | Facebook", VideoChoice::mp3(), "Song.mp3"},
        {"Facebook", VideoChoice::best(), "Video.mp4"},
        {"", VideoChoice::of_height(720), "Video.mp4"},
        {"  \t ", VideoChoice::best(), "Video.mp4"},
        {std::string(130, 'a'), VideoChoice::best(), std::string(120, 'a') + ".mp4"},
        {"two  \t words", VideoChoice::best(), "two words.mp4"},
        {".mp4", VideoChoice::best(), "mp4.mp4"},  // never a hidden file
        {"x: y?", VideoChoice::best(), "x_ y_.mp4"},
        {"\u00e9t\u00e9\u3000clip", VideoChoice::best(), "\u00e9t\u00e9 clip.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_file_name(c.title, c.choice), c.name) << c.title;
    }
}

// Folders before '/' or '\\' go, and only the last extension is cut, so "clip.part.mp4" keeps
// ".part". A name with nothing usable left becomes "video".
TEST(VideoLinks, StemsOfFileNames) {
    struct Case {
        const char* name;
        const char* stem;
    } cases[] = {
        {"clip.part.mp4", "clip.part"},
        {"folder\\clip.mp4", "clip"},
        {"a/b/clip.mp4", "clip"},
        {".hidden", ".hidden"},
        {"", "video"},
        {".", "video"},
        {"a/..", "video"},
        {"C:", "video"},
        {"/", "video"},
        {"clip", "clip"},
        {"clip.", "clip"},
        {"a/./", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_file_extension(c.name), c.stem) << c.name;
    }
}

}  // namespace
}  // namespace quillmar::engine::ytdlp
