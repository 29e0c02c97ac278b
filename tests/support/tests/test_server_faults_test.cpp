// Scripted faults of the test server, each seen from a raw socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tests/raw_client.hpp"

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSeed = 5;

// Status_sequence scripts the first three answers for /f, each with Retry-After "2". After that
// the resource answers normally. All five requests share one connection, so accepted_connections
// stays at 1.
TEST(TestServerFaults, StatusSequenceThenNormal) {
    TestServer server;
    server.serve_generated("/f", 100, kSeed);
    server.status_sequence("/f", {503, 429, 500}, "2");
    RawClient client(server.port());
    const int expected[] = {503, 429, 500, 200, 200};
    for (int i = 0; i < 5; ++i) {
        const auto r = client.get("/f");
        EXPECT_EQ(r.status, expected[i]) << "request " << i + 1;
        // Retry-After appears only on the scripted errors. Requests 1 to 3 (i from 0 to 2) expect
        // "2", and requests 4 and 5 expect no header at all.
        EXPECT_EQ(r.header("Retry-After"), i < 3 ? std::optional<std::string>("2") : std::nullopt);
        EXPECT_TRUE(r.complete);  // the error bodies are framed: the connection goes on
    }
    EXPECT_EQ(server.accepted_connections(), 1u);
}

// With .only = true a fault hits just the request with that number for its path. Without it, the
// fault holds from that request onward. Numbers are counted per path, so interleaving /only and
// /from on one client still gives each path its own requests 1 to 4.
TEST(TestServerFaults, OnlyRequestNVersusFromRequestN) {
    TestServer server;
    server.serve_body("/only", "x");
    server.serve_body("/from", "x");
    server.add_fault("/only", {.request = 2, .only = true, .status = 500});
    server.add_fault("/from", {.request = 2, .status = 503});
    RawClient client(server.port());
    std::vector<int> only;
    std::vector<int> from;
    for (int i = 0; i < 4; ++i) {
        only.push_back(client.get("/only").status);
        from.push_back(client.get("/from").status);
    }
    EXPECT_EQ(only, (std::vector<int>{200, 500, 200, 200}));
    EXPECT_EQ(from, (std::vector<int>{200, 503, 503, 503}));
    // Clear_faults drops the /from fault, so the fifth /from request is answered with 200 again.
    server.clear_faults("/from");
    EXPECT_EQ(client.get("/from").status, 200);
}

// Close_after_bytes stops the body after that many bytes and closes the socket. Content-Length
// still announces the full 1000, so the client sees an incomplete response. Both faults are .only,
// so the third request gets the whole body.
TEST(TestServerFaults, CloseAfterBytesCutsTheBody) {
    TestServer server;
    server.serve_generated("/f", 1000, kSeed);
    server.add_fault("/f", {.request = 1, .only = true, .close_after_bytes = 100});
    server.add_fault("/f", {.request = 2, .only = true, .close_after_bytes = 10});
    {
        RawClient client(server.port());
        const auto r = client.get("/f");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), "1000");
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.body, content_string(kSeed, 0, 100));
        EXPECT_TRUE(client.closed_by_server());
    }
    {
        RawClient client(server.port());
        // The cut counts from the start of the ranged body, not the resource. With bytes=500- and
        // close_after_bytes 10, the client gets bytes 500 to 509.
        const auto r = client.get("/f", "Range: bytes=500-\r\n");
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, content_string(kSeed, 500, 10));
        EXPECT_TRUE(client.closed_by_server());
    }
    RawClient client(server.port());
    EXPECT_EQ(client.get("/f").body, content_string(kSeed, 0, 1000));
}

