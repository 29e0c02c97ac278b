#include "core/hls/hls_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/content.hpp"

namespace quillmar::core::hls {
namespace {

TEST(HlsStateFile, ExactLayout) {
    const HlsState state{1, "http://h.test/\"a\".m3u8", 12, 5, 123456};
    EXPECT_EQ(hls_state_text(state),
              "{\n"
              "  \"hls_version\": 1,\n"
              "  \"url\": \"http://h.test/\\\"a\\\".m3u8\",\n"
              "  \"segments\": 12,\n"
              "  \"done\": 5,\n"
              "  \"bytes\": 123456\n"
              "}");
    EXPECT_EQ(parse_hls_state(hls_state_text(state)), state);

    // The engine's downloads record their owner last.
    HlsState owned = state;
    owned.owner = 42;
    EXPECT_TRUE(hls_state_text(owned).ends_with("  \"bytes\": 123456,\n  \"owner\": 42\n}"));
    EXPECT_EQ(parse_hls_state(hls_state_text(owned)), owned);
    EXPECT_FALSE(parse_hls_state(
        R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10,"owner":-1})"));

    // Part of the next segment kept by a stop: after everything else, and read back.
    HlsState kept = owned;
    kept.partial = 700;
    kept.partial_section = 20;
    EXPECT_TRUE(hls_state_text(kept).ends_with(
        "  \"owner\": 42,\n  \"partial\": 700,\n  \"partial_section\": 20\n}"));
    EXPECT_EQ(parse_hls_state(hls_state_text(kept)), kept);
    // Of an encrypted segment, with the cipher block the rest goes on from; a record without
    // it (an older one) reads as keeping none.
    HlsState encrypted = kept;
    encrypted.partial_iv = AesIv{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                 0x08, 0x09, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_TRUE(hls_state_text(encrypted).ends_with(
        "  \"partial_section\": 20,\n  \"partial_iv\": \"000102030405060708090abbccddeeff\"\n}"));
    EXPECT_EQ(parse_hls_state(hls_state_text(encrypted)), encrypted);
    const std::string part = R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10,)"
                             R"("partial":36,"partial_section":4,"partial_iv":)";
    EXPECT_EQ(parse_hls_state(part + R"("000102030405060708090ABBCCDDEEFF"})")->partial_iv,
              encrypted.partial_iv);
    for (const char* bad : {R"("000102030405060708090abbccddeef")",
                            R"("0g0102030405060708090abbccddeeff")", R"(7)", R"(null)"})
        EXPECT_FALSE(parse_hls_state(part + bad + "}")) << bad;
    // A section longer than the part it belongs to describes no file.
    EXPECT_FALSE(parse_hls_state(R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10,)"
                                 R"("partial":5,"partial_section":6})"));
}

TEST(HlsStateFile, ReaderAcceptsAndRefuses) {
    const HlsState expected{1, "u", 3, 2, 10};
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10})", true},
        {" \t\r\n{\"bytes\":10,\"done\":2,\"segments\":3,\"url\":\"u\",\"hls_version\":1} \n",
         true},
        {R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10,"extra":[1,{"x":2}]})",
         true},
        {R"([1,"u",3,2,10])", true},
        {R"({"hls_version":1,"url":"u","segments":3,"done":2})", false},  // missing
        {R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10,"done":2})", false},
        {R"({"hls_version":1,"url":"u","segments":-3,"done":2,"bytes":10})", false},  // negative
        {R"({"hls_version":1,"url":"u","segments":3.5,"done":2,"bytes":10})", false},
        {R"({"hls_version":1,"url":"u","segments":18446744073709551616,"done":2,"bytes":10})",
         false},
        {R"({"hls_version":4294967296,"url":"u","segments":3,"done":2,"bytes":10})", false},
        {R"({"hls_version":1,"url":7,"segments":3,"done":2,"bytes":10})", false},
        {R"({"hls_version":1,"url":"u","segments":3,"done":2,"bytes":10} x)", false},
        {R"([1,"u",3,2])", false},
        {"", false},
        {"null", false},
        // The segmented download's record in the same file name fails here.
        {R"({"version":1,"url":"u","size":3,"etag":null,"last_modified":null,"segments":[]})",
         false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hls_state(c.text);
        if (c.accepted) {
            EXPECT_EQ(parsed, expected) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    // A NUL byte does not end the text: what follows it is read as well.
    const std::string valid = hls_state_text(expected);
    for (const std::string& text :
         {valid + std::string("\0garbage {", 10), valid + std::string(1, '\0')}) {
        EXPECT_FALSE(parse_hls_state(text)) << text.size();
    }
    // Another version reads; using it is the driver's decision.
    EXPECT_EQ(parse_hls_state(R"([2,"u",3,2,10])")->hls_version, 2U);
}

TEST(HlsStateFile, WriteReplacesThroughTemporaryFile) {
    test::TempDir dir("quillmar-hls-state-");
    const auto path = dir / "video.ts.qmstate";
    EXPECT_FALSE(load_hls_state(path));
    // A temporary file left by an earlier failed rename is simply overwritten.
    test::write_file(dir / "video.ts.qmstate.tmp", "stale and longer than the record itself....");
    ASSERT_TRUE(save_hls_state("http://h.test/a.m3u8", 9, path, 4, 4000));
    EXPECT_FALSE(std::filesystem::exists(dir / "video.ts.qmstate.tmp"));
    EXPECT_EQ(load_hls_state(path), (HlsState{1, "http://h.test/a.m3u8", 9, 4, 4000}));

    test::write_file(path, "not json");
    EXPECT_FALSE(load_hls_state(path));

    const auto missing_folder = dir / "gone" / "x.qmstate";
    const auto failed = save_hls_state("u", 1, missing_folder, 0, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DownloadError::Kind::Io);
    EXPECT_TRUE(failed.error().to_string().starts_with("file I/O error: "))
        << failed.error().to_string();
}

}  // namespace
}  // namespace quillmar::core::hls
