#include "core/download/file_names.hpp"
#include "core/download/side_files.hpp"

#include <gtest/gtest.h>

namespace quillmar::core {
namespace {

TEST(FileNames, Sanitize) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a/b\\c:d*.txt", "c_d_.txt"},
        {"  name. .", "name"},
        {"...", "download"},
        {"", "download"},
        {"con.tar.gz", "_con.tar.gz"},
        {"Lpt9", "_Lpt9"},
        {"COM0", "COM0"},
        {"CONSOLE", "CONSOLE"},
        {"nul", "_nul"},
        // A leading dot would hide the file; a name of dots alone is no name.
        {".bashrc", "bashrc"},
        {"..hidden.txt", "hidden.txt"},
        {" . .profile", "profile"},
        {". . .", "download"},
        {"a/.b", "b"},
        {".con.txt", "_con.txt"},
        {"name.", "name"},
        // Marks that reorder the shown text go, wherever they stand.
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"\u200E\u200Fa\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069.txt",
         "abcdefgh.txt"},
        {"\u202E.bashrc", "bashrc"},
        {"a\u061Cb\u061C.pdf", "ab.pdf"},  // the Arabic letter mark is one of them
        {"\u2069\u2069", "download"},
        {"x\u200D\u2065\u206A\u2029y", "x\u200D\u2065\u206A\u2029y"},  // its neighbours stay
        {std::string(300, 'a'), std::string(200, 'a')},
        {"a\x01"
         "b\x7f"
         "c",
         "a_b_c"},
        {"\xc2\x85"
         "x\xc2\x9f",
         "_x_"},  // controls are replaced before white space is trimmed
        {"\xe3\x80\x80 \xe2\x80\x83tab\there", "tab_here"},  // Unicode white space trimmed
        {"q?<>|\".mp4", "q_____.mp4"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"bad\xff"
         "byte",
         "bad\xef\xbf\xbd"
         "byte"},
        // One U+FFFD per maximal invalid subpart: no valid sequence starts "E0 80", so each
        // byte is one; "E2 82" could have become valid, so it is one.
        {"a\xe0\x80\x80"
         "b",
         "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "b"},
        {"a\xe2\x82"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"s\xed\xa0\x80", "s\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
    }
    // 200 characters, not bytes, and the cut may leave a trailing dot.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xc3\xa9";  // é
    wide += std::string(210, 'a');
    EXPECT_EQ(sanitize_file_name(wide), wide.substr(0, 240));
    EXPECT_EQ(sanitize_file_name(std::string(199, 'a') + ".txt"), std::string(199, 'a') + ".");
}

// A download removes or overwrites its side files as its own: no name may end like one, or a
// finished file would go with them.
TEST(FileNames, NoNameEndsLikeASideFile) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"x.qmpart", "x_qmpart"},
        {"x.qmstate", "x_qmstate"},
        {"x.qmstate.tmp", "x_qmstate.tmp"},
        {"clip.ts.qmremux", "clip.ts_qmremux"},
        {"Movie.MP4.QmPart", "Movie.MP4_QmPart"},
        {"a.qmpart.qmpart", "a.qmpart_qmpart"},
        {"dir/x.qmpart. .", "x_qmpart"},  // what the trim leaves counts
        // Only the very end counts; the words alone are names like others.
        {"x.qmpart.zip", "x.qmpart.zip"},
        {"x_qmpart", "x_qmpart"},
        {"qmpart", "qmpart"},
        {".qmpart", "qmpart"},
        {"notes.tmp", "notes.tmp"},
        {"x.qmstatetmp", "x.qmstatetmp"},
        {"x.qmremuxed", "x.qmremuxed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
        EXPECT_EQ(sanitize_file_name(c.out), c.out) << c.in;
    }
    // Names taken from a server or a link go the same way.
    EXPECT_EQ(file_name_from_url("attachment; filename=\"x.qmpart\"", "http://h/"), "x_qmpart");
    EXPECT_EQ(file_name_from_url(std::nullopt, "http://h/d/clip.ts.QMREMUX?x=1"),
              "clip.ts_QMREMUX");
    // A long name cut at its 200th character may end in a suffix it did not end in before.
    const std::string cut = std::string(193, 'a') + ".qmpart";
    EXPECT_EQ(sanitize_file_name(cut + "-and-more"), std::string(193, 'a') + "_qmpart");
    // So may a stem cut to fit the byte limit before its kept extension.
    std::string wide;
    for (int i = 0; i < 77; ++i) wide += "\xe6\xbc\xa2";  // 231 bytes
    ASSERT_EQ(wide.size() + std::string_view(".qmstate.tmp").size(), kMaxNameBytes);
    EXPECT_EQ(sanitize_file_name(wide + ".qmstatexyz.tmp"), wide + "_qmstate.tmp");
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A name, and every side file beside it, must fit 255 bytes: long names in wide scripts are cut
// at a character boundary, keeping the extension.
TEST(FileNames, NamesFitTheFileSystem) {
    const std::string han = "\xe6\xbc\xa2";        // 3 bytes
    const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
    const std::string e = "\xc3\xa9";              // 2 bytes
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {repeat(han, 80) + ".bin", repeat(han, 79) + ".bin"},
        {repeat(han, 81), repeat(han, 81)},  // 243 bytes: fits exactly
        {repeat(han, 82), repeat(han, 81)},
        {repeat(smile, 70), repeat(smile, 60)},
        {repeat(e, 150) + ".txt", repeat(e, 119) + ".txt"},
        {"con." + repeat(han, 90), "_con." + repeat(han, 79)},
        // An extension too long to keep: the name is cut at its end.
        {"a." + repeat(e, 130), "a." + repeat(e, 120)},
    };
    for (const auto& c : cases) {
        const auto out = sanitize_file_name(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_LE(out.size() + std::string(".qmstate.tmp").size(), 255u);
    }

    // Numbered names give way in the stem too.
    const std::string name = repeat(han, 79) + ".bin";
    EXPECT_EQ(numbered_file_name(name, 1), repeat(han, 78) + " (1).bin");
    EXPECT_EQ(numbered_file_name(repeat(han, 81), 12), repeat(han, 79) + " (12)");
    EXPECT_EQ(numbered_file_name("short.bin", 3), "short (3).bin");
}