TEST(TestServerFaults, ChunkedAndCloseDelimitedBodies) {
    TestServer server({.threads = 1, .write_chunk = 300});  // several chunks
    server.serve_generated("/chunked", 1000, kSeed);
    server.serve_generated("/cut", 1000, kSeed);
    server.serve_generated("/until-close", 1000, kSeed);
    server.add_fault("/chunked", {.chunked = true});
    // Chunked framing combines with a cut here. The decoded body holds only the first 400 bytes,
    // and the response is reported incomplete.
    server.add_fault("/cut", {.close_after_bytes = 400, .chunked = true});
    server.add_fault("/until-close", {.close_delimited = true});

    RawClient client(server.port());
    const auto chunked = client.get("/chunked");
    EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(chunked.header("Content-Length"));
    EXPECT_TRUE(chunked.complete);
    EXPECT_EQ(chunked.body, content_string(kSeed, 0, 1000));
    // Chunked framing still honours Range: bytes=10-19 gives a 206 carrying 10 bytes from offset
    // 10.
    const auto ranged = client.get("/chunked", "Range: bytes=10-19\r\n");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, content_string(kSeed, 10, 10));

    const auto cut = client.get("/cut");
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body, content_string(kSeed, 0, 400));

    // This uses a second connection. A close-delimited body has no Content-Length, carries
    // Connection: close, and counts as complete once the server closes.
    RawClient other(server.port());
    const auto until_close = other.get("/until-close");
    EXPECT_FALSE(until_close.header("Content-Length"));
    EXPECT_EQ(until_close.header("Connection"), "close");
    EXPECT_TRUE(until_close.complete);
    EXPECT_EQ(until_close.body, content_string(kSeed, 0, 1000));
}

// These are three ways of answering a range wrongly, each scripted on its own path and checked on
// one connection.
TEST(TestServerFaults, RangeMisbehaviour) {
    TestServer server;
    server.serve_generated("/ignore", 1000, kSeed);
    server.serve_generated("/shift", 1000, kSeed);
    server.serve_generated("/total", 1000, kSeed);
    server.add_fault("/ignore", {.ignore_range = true});
    // Content_range_shift moves only the advertised Content-Range. Bytes=10-19 is announced as
    // 11-20, while the body still holds bytes 10 to 19.
    server.add_fault("/shift", {.content_range_shift = 1});
    server.add_fault("/total", {.content_range_total = 999});
    RawClient client(server.port());

    const auto ignored = client.get("/ignore", "Range: bytes=10-19\r\n");
    EXPECT_EQ(ignored.status, 200);
    EXPECT_FALSE(ignored.header("Content-Range"));
    EXPECT_EQ(ignored.body, content_string(kSeed, 0, 1000));

    const auto shifted = client.get("/shift", "Range: bytes=10-19\r\n");
    EXPECT_EQ(shifted.header("Content-Range"), "bytes 11-20/1000");
    EXPECT_EQ(shifted.body, content_string(kSeed, 10, 10));

    EXPECT_EQ(client.get("/total", "Range: bytes=10-19\r\n").header("Content-Range"),
              "bytes 10-19/999");
    EXPECT_EQ(client.get("/total", "Range: bytes=5000-\r\n").header("Content-Range"),
              "bytes */999");
}

// What `gzip -dc` makes of `data`: the check that the compressed bodies are real gzip.
std::string gunzip(std::string_view data) {
    TempDir dir("quillmar-gzip-");
    write_file(dir / "body.gz", data);
    // The path is single-quoted for the shell. The TempDir prefix only names the directory.
    const std::string command = "gzip -dc '" + (dir / "body.gz").string() + "'";
    // Pclose is the deleter, so the pipe is closed when the function returns. If popen fails the
    // pointer is null, the loop never runs, and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[65536];
    // The condition only tests for a null pipe. The read loop ends on the first zero-length fread,
    // which covers end of file and read errors alike.
    while (pipe) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get());
        if (n == 0) {
            break;
        }
        out.append(buffer, n);
    }
    return out;
}

TEST(TestServerFaults, GzipBodiesKeepTheirRange) {
    TestServer server;
    server.serve_generated("/z", 300000, kSeed);
    server.add_fault("/z", {.gzip = true});
    RawClient client(server.port());

    // The request asks for identity encoding, yet the body still comes gzip-compressed, as the
    // Content-Encoding check shows.
    const auto ranged = client.get("/z", "Range: bytes=10-199999\r\nAccept-Encoding: identity\r\n");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.header("Content-Encoding"), "gzip");
    // The range is taken on the uncompressed bytes, so Content-Range speaks of the 300000-byte
    // resource. Content-Length gives the size of the compressed body actually sent.
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 10-199999/300000");
    EXPECT_EQ(ranged.header("Content-Length"), std::to_string(ranged.body.size()));
    EXPECT_TRUE(ranged.body.starts_with("\x1f\x8b"));
    // 199999 - 10 + 1 = 199990 uncompressed bytes, starting at offset 10.
    EXPECT_EQ(gunzip(ranged.body), content_string(kSeed, 10, 199990));

    const auto whole = client.get("/z");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(gunzip(whole.body), content_string(kSeed, 0, 300000));
}

