#include "core/hls/hls_fetch.hpp"

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/events.hpp"
#include "hls_test_support.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using quillmar::test::content_string;
using quillmar::test::Fault;
using quillmar::test::TestServer;

class HlsFetch : public ::testing::Test {
  protected:
    HlsFetch() { server.serve_generated("/r", 4000, 9); }

    std::expected<Bytes, DownloadError> fetch(const std::string& path,
                                              std::optional<ByteRange> range,
                                              std::uint32_t retries = 5) {
        return runtime.block_on([&]() -> asio::awaitable<std::expected<Bytes, DownloadError>> {
            HlsFetchContext context({}, server.url("/"), {}, test::test_client(), {}, retries,
                                    co_await asio::this_coro::executor);
            co_return co_await hls_fetch(context, server.url(path), range);
        }());
    }

    static std::string text(const std::expected<Bytes, DownloadError>& body) {
        return body ? std::string(body->begin(), body->end())
                    : "error: " + body.error().to_string();
    }

    Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    TestServer server;
};

TEST_F(HlsFetch, ByteRanges) {
    EXPECT_EQ(text(fetch("/r", ByteRange{1000, 500})), content_string(9, 1000, 500));
    EXPECT_EQ(server.requests_for("/r").back().range, "bytes=1000-1499");

    // A server that ignores ranges: fine from offset 0 (cut to the length), refused elsewhere.
    server.add_fault("/r", Fault{.ignore_range = true});
    EXPECT_EQ(text(fetch("/r", ByteRange{0, 300})), content_string(9, 0, 300));
    server.reset_records();
    EXPECT_EQ(text(fetch("/r", ByteRange{1000, 500})),
              "error: server ignored the byte-range request");
    EXPECT_EQ(server.request_count("/r"), 1U);  // not repeated

    EXPECT_EQ(range_header_value({0, 0}), std::nullopt);
    EXPECT_EQ(range_header_value({UINT64_MAX, 2}), std::nullopt);
    EXPECT_EQ(range_header_value({UINT64_MAX - 1, 2}),
              "bytes=18446744073709551614-18446744073709551615");
}

TEST_F(HlsFetch, RepetitionWithBackOff) {
    ClockOverride clock(100.0);  // pauses and deadlines a hundred times shorter
    std::vector<std::string> attempts;
    set_event_sink([&](const Event& event) {
        if (event.message == "retrying")
            attempts.push_back(event.field("attempt"));
    });
    server.add_fault("/r", Fault{.status = 503});
    const auto start = steady_now();
    EXPECT_EQ(text(fetch("/r", std::nullopt)),
              "error: server responded with HTTP 503 Service Unavailable");
    const auto waited = steady_now() - start;
    set_event_sink({});
    EXPECT_EQ(server.request_count("/r"), 6U);
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_GE(waited, 46s);  // 2 + 4 + 8 + 16 + 16 seconds on the scaled clock

    server.reset_records();
    EXPECT_FALSE(fetch("/r", std::nullopt, 0));
    EXPECT_EQ(server.request_count("/r"), 1U);

    server.clear_faults("/r");
    server.add_fault("/r", Fault{.status = 404});
    server.reset_records();
    EXPECT_EQ(text(fetch("/r", std::nullopt)), "error: server responded with HTTP 404 Not Found");
    EXPECT_EQ(server.request_count("/r"), 1U);
}

TEST_F(HlsFetch, ShortAndUndeclaredBodies) {
    ClockOverride clock(100.0);  // pauses and deadlines a hundred times shorter
    // Closed early once: Incomplete, repeated, then whole.
    server.add_fault("/r", Fault{.request = 1, .only = true, .close_after_bytes = 100});
    EXPECT_EQ(text(fetch("/r", ByteRange{0, 400})), content_string(9, 0, 400));
    EXPECT_EQ(server.request_count("/r"), 2U);

    // Without a declared length any length is accepted, also none at all.
    server.serve_body("/empty", "");
    server.add_fault("/empty", Fault{.close_delimited = true});
    EXPECT_EQ(text(fetch("/empty", std::nullopt)), "");
    server.add_fault("/r", Fault{.chunked = true});
    EXPECT_EQ(text(fetch("/r", std::nullopt)), content_string(9, 0, 4000));
}

