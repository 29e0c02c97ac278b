// The test server over real loopback sockets: ranges, framing, keep-alive, files, redirects,
// recording. Faults are in test_server_faults_test.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tests/raw_client.hpp"

namespace quillmar::test {
namespace {

// A fixed seed lets content_string rebuild any expected slice of a generated body from its seed,
// offset and length.
constexpr std::uint64_t kSeed = 77;

TEST(TestServerRanges, AnswersEachRangeFormWithExactBytes) {
    TestServer server;
    server.serve_generated("/f.bin", 1000, kSeed);
    struct Case {
        const char* range;  // nullptr: no Range header
        int status;
        const char* content_range;  // nullptr: none expected
        std::uint64_t first;
        std::uint64_t length;
    };
    const Case cases[] = {
        {nullptr, 200, nullptr, 0, 1000},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=0-999", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1-998", 206, "bytes 1-998/1000", 1, 998},
        {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-1", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-4000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=9-3", 200, nullptr, 0, 1000},
        {"bytes=0-1,3-4", 200, nullptr, 0, 1000},
    };
    RawClient client(server.port());  // all on one persistent connection
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "no range");
        const auto r = client.get("/f.bin", c.range ? fmt::format("Range: {}\r\n", c.range) : "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Range"),
                  c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
        ASSERT_TRUE(r.complete);
        // A 416 is only checked for framing and headers, not for its body.
        if (c.status != 416) {
            EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
            EXPECT_EQ(r.body, content_string(kSeed, c.first, c.length));
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
        }
        // Accept-Ranges, ETag and Last-Modified are expected on every answer, 416 included.
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_TRUE(r.header("ETag"));
        EXPECT_TRUE(r.header("Last-Modified"));
    }
    // All 16 cases ran on one kept-alive connection, and each one was recorded.
    EXPECT_EQ(server.accepted_connections(), 1u);
    EXPECT_EQ(server.request_count("/f.bin"), std::size(cases));
}

TEST(TestServerRanges, EmptyResourceRefusesEveryRange) {
    TestServer server;
    server.serve_generated("/empty", 0, kSeed);
    server.serve_body("/empty.txt", "");
    RawClient client(server.port());
    for (const char* path : {"/empty", "/empty.txt"}) {
        for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1"}) {
            const auto r = client.get(path, fmt::format("Range: {}\r\n", range));
            EXPECT_EQ(r.status, 416) << path << " " << range;
            EXPECT_EQ(r.header("Content-Range"), "bytes */0") << path << " " << range;
        }
        const auto whole = client.get(path);
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.header("Content-Length"), "0");
        EXPECT_TRUE(whole.complete);
    }
}

TEST(TestServerRanges, IfRangeMismatchSendsTheWholeBody) {
    TestServer server;
    server.serve_generated("/f", 100, kSeed);
    RawClient client(server.port());
    const auto head = client.get("/f");
    const std::string etag = *head.header("ETag");
    const std::string date = *head.header("Last-Modified");

    // If-Range accepts either the ETag or the Last-Modified date taken from the first response.
    // Any other value makes the server send the whole body with 200.
    EXPECT_EQ(client.get("/f", fmt::format("Range: bytes=10-\r\nIf-Range: {}\r\n", etag)).status,
              206);
    EXPECT_EQ(client.get("/f", fmt::format("Range: bytes=10-\r\nIf-Range: {}\r\n", date)).status,
              206);
    const auto changed = client.get("/f", "Range: bytes=10-\r\nIf-Range: \"other\"\r\n");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, content_string(kSeed, 0, 100));
}