// Neither fault is .only, so they stack. Request 2 switches to seed 6, and request 3 keeps seed 6
// but shrinks to 50 bytes. Each change gives new validators.
TEST(TestServerFaults, ContentChangesFromRequestN) {
    TestServer server;
    server.serve_generated("/f", 100, kSeed);
    server.add_fault("/f", {.request = 2, .new_seed = 6});
    server.add_fault("/f", {.request = 3, .new_size = 50});
    RawClient client(server.port());
    const auto first = client.get("/f");
    const auto second = client.get("/f");
    const auto third = client.get("/f");
    EXPECT_EQ(first.body, content_string(kSeed, 0, 100));
    EXPECT_EQ(second.body, content_string(6, 0, 100));
    EXPECT_EQ(third.body, content_string(6, 0, 50));
    EXPECT_NE(first.header("ETag"), second.header("ETag"));
    EXPECT_NE(second.header("ETag"), third.header("ETag"));
    EXPECT_NE(first.header("Last-Modified"), second.header("Last-Modified"));
    // A resume across the change, guarded by If-Range, gets the new whole body.
    const auto resumed =
        client.get("/f", "Range: bytes=10-\r\nIf-Range: " + *first.header("ETag") + "\r\n");
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(resumed.body, content_string(6, 0, 50));
}

TEST(TestServerFaults, ExtraHeadersReplaceAddAndRemove) {
    TestServer server;
    ResourceOptions options;
    options.headers = {{"X-Resource", "r"}};
    server.serve_generated("/f", 10, kSeed, options);
    // Fault header names match regardless of case, so "etag" replaces ETag. An empty value removes
    // a header and a new name adds one, while the resource's own X-Resource stays.
    server.add_fault(
        "/f",
        {.request = 2, .headers = {{"etag", "\"fixed\""}, {"Accept-Ranges", ""}, {"X-A", "1"}}});
    RawClient client(server.port());
    const auto plain = client.get("/f");
    EXPECT_EQ(plain.header("X-Resource"), "r");
    EXPECT_EQ(plain.header("Accept-Ranges"), "bytes");
    const auto edited = client.get("/f");
    EXPECT_EQ(edited.header("ETag"), "\"fixed\"");
    EXPECT_FALSE(edited.header("Accept-Ranges"));
    EXPECT_EQ(edited.header("X-A"), "1");
    EXPECT_EQ(edited.header("X-Resource"), "r");
    // Both spellings are counted to show the replacement left exactly one ETag, not a duplicate.
    EXPECT_EQ(std::count_if(edited.headers.begin(), edited.headers.end(),
                            [](const auto& h) { return h.first == "etag" || h.first == "ETag"; }),
              1);
}

TEST(TestServerFaults, StallMidBodyAtTheExactByte) {
    TestServer server;
    server.serve_generated("/f", 1000, kSeed);
    // Stall_after_bytes puts the 400 ms pause after exactly 10 body bytes, not before the head.
    server.add_fault("/f", {.stall_for = 400ms, .stall_after_bytes = 10});
    RawClient client(server.port());
    client.request("GET", "/f");
    // Reading it as a head response takes only the status line and headers, leaving the body in
    // the socket for read_exactly.
    const auto head = client.read_response(/*head_request=*/true);
    EXPECT_EQ(head.header("Content-Length"), "1000");
    EXPECT_EQ(client.read_exactly(10), content_string(kSeed, 0, 10));
    // The 150 ms check is well inside the 400 ms stall, so a slow machine does not make it flaky.
    EXPECT_TRUE(client.silent_for(150ms));
    EXPECT_EQ(client.read_exactly(990), content_string(kSeed, 10, 990));
}