TEST(FileNames, FromUrlAndDisposition) {
    struct Case {
        std::optional<std::string> disposition;
        std::string url;
        std::string name;
    };
    const Case cases[] = {
        {std::nullopt, "http://h/dir/file%20name.zip?x=1#y", "file name.zip"},
        {std::nullopt, "http://h/dir/", "dir"},
        {std::nullopt, "http://h/", "download"},
        {std::nullopt, "not a url", "download"},
        {std::nullopt, "http://h/a/%2e%2e%2fsecret", "secret"},
        {std::nullopt, "http://h/x/..%2F..%2Fevil.sh", "evil.sh"},
        {std::string("attachment; filename=\"plain.zip\"; filename*=UTF-8''na%C3%AFve%20file.zip"),
         "http://h/u", "naïve file.zip"},
        {std::string("attachment; filename=\"a;b.zip\""), "http://h/u", "a"},
        {std::string("attachment; filename=\"\"; filename=second.zip"), "http://h/fallback.bin",
         "fallback.bin"},
        {std::string("attachment; FileName = \"upper.txt\""), "http://h/u", "upper.txt"},
        {std::string("attachment; filename*=''%ff.txt"), "http://h/u", "\xef\xbf\xbd.txt"},
        {std::string("attachment; filename=\"../../.bashrc\""), "http://h/u", "bashrc"},
        {std::nullopt, "http://h/dl/.htaccess", "htaccess"},
        {std::nullopt, "http://h/dl/invoice%E2%80%AEfdp.exe", "invoicefdp.exe"},
        {std::string("attachment; filename*=UTF-8''photo%E2%81%A6gpj.scr"), "http://h/u",
         "photogpj.scr"},
        {std::string("attachment; filename*=UTF-8''..%2F..%2Fx.sh"), "http://h/u", "x.sh"},
        {std::string("inline"), "http://h/report.pdf", "report.pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_name_from_url(c.disposition, c.url), c.name)
            << c.disposition.value_or("-") << " " << c.url;
    }
}

TEST(FileNames, JoinInsideFolder) {
    const std::filesystem::path folder = "/downloads";
    EXPECT_EQ(join_inside(folder, "a.zip"), folder / "a.zip");
    EXPECT_FALSE(join_inside(folder, ".."));
    EXPECT_FALSE(join_inside(folder, "a/b"));
    EXPECT_FALSE(join_inside(folder, ""));
    // The same folder written with trailing separators, or relative.
    for (const std::filesystem::path same :
         {"/downloads/", "/downloads//", "dl", "dl/", "./dl", "/", ""}) {
        const auto joined = join_inside(same, "a.zip");
        ASSERT_TRUE(joined) << same;
        EXPECT_EQ(joined->lexically_normal(), (same / "a.zip").lexically_normal()) << same;
    }
}

}  // namespace
}  // namespace quillmar::core
