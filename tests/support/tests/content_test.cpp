/*
 * Checks the deterministic content generator, the SHA-256 helpers, TempDir and the server's pure
 * HTTP helpers against each other and against fixed values. Generated bytes come from a seed and
 * an absolute offset, so a slice made by fill_content or content_string must match content_byte
 * byte for byte, and content_sha256 must match hashing the whole generated string. TempDir must
 * create an empty, unique folder and remove it with everything inside, even after permissions were
 * taken away, and a moved-from TempDir must let go of its path. The HTTP cases pin down range
 * decisions, request-head parsing, header edits, tokens, percent-decoding and dates.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/content.hpp"
#include "tests/support/http_message.hpp"

namespace quillmar::test {
namespace {

TEST(Content, FillMatchesByteFunctionAtAnyAlignment) {
    // Offsets and lengths around the 8-byte blocks of the generator.
    for (std::uint64_t offset : {0ULL, 1ULL, 7ULL, 8ULL, 9ULL, 1000003ULL, (1ULL << 40) - 3}) {
        for (std::size_t length : {0UL, 1UL, 7UL, 8UL, 15UL, 16UL, 17UL, 100UL}) {
            std::vector<std::uint8_t> out(length);
            fill_content(42, offset, out);
            for (std::size_t i = 0; i < length; ++i) {
                // Each byte is compared with the single-byte function at its absolute position.
                // For example, offset 9 with length 17 covers positions 9 to 25, which start
                // inside one 8-byte block, span a whole one and end inside a third. The offset (1
                // << 40) - 3 checks that large offsets go through the same path.
                ASSERT_EQ(out[i], content_byte(42, offset + i)) << offset << "+" << i;
            }
        }
    }
}

TEST(Content, SeedsAndOffsetsGiveDifferentBytes) {
    EXPECT_NE(content_string(1, 0, 64), content_string(2, 0, 64));
    EXPECT_NE(content_string(1, 0, 64), content_string(1, 1, 64));
    EXPECT_NE(content_string(1, 0, 64), content_string(1, 64, 64));
    // Not a short cycle: a 1 MiB resource has no repeated 64-byte block at 4 KiB steps.
    const std::string first = content_string(3, 0, 64);
    // The loop compares 255 positions, 4096 to 1044480, each against the block at offset 0.
    for (std::uint64_t at = 4096; at < (1 << 20); at += 4096) {
        ASSERT_NE(content_string(3, at, 64), first) << at;
    }
}

TEST(Content, Sha256OfGeneratedResourceMatchesItsBytes) {
    // 3145733 bytes, a whole number of megabytes plus 5, so the last read of content_sha256 is a
    // short one.
    constexpr std::uint64_t size = 3 * 1024 * 1024 + 5;  // crosses the internal buffer size
    EXPECT_EQ(content_sha256(9, size), sha256_hex(content_string(9, 0, size)));
    // A size of zero must hash to the empty string's digest and not fail.
    EXPECT_EQ(content_sha256(9, 0), sha256_hex(""));
}

TEST(Content, KnownSha256Values) {
    // The expected digests are fixed constants, so sha256_hex is checked against independent
    // values and the comparisons above are not circular.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TempDirTest, FilesAreHashedAndRemovedWithTheFolder) {
    std::filesystem::path kept;
    {
        TempDir dir("quillmar-support-");
        kept = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        EXPECT_TRUE(std::filesystem::is_empty(kept));
        write_content_file(dir / "gen.bin", 5, 100000);
        EXPECT_EQ(sha256_file(dir / "gen.bin"), content_sha256(5, 100000));
        std::filesystem::create_directories(dir / "a/b");
        write_file(dir / "a/b/c.txt", "abc");
        EXPECT_EQ(read_file(dir / "a/b/c.txt"), "abc");
        EXPECT_EQ(sha256_file(dir / "a/b/c.txt"), sha256_hex("abc"));

        // After the move only `moved` owns the folder. The empty path left in `dir` keeps the
        // destructor of `dir` from deleting anything, and the folder goes away when `moved` leaves
        // the scope.
        TempDir moved = std::move(dir);
        EXPECT_EQ(moved.path(), kept);
        EXPECT_TRUE(dir.path().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    // sha256_file reports a missing file by throwing std::runtime_error.
    EXPECT_THROW(sha256_file(kept / "gen.bin"), std::runtime_error);
}

TEST(TempDirTest, FoldersWithPermissionsTakenAwayAreRemoved) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        fs::perms inner;  // of the folder inside
        fs::perms root;   // of the temporary folder itself
    };
    const Case cases[] = {
        {"read-only folder inside", fs::perms::owner_read | fs::perms::owner_exec,
         fs::perms::owner_all},
        {"folder that cannot be entered", fs::perms::none, fs::perms::owner_all},
        {"read-only temporary folder", fs::perms::owner_all,
         fs::perms::owner_read | fs::perms::owner_exec},
    };
    for (const auto& c : cases) {
        fs::path kept;
        {
            TempDir dir;
            kept = dir.path();
            fs::create_directories(dir / "inner/deeper");
            write_file(dir / "inner/deeper/file.txt", "x");
            // The permissions are taken away from the deepest entry upward, because once "inner"
            // is set to none the file below it can no longer be reached. The root is changed last
            // for the same reason.
            fs::permissions(dir / "inner/deeper/file.txt", fs::perms::owner_read);
            fs::permissions(dir / "inner", c.inner);
            fs::permissions(dir.path(), c.root);
        }
        EXPECT_FALSE(fs::exists(kept)) << c.name;
    }
}

TEST(TempDirTest, TwoFoldersDiffer) {
    TempDir a;
    TempDir b;
    EXPECT_NE(a.path(), b.path());
}

// --- the server's pure parts -------------------------------------------------------------

TEST(HttpRange, SingleRangeDecisions) {
    using Kind = http::RangeDecision::Kind;
    struct Case {
        const char* range;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first;
        std::uint64_t last;
    };
    // Examples: with size 1000, "bytes=-1" is a suffix of one byte, so 999-999, and
    // "bytes=500-5000" has its last byte clamped to 999. "bytes=1000-" starts at the size, so it
    // is unsatisfiable. With size 0 every range is unsatisfiable. A first byte too large to fit is
    // unsatisfiable, while a last byte too large to fit clamps. The unit name is matched without
    // regard to case and surrounding spaces are allowed.
    const Case cases[] = {
        {"bytes=0-0", 1000, Kind::partial, 0, 0},
        {"bytes=0-999", 1000, Kind::partial, 0, 999},
        {"bytes=999-999", 1000, Kind::partial, 999, 999},
        {"bytes=999-", 1000, Kind::partial, 999, 999},
        {"bytes=0-", 1000, Kind::partial, 0, 999},
        {"bytes=500-5000", 1000, Kind::partial, 500, 999},
        {"bytes=1000-", 1000, Kind::unsatisfiable, 0, 0},
        {"bytes=1000-1000", 1000, Kind::unsatisfiable, 0, 0},
        {"bytes=-1", 1000, Kind::partial, 999, 999},
        {"bytes=-1000", 1000, Kind::partial, 0, 999},
        {"bytes=-5000", 1000, Kind::partial, 0, 999},
        {"bytes=-0", 1000, Kind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
        {"bytes=-1", 0, Kind::unsatisfiable, 0, 0},
        {"bytes=0-0", 0, Kind::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, Kind::unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999999", 1000, Kind::partial, 0, 999},
        {" Bytes=2-3 ", 1000, Kind::partial, 2, 3},
        // Ignored: answered with the whole resource.
        {"bytes=5-3", 1000, Kind::full, 0, 0},
        {"bytes=0-1,5-6", 1000, Kind::full, 0, 0},
        {"items=0-1", 1000, Kind::full, 0, 0},
        {"bytes=a-b", 1000, Kind::full, 0, 0},
        {"bytes=-", 1000, Kind::full, 0, 0},
        {"bytes=1", 1000, Kind::full, 0, 0},
    };
    for (const Case& c : cases) {
        const auto d = http::decide_range(c.range, c.size);
        EXPECT_EQ(d.kind, c.kind) << c.range << " size " << c.size;
        // first and last are compared only for partial answers. For the other kinds the zeros in
        // the table are not checked.
        if (c.kind == Kind::partial) {
            EXPECT_EQ(d.first, c.first) << c.range;
            EXPECT_EQ(d.last, c.last) << c.range;
        }
    }
}

TEST(HttpHead, ParsesRequestLineAndHeaders) {
    // The cases show that values lose their surrounding spaces, that an empty value is kept as an
    // empty string and not dropped, and that find_header matches names without regard to case.
    const auto head = http::parse_request_head(
        "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nRange:  bytes=1-2 \r\nX-Empty:\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "GET");
    EXPECT_EQ(head->target, "/a%20b?x=1");
    EXPECT_EQ(head->version, "HTTP/1.1");
    ASSERT_EQ(head->headers.size(), 3u);
    EXPECT_EQ(http::find_header(head->headers, "range"), "bytes=1-2");
    EXPECT_EQ(http::find_header(head->headers, "x-empty"), "");

    // The rejected heads are a missing version, a version that is not HTTP, an empty target (two
    // spaces), a header line without a colon, and a method containing '('.
    for (const char* bad : {"GET /\r\n\r\n", "GET / FTP/1.0\r\n\r\n", "GET  HTTP/1.1\r\n\r\n",
                            "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n"}) {
        EXPECT_FALSE(http::parse_request_head(bad)) << bad;
    }
}

TEST(HttpHead, HeaderEditsAndTokens) {
    // set_header finds the header without regard to case and stores the name as it was passed. An
    // empty value removes the header, so one entry is left.
    Headers h{{"ETag", "\"x\""}, {"Accept-Ranges", "bytes"}};
    http::set_header(h, "etag", "\"y\"");
    http::set_header(h, "accept-ranges", "");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].first, "etag");
    EXPECT_EQ(h[0].second, "\"y\"");
    // Tokens are comma-separated and compared without regard to case, and only whole tokens match,
    // so "closed" does not contain "close".
    EXPECT_TRUE(http::has_token("keep-alive, Close", "close"));
    EXPECT_FALSE(http::has_token("closed", "close"));
    EXPECT_EQ(http::percent_decode("/a%20b%2fc"), "/a b/c");
    // A truncated escape and an escape that is not hexadecimal make percent_decode return no
    // value.
    EXPECT_FALSE(http::percent_decode("/a%2"));
    EXPECT_FALSE(http::percent_decode("/a%zz"));
    EXPECT_EQ(http::http_date(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace quillmar::test