TEST(TestServerFaults, StallBeforeHeadAndThrottle) {
    TestServer server;
    server.serve_generated("/stall", 10, kSeed);
    server.serve_generated("/slow", 100000, kSeed);
    // Stall_for without stall_after_bytes delays the whole response, head included.
    server.add_fault("/stall", {.stall_for = 300ms});
    server.add_fault("/slow", {.throttle_bytes_per_second = 400000});
    RawClient client(server.port());
    client.request("GET", "/stall");
    EXPECT_TRUE(client.silent_for(150ms));
    EXPECT_EQ(client.read_response().body, content_string(kSeed, 0, 10));

    // 100 kB at 400 kB/s cannot arrive in less than about a quarter second.
    const auto started = Clock::now();
    const auto slow = client.get("/slow");
    // 100000 bytes at 400000 B/s take 250 ms, and the assertion asks for only 200 ms to leave some
    // margin.
    EXPECT_GE(Clock::now() - started, 200ms);
    EXPECT_EQ(slow.body, content_string(kSeed, 0, 100000));
}

TEST(TestServerFaults, ConcurrencyIsCountedPerPath) {
    TestServer server;
    server.serve_generated("/held", 10, kSeed);
    server.serve_generated("/other", 10, kSeed);
    // The 500 ms stall keeps all three /held requests in flight at the same time.
    server.add_fault("/held", {.stall_for = 500ms});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->request("GET", "/held");
    }
    // Requests reach the server on its own threads, so the test waits for all three before reading
    // the counters.
    ASSERT_TRUE(server.wait_for_requests("/held", 3));
    EXPECT_EQ(server.concurrent_requests("/held"), 3u);
    EXPECT_EQ(server.open_connections(), 3u);
    RawClient other(server.port());
    EXPECT_EQ(other.get("/other").status, 200);
    for (auto& c : clients) {
        EXPECT_EQ(c->read_response().status, 200);
    }
    EXPECT_EQ(server.peak_concurrent_requests("/held"), 3u);
    EXPECT_EQ(server.peak_concurrent_requests("/other"), 1u);
    // The overall peak is 4: three held /held requests plus the /other request served while they
    // were stalled.
    EXPECT_EQ(server.peak_concurrent_requests(), 4u);
    EXPECT_EQ(server.peak_open_connections(), 4u);
    clients.clear();
    // The server notices the closed connections on its own threads.
    for (int i = 0; i < 200 && server.open_connections() != 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.open_connections(), 1u);
    EXPECT_EQ(server.concurrent_requests("/held"), 0u);
}

TEST(TestServerFaults, StoppingReleasesHeldConnections) {
    // Keeping the server in an optional lets the test destroy it mid-test through reset().
    std::optional<TestServer> server(std::in_place);
    server->serve_generated("/never", 10, kSeed);
    server->serve_generated("/stalled", 1000, kSeed);
    server->serve_body("/ok", "ok");
    server->add_fault("/never", {.never_answer = true});
    // A one-hour stall never ends by itself. Only stopping the server can release this connection.
    server->add_fault("/stalled", {.stall_for = 1h, .stall_after_bytes = 10});
    RawClient never(server->port());
    RawClient stalled(server->port());
    RawClient idle(server->port());
    never.request("GET", "/never");
    stalled.request("GET", "/stalled");
    EXPECT_EQ(idle.get("/ok").status, 200);  // then idle on a kept-alive connection
    ASSERT_TRUE(server->wait_for_requests("/never", 1));
    ASSERT_TRUE(server->wait_for_requests("/stalled", 1));

    // From here, new connections are accepted and counted, but their requests are not read. That
    // is why open_connections reaches 4 while request_count("/ok") stays 1.
    server->hold_new_connections(true);
    RawClient held(server->port());
    held.request("GET", "/ok");
    for (int i = 0; i < 200 && server->open_connections() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server->open_connections(), 4u);
    EXPECT_TRUE(never.silent_for(200ms));
    EXPECT_TRUE(held.silent_for(1ms));
    EXPECT_EQ(server->request_count("/ok"), 1u);  // the idle client's; the held one is unread
    EXPECT_EQ(server->concurrent_requests("/never"), 1u);

    const auto started = Clock::now();
    // Destroying the server must finish in under 2 s despite the never-answered request and the
    // one-hour stall. All four kinds of connection must then be found closed by the server:
    // unanswered, stalled mid-body, idle kept-alive and held.
    server.reset();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(never.closed_by_server());
    EXPECT_TRUE(stalled.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(held.closed_by_server());
}

}  // namespace
}  // namespace quillmar::test