TEST(TestServerRanges, NoRangesWhenTheResourceRefusesThem) {
    TestServer server;
    ResourceOptions options;
    // With ranges switched off, the Range header is ignored and no Accept-Ranges is sent.
    options.accept_ranges = false;
    server.serve_generated("/f", 100, kSeed, options);
    RawClient client(server.port());
    const auto r = client.get("/f", "Range: bytes=10-19\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("Accept-Ranges"));
    EXPECT_EQ(r.body.size(), 100u);
}

TEST(TestServerConnections, HeadAndKeepAliveAndClose) {
    TestServer server;
    ResourceOptions options;
    options.content_type = "video/mp4";
    options.content_disposition = "attachment; filename=\"clip 1.mp4\"";
    server.serve_generated("/clip", 5000, kSeed, options);
    RawClient client(server.port());

    client.request("HEAD", "/clip");
    const auto head = client.read_response(/*head_request=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "5000");
    EXPECT_EQ(head.header("Content-Type"), "video/mp4");
    EXPECT_EQ(head.header("Content-Disposition"), "attachment; filename=\"clip 1.mp4\"");

    // The HEAD left no body behind: the next response on the connection parses.
    const auto get = client.get("/clip");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, content_string(kSeed, 0, 5000));
    // A kept-alive HTTP/1.1 response carries no Connection header.
    EXPECT_FALSE(get.header("Connection"));

    // The client's Connection: close is echoed, the response is still complete, and then the
    // server closes.
    const auto last = client.get("/clip", "Connection: close\r\n");
    EXPECT_EQ(last.header("Connection"), "close");
    EXPECT_TRUE(last.complete);
    EXPECT_TRUE(client.closed_by_server());

    const auto records = server.requests_for("/clip");
    ASSERT_EQ(records.size(), 3u);
    // The first and third records share a connection_id, which matches the single accepted
    // connection.
    EXPECT_EQ(records[0].connection_id, records[2].connection_id);
    EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST(TestServerConnections, Http10ClosesUnlessKeepAliveAsked) {
    TestServer server;
    server.serve_body("/t", "hello");
    {
        RawClient client(server.port());
        // HTTP/1.0 without keep-alive closes after one response. Asking for keep-alive gets it
        // echoed and leaves the connection open for the next request.
        client.send("GET /t HTTP/1.0\r\n\r\n");
        const auto r = client.read_response();
        EXPECT_EQ(r.body, "hello");
        EXPECT_TRUE(client.closed_by_server());
    }
    RawClient client(server.port());
    client.send("GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(client.read_response().header("Connection"), "keep-alive");
    EXPECT_EQ(client.get("/t").body, "hello");
}

TEST(TestServerConnections, MalformedRequestGets400AndClose) {
    TestServer server;
    RawClient client(server.port());
    // A line that does not parse as a request gets 400, and the connection is closed.
    client.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(client.read_response().status, 400);
    EXPECT_TRUE(client.closed_by_server());
}

TEST(TestServerContent, BodiesFilesAndFolders) {
    TempDir root;
    const auto dir = root / "served";
    std::filesystem::create_directories(dir / "seg");
    write_file(dir / "one.m3u8", "#EXTM3U\n");
    write_content_file(dir / "seg/a b.ts", 3, 2000);
    // Outside.txt sits one level above the served directory, as the target of the traversal checks
    // below.
    write_file(root / "outside.txt", "secret");

    TestServer server;
    server.serve_body("/feed.json", R"({"a":1})", "application/json");
    server.serve_file("/single", dir / "one.m3u8");
    server.serve_directory("/media", dir);
    RawClient client(server.port());

    // The query string plays no part in matching the path.
    const auto feed = client.get("/feed.json?x=1");
    EXPECT_EQ(feed.body, R"({"a":1})");
    EXPECT_EQ(feed.header("Content-Type"), "application/json");

    EXPECT_EQ(client.get("/single").body, "#EXTM3U\n");
    const auto playlist = client.get("/media/one.m3u8");
    EXPECT_EQ(playlist.body, "#EXTM3U\n");
    // This type is expected from the .m3u8 name of a file in the served directory.
    EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");

    // %20 is decoded to the space in "a b.ts", and ranges work on files as on generated bodies.
    const auto segment = client.get("/media/seg/a%20b.ts", "Range: bytes=1000-1999\r\n");
    EXPECT_EQ(segment.status, 206);
    EXPECT_EQ(segment.header("Content-Range"), "bytes 1000-1999/2000");
    EXPECT_EQ(segment.body, content_string(3, 1000, 1000));

    // Both a literal and a percent-encoded ".." must stay inside the directory and get 404.
    EXPECT_EQ(client.get("/media/../outside.txt").status, 404);
    EXPECT_EQ(client.get("/media/%2e%2e/outside.txt").status, 404);
    EXPECT_EQ(client.get("/media/missing.ts").status, 404);
    EXPECT_EQ(client.get("/nothing").status, 404);

    // A file served by path is read at each request.
    write_file(dir / "one.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(client.get("/single").body, "#EXTM3U\n#EXT-X-ENDLIST\n");
}

TEST(TestServerContent, RedirectChainRelativeAndAbsolute) {
    TestServer server;
    server.redirect("/a", 301, "/b?from=a");
    server.redirect("/b", 302, "c");
    server.redirect("/c", 303, server.url("/d"));
    server.redirect("/d", 307, "/e");
    server.redirect("/e", 308, "/final");
    server.serve_body("/final", "done");
    RawClient client(server.port());
    struct Hop {
        const char* path;
        int status;
        std::string location;
    };
    // Each Location is expected exactly as configured: the relative "c" is not resolved, and only
    // the /c hop uses an absolute URL from server.url.
    const Hop hops[] = {{"/a", 301, "/b?from=a"},
                        {"/b", 302, "c"},
                        {"/c", 303, server.url("/d")},
                        {"/d", 307, "/e"},
                        {"/e", 308, "/final"}};
    for (const Hop& hop : hops) {
        const auto r = client.get(hop.path);
        EXPECT_EQ(r.status, hop.status) << hop.path;
        EXPECT_EQ(r.header("Location"), hop.location) << hop.path;
        EXPECT_TRUE(r.complete);
    }
    EXPECT_EQ(client.get("/final").body, "done");
}

TEST(TestServerContent, LargeGeneratedBodyArrivesIntact) {
    TestServer server;
    // 64 << 20 = 67108864 bytes. The body is checked by hash against content_sha256, and
    // body_bytes_sent must match it exactly.
    constexpr std::uint64_t size = 64ULL << 20;
    server.serve_generated("/big", size, 11);
    RawClient client(server.port());
    const auto r = client.get("/big");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(sha256_hex(r.body), content_sha256(11, size));
    EXPECT_EQ(server.body_bytes_sent(), size);
}

TEST(TestServerRecords, RecordsEveryRequestInOrder) {
    TestServer server;
    server.serve_body("/x y", "1");
    RawClient first(server.port());
    RawClient second(server.port());
    first.get("/x%20y?q=1&r=2", "Range: bytes=0-0\r\nX-Test: one\r\n");
    // /post is not served, so the answer is 404. Its 5-byte body is still read and recorded.
    second.request("POST", "/post", "Content-Length: 5\r\nContent-Type: text/plain\r\n");
    second.send("hello");
    EXPECT_EQ(second.read_response().status, 404);
    first.get("/x%20y");

    const auto all = server.requests();
    ASSERT_EQ(all.size(), 3u);
    // Index counts all requests in arrival order, starting at 0.
    EXPECT_EQ(all[0].index, 0u);
    EXPECT_EQ(all[2].index, 2u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].target, "/x%20y?q=1&r=2");
    // The recorded path is percent-decoded, with the query split off. Header lookup ignores case.
    EXPECT_EQ(all[0].path, "/x y");
    EXPECT_EQ(all[0].query, "q=1&r=2");
    EXPECT_EQ(all[0].range, "bytes=0-0");
    EXPECT_EQ(all[0].header("x-test"), "one");
    EXPECT_EQ(all[0].header("Host"), "127.0.0.1");
    // Number_for_path counts from 1 for each path, so the second "/x y" request is 2.
    EXPECT_EQ(all[0].number_for_path, 1u);
    EXPECT_EQ(all[2].number_for_path, 2u);
    EXPECT_EQ(all[0].connection_id, all[2].connection_id);
    EXPECT_NE(all[0].connection_id, all[1].connection_id);
    EXPECT_EQ(all[1].method, "POST");
    EXPECT_EQ(all[1].body, "hello");
    EXPECT_FALSE(all[1].range);

    EXPECT_EQ(server.requests_for("/x y").size(), 2u);
    EXPECT_EQ(server.request_count("/post"), 1u);
    // The wait succeeds at once when the count is already met. It returns false once the 20 ms
    // timeout passes without a third request.
    EXPECT_TRUE(server.wait_for_requests("/x y", 2, std::chrono::milliseconds(1)));
    EXPECT_FALSE(server.wait_for_requests("/x y", 3, std::chrono::milliseconds(20)));

    // Clearing the records does not reset the per-path counter, so the next "/x y" request is
    // numbered 3.
    server.reset_records();
    EXPECT_TRUE(server.requests().empty());
    first.get("/x%20y");
    EXPECT_EQ(server.requests_for("/x y").at(0).number_for_path, 3u);  // counting goes on
}

}  // namespace
}  // namespace quillmar::test
