/*
 * Checks the path helpers against fixed cases and, where existence matters, against a real
 * temporary folder. They cover separator and blank normalisation, comparing two spellings of a
 * folder, numbered names, joining, the naming of yt-dlp leftovers and the Unicode text helpers.
 */
#include "engine/files/path_rules.hpp"

#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include "engine/files/unicode_text.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine {
namespace {

// Every separator becomes a backslash, whatever the platform. Trailing ones are dropped, so a path
// of separators alone gives the empty string, while letter case inside is kept.
TEST(PathRules, NormalizesSeparatorsAndBlanks) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  C:/Users/Ann/Downloads//  ", "C:\\Users\\Ann\\Downloads"},
        {"/home/Ann/Downloads/", "\\home\\Ann\\Downloads"},
        {"\\\\\\", ""},
        {"\xC2\xA0/Srv/\xC3\x84RGER\xE3\x80\x80",
         "\\Srv\\\xC3\x84RGER"},  // NBSP and ideographic space trimmed, case kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_path_separators(c.text), c.expected) << c.text;
    }
}

// Comparison runs after that normalisation, so separators, trailing slashes and outer blanks do
// not matter, but letter case and an inner space do.
TEST(PathRules, SamePathIgnoresSeparatorsAndTrailingSlashesButNotCase) {
    EXPECT_TRUE(same_path("D:\\Downloads", "D:/Downloads/"));
    EXPECT_TRUE(same_path("/home/ann/Downloads", " /home/ann/Downloads// "));
    EXPECT_FALSE(same_path("/home/ann/Downloads", "/home/ann/downloads"));
    EXPECT_FALSE(same_path("D:\\Down loads", "D:\\Downloads"));
    EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
}

// The number goes before the last extension only, so archive.tar.gz keeps .tar in the stem. A
// leading dot and .. count as having no extension, a trailing dot stays as an empty one, and a
// name ending in a slash has an empty stem.
TEST(PathRules, NumberedNamesKeepTheLastExtension) {
    struct Case {
        std::string_view wanted;
        std::uint32_t n;
        std::string_view expected;
    };
    const Case cases[] = {
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"README", 1, "README (1)"},
        {".bashrc", 1, ".bashrc (1)"},
        {"a.txt", 2, "a (2).txt"},
        {"..", 1, ".. (1)"},
        {"name.", 3, "name (3)."},
        {"dir/", 1, " (1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbered_file_name(c.wanted, c.n), c.expected) << c.wanted;
    }
    // A name at the longest a download may carry: the number takes room from the stem, cut at
    // a character boundary (three bytes each here), so the side files still fit 255 bytes.
    std::string stem;
    // 79 three-byte characters plus .bin is 241 bytes, and adding a 4-byte number gives 245. With
    // a side suffix such as .qmstate.tmp (12 bytes) that would reach 257, over 255. Dropping one
    // whole character gives 242, which is 254 with that suffix.
    for (int i = 0; i < 79; ++i) stem += "\xe6\xbc\xa2";
    EXPECT_EQ(numbered_file_name(stem + ".bin", 1), stem.substr(0, 78 * 3) + " (1).bin");
}

// A dangling link takes the name because the link itself is looked at, and a path under a missing
// folder counts as free rather than as an error.
TEST(PathRules, NameTakenCountsLinksWithoutFollowingThem) {
    test::TempDir dir;
    test::write_file(dir / "file.bin", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    std::filesystem::create_symlink(dir / "file.bin", dir / "link");
    struct Case {
        std::string_view name;
        bool taken;
    };
    const Case cases[] = {
        {"file.bin", true}, {"folder", true},   {"dangling", true},
        {"link", true},     {"missing", false}, {"missing/below", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_taken(dir / c.name), c.taken) << c.name;
        // exists_following_links follows links: only the dangling one tells the two apart.
        EXPECT_EQ(exists_following_links(dir / c.name), c.taken && c.name != "dangling") << c.name;
    }
}

// Joining behaves as std::filesystem::path's operator/: a trailing separator is not doubled, an
// empty folder gives the bare name, and an absolute name replaces the folder.
// with_appended_extension adds to the whole name instead of replacing .gz.
TEST(PathRules, JoinsLikeThePlatform) {
    EXPECT_EQ(join_path("/srv/dl", "a.zip"), std::filesystem::path("/srv/dl/a.zip"));
    EXPECT_EQ(join_path("/srv/dl/", "a.zip"), std::filesystem::path("/srv/dl/a.zip"));
    EXPECT_EQ(join_path("", "a.zip"), std::filesystem::path("a.zip"));
    EXPECT_EQ(join_path("/srv/dl", "/abs/b.zip"), std::filesystem::path("/abs/b.zip"));
    EXPECT_EQ(with_appended_extension("/d/a.tar.gz", ".qmpart"),
              std::filesystem::path("/d/a.tar.gz.qmpart"));
}

// The prefix is the stem plus a dot. Leftovers are the full name plus .part or .ytdl, or a format
// part like f137 or f251-drc with an extension, optionally followed by .part-FragN. Subtitles, fx,
// .tmp, another letter case, an empty extension, the stem.part alone and another stem are not
// leftovers.
TEST(PathRules, YtdlpLeftoversOfClipMp4) {
    const std::string prefix = ytdlp_file_stem("Clip.mp4") + ".";
    ASSERT_EQ(prefix, "Clip.");
    for (const char* name : {"Clip.mp4.part", "Clip.mp4.ytdl", "Clip.f137.mp4",
                             "Clip.f251-drc.webm", "Clip.f137.mp4.part-Frag12"}) {
        EXPECT_TRUE(is_ytdlp_leftover(name, prefix)) << name;
    }
    for (const char* name : {"Clip.mp4", "Clip.en.vtt", "Clip.fx.mp4", "Clip.f137.mp4.tmp",
                             "clip.f137.mp4", "Clip.f137.", "Clip.part", "Other.mp4.part"}) {
        EXPECT_FALSE(is_ytdlp_leftover(name, prefix)) << name;
    }
}

// The last extension is dropped unless that would leave only dots or nothing, so .bashrc and ..
// stay whole. An empty name, or one ending in a slash, falls back to video.
TEST(PathRules, YtdlpStems) {
    EXPECT_EQ(ytdlp_file_stem("Clip.mp4"), "Clip");
    EXPECT_EQ(ytdlp_file_stem(".bashrc"), ".bashrc");
    EXPECT_EQ(ytdlp_file_stem(".."), "..");
    EXPECT_EQ(ytdlp_file_stem(".mp4x.mp4"), ".mp4x");
    EXPECT_EQ(ytdlp_file_stem(""), "video");
    EXPECT_EQ(ytdlp_file_stem("a/"), "video");
}

// Trimming removes tabs, newlines and multi-byte blanks at both ends but not an invalid byte.
// unicode_lower lowers non-ASCII letters too and passes invalid bytes through, while
// base::ascii_lower changes only A to Z. utf8_lossy replaces a stray byte and a cut-off sequence
// each with one three-byte replacement sequence.
TEST(UnicodeText, TrimsLowersAndRepairs) {
    EXPECT_EQ(trim_unicode_whitespace("\t\xE2\x80\x83 x y \xE2\x80\xA8\n"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xFF "), "\xFF");  // a stray byte is not white space
    EXPECT_EQ(unicode_lower("ABC\xC3\x9C\xFF"), "abc\xC3\xBC\xFF");
    EXPECT_EQ(base::ascii_lower("ABC\xC3\x9C"), "abc\xC3\x9C");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillmar::engine
