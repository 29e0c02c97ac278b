// Servers that keep a connection alive with a trickle: the data deadline never fires, so only
// the judgement of a connection's rate against the others' and its own earlier rate ends such an
// answer; a link that is slow for every connection is left alone.
#include "download_harness.hpp"

#include "core/async/clock.hpp"
#include "core/download/speed_limiter.hpp"

#include <set>

namespace quillmar::core::testing {
namespace {

constexpr std::uint64_t MiB = 1048576;
// Twenty bytes a real second is one byte a virtual second: a drip far under the floor, yet
// never silent for the 30 s data deadline.
constexpr std::uint64_t kDrip = 20;
const std::string kTooSlow =
    "network error: the server sent this part far more slowly than the rest of the download";

// 20x: a rate window of 30 s passes in 1.5 s of real time.
class SlowSegmentTest : public DownloadTest {
  protected:
    ClockOverride clock{20.0};

    // A download that would never end is stopped after 20 s of real time (and then fails).
    RunResult run_bounded(const std::string& path, DownloadOptions o) {
        return run_and_stop(path, std::move(o), [](const DownloadProgress&) { return false; });
    }

    std::size_t slow_retries(const EventLog& events) const {
        std::size_t n = 0;
        for (const auto& e : events.all()) {
            n += e.message == "retrying" && e.field("error") == kTooSlow ? 1 : 0;
        }
        return n;
    }
};

std::uint64_t range_start(const quillmar::test::RecordedRequest& r) {
    return std::stoull(r.range->substr(6));
}

TEST_F(SlowSegmentTest, DrippingSegmentIsAskedAgainOnAFreshConnection) {
    server.serve_generated("/drip.bin", 8 * MiB, 61);
    server.add_fault("/drip.bin",
                     Fault{.request = 3, .only = true, .throttle_bytes_per_second = kDrip});
    EventLog events;
    auto r = run_bounded("/drip.bin", options(4));
    ASSERT_TRUE(r.completed()) << (r.result ? "stopped, still at 99 %" : r.error());
    EXPECT_EQ(sha256_file(dir / "drip.bin"), content_sha256(61, 8 * MiB));
    EXPECT_EQ(slow_retries(events), 1u);

    // The rest of the dripping range is asked for again, from where the drip got to, over a
    // connection no earlier request used.
    const auto requests = server.requests_for("/drip.bin");
    ASSERT_GE(requests.size(), 6u);
    const auto& dripping = requests[2];
    const auto dripped_from = range_start(dripping);
    std::set<std::uint64_t> used;
    bool asked_again = false;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const auto& request = requests[i];
        if (i > 2 && range_start(request) > dripped_from &&
            range_start(request) < dripped_from + 1000) {
            asked_again = true;
            EXPECT_FALSE(used.contains(request.connection_id));
        }
        used.insert(request.connection_id);
    }
    EXPECT_TRUE(asked_again);
}

// A link that is slow for every connection alike is no server to leave: the download goes on at
// the link's pace, however long that takes. The server paces each answer on its own, so with
// several connections each of them crawls alike and none is far slower than the others.
TEST_F(SlowSegmentTest, SteadySlowLinkNeverFailsForSlowness) {
    clock.set_scale(40.0);
    const struct {
        const char* label;
        const char* name;
        std::uint64_t connections;
        std::uint64_t size;
        // Bytes a virtual second on each connection: about 300 virtual seconds for each
        // connection's share, ten windows of the rate.
        std::uint64_t rate;
        std::uint64_t seed;
    } cases[] = {
        {"one connection", "steady.bin", 1, 90000, 300, 62},
        {"four connections", "steady4.bin", 4, 4 * MiB, 3500, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = std::string("/") + c.name;
        server.serve_generated(path, c.size, c.seed);
        server.add_fault(path, Fault{.request = 2, .throttle_bytes_per_second = c.rate * 40});
        EventLog events;
        auto r = run_bounded(path, options(c.connections));
        ASSERT_TRUE(r.completed()) << (r.result ? "stopped" : r.error());
        EXPECT_EQ(sha256_file(dir / c.name), content_sha256(c.seed, c.size));
        EXPECT_EQ(events.count("retrying"), 0u);
        // The probe, then one answer for each connection's segment, all crawling at once.
        EXPECT_EQ(server.request_count(path), 1u + c.connections);
        EXPECT_GE(server.peak_concurrent_requests(path), c.connections);
    }
}

// The link slows for every connection at once: each connection's window falls far below its
// own window before, but the others fell with it, so none is asked again.
TEST_F(SlowSegmentTest, ALinkThatSlowsForEveryConnectionAtOnceDropsNone) {
    clock.set_scale(40.0);
    constexpr std::uint64_t kSize = 4 * MiB;  // four segments of 1 MiB
    server.serve_generated("/fell.bin", kSize, 67);
    // 768 KiB at full speed, then 2000 B a virtual second: the first window of each connection
    // brings some fourteen times what the next ones do.
    server.add_fault("/fell.bin", Fault{.request = 2,
                                        .throttle_bytes_per_second = 2000 * 40,
                                        .throttle_after_bytes = 768 * 1024});
    EventLog events;
    auto r = run_bounded("/fell.bin", options(4));
    ASSERT_TRUE(r.completed()) << (r.result ? "stopped" : r.error());
    EXPECT_EQ(sha256_file(dir / "fell.bin"), content_sha256(67, kSize));
    EXPECT_EQ(slow_retries(events), 0u);
    EXPECT_EQ(server.request_count("/fell.bin"), 1u + 4u);
}

// Every answer brings a good piece at full speed and then crawls. Each crawl is asked again, and
// each answer brought real bytes, so the retries never run out.
TEST_F(SlowSegmentTest, AnswersThatDipAfterAGoodPieceAreAskedAgainWithoutEnd) {
    constexpr std::uint64_t kSize = 2 * MiB;
    server.serve_generated("/dips.bin", kSize, 64);
    clock.set_scale(100.0);
    server.add_fault("/dips.bin", Fault{.request = 2,
                                        .throttle_bytes_per_second = 100,  // 1 B a virtual second
                                        .throttle_after_bytes = 256 * 1024});
    auto o = options(1);
    o.retries = 2;
    EventLog events;
    auto r = run_bounded("/dips.bin", o);
    ASSERT_TRUE(r.completed()) << (r.result ? "stopped" : r.error());
    EXPECT_EQ(sha256_file(dir / "dips.bin"), content_sha256(64, kSize));
    EXPECT_GE(slow_retries(events), 7u);
    // Each new answer starts where the crawl got to, on a connection of its own.
    const auto requests = server.requests_for("/dips.bin");
    std::set<std::uint64_t> connections;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_TRUE(connections.insert(requests[i].connection_id).second);
        if (i > 1) {
            EXPECT_GE(range_start(requests[i]), range_start(requests[i - 1]) + 256 * 1024);
        }
    }
}

// A server that cuts every answer after a few bytes sends data each time, but never enough to
// be progress: the retries run out as for a server that sends nothing.
TEST_F(SlowSegmentTest, AnswersCutAfterAFewBytesRunOutOfRetries) {
    server.serve_generated("/cut.bin", 2 * MiB, 65);
    server.add_fault("/cut.bin", Fault{.request = 2, .close_after_bytes = 2});
    auto r = run_bounded("/cut.bin", options(1));
    ASSERT_FALSE(r.result) << "stopped, still retrying";
    EXPECT_TRUE(r.result.error().is_transient()) << r.error();
    EXPECT_EQ(server.request_count("/cut.bin"), 1u + 1u + 5u);  // probe, first try, 5 retries
    EXPECT_TRUE(record_holds_content("cut.bin", 65));
}

// Slowness the download's own speed limit causes is not the server's.
TEST_F(SlowSegmentTest, OwnSpeedLimitIsNoSlowServer) {
    constexpr std::uint64_t kSize = 12 * 1024;
    server.serve_generated("/limited.bin", kSize, 63);
    auto o = options(1);
    o.limiters = {SpeedLimiter::create(128)};  // 96 s of virtual time for the file
    EventLog events;
    auto r = run_bounded("/limited.bin", o);
    ASSERT_TRUE(r.completed()) << (r.result ? "stopped" : r.error());
    EXPECT_EQ(sha256_file(dir / "limited.bin"), content_sha256(63, kSize));
    EXPECT_EQ(events.count("retrying"), 0u);
    EXPECT_EQ(server.request_count("/limited.bin"), 2u);
}

}  // namespace
}  // namespace quillmar::core::testing