TEST_F(HlsFetch, RangeAnswerLongerThanItsRangeEndsWithTheRange) {
    // A 206 that declares more than its range and keeps the connection open: the range is in
    // at once, and nothing past it is waited for (a wait would end only at the data deadline,
    // and every attempt alike).
    ClockOverride clock(100.0);
    std::size_t retries = 0;
    set_event_sink([&](const Event& event) { retries += event.message == "retrying" ? 1 : 0; });
    server.add_fault("/r", Fault{.headers = {{"Content-Length", "600"}}});
    EXPECT_EQ(text(fetch("/r", ByteRange{1000, 500})), content_string(9, 1000, 500));
    set_event_sink({});
    EXPECT_EQ(retries, 0u);
    EXPECT_EQ(server.request_count("/r"), 1U);
}

TEST_F(HlsFetch, BodyBuffersHoldLittleMoreThanTheBody) {
    // A body collected in memory is exactly as large as it is, declared or not: it is kept in
    // the pieces it arrived in and joined once, never regrown (which held up to twice a large
    // body, and copied it again with every step).
    constexpr std::uint64_t size = 40ULL << 20;
    server.serve_generated("/big", size, 5);
    auto declared = fetch("/big", std::nullopt);
    ASSERT_TRUE(declared) << declared.error().to_string();
    EXPECT_EQ(declared->size(), size);
    EXPECT_EQ(declared->capacity(), size);
    for (const Fault& fault : {Fault{.chunked = true}, Fault{.close_delimited = true}}) {
        server.add_fault("/big", fault);
        auto undeclared = fetch("/big", std::nullopt);
        ASSERT_TRUE(undeclared) << undeclared.error().to_string();
        EXPECT_EQ(undeclared->size(), size);
        EXPECT_EQ(undeclared->capacity(), size);
        server.clear_faults("/big");
    }
}

TEST_F(HlsFetch, SilentServerTimesOutAndIsAskedAgain) {
    ClockOverride clock(100.0);  // pauses and deadlines a hundred times shorter
    // The head never comes once: the 30 s deadline ends that attempt, the next one succeeds.
    server.add_fault("/r", Fault{.request = 1, .only = true, .never_answer = true});
    EXPECT_EQ(text(fetch("/r", ByteRange{0, 400})), content_string(9, 0, 400));
    EXPECT_EQ(server.request_count("/r"), 2U);

    // Never answering at all: every attempt times out, then the error is returned.
    server.add_fault("/s", Fault{.never_answer = true});
    EXPECT_EQ(text(fetch("/s", std::nullopt)), "error: timed out waiting for data");
    EXPECT_EQ(server.request_count("/s"), 6U);
}

TEST_F(HlsFetch, SiteHeadersStayWithTheLinksOrigin) {
    // A segment of the link's origin that redirects to the same host on another port.
    TestServer neighbour;
    neighbour.serve_generated("/seg", 300, 5);
    server.redirect("/seg", 302, neighbour.url("/seg"));
    HeaderMap headers;
    headers.append("cookie", "session=1");
    headers.append("authorization", "Bearer t");
    headers.append("x-other", "kept");
    const auto body =
        runtime.block_on([&]() -> asio::awaitable<std::expected<Bytes, DownloadError>> {
            HlsFetchContext context(headers, server.url("/list.m3u8"), {}, test::test_client(), {},
                                    0, co_await asio::this_coro::executor);
            co_return co_await hls_fetch(context, server.url("/seg"), std::nullopt);
        }());
    EXPECT_EQ(text(body), content_string(5, 0, 300));
    EXPECT_EQ(server.requests_for("/seg").back().header("Cookie"), "session=1");
    const auto moved = neighbour.requests_for("/seg").back();
    EXPECT_FALSE(moved.header("Cookie"));
    EXPECT_FALSE(moved.header("Authorization"));
    EXPECT_EQ(moved.header("X-Other"), "kept");
}

TEST_F(HlsFetch, SegmentsAboveTheLimitAreRefused) {
    server.serve_generated("/huge", kMaxSegmentBody + 1, 4);
    EXPECT_EQ(text(fetch("/huge", std::nullopt)), "error: a segment is larger than 1 GiB");
    EXPECT_EQ(text(fetch("/huge", ByteRange{0, kMaxSegmentBody + 1})),
              "error: a segment is larger than 1 GiB");
}

}  // namespace
}  // namespace quillmar::core::hls
