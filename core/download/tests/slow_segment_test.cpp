// Servers that keep a connection alive with a trickle: the data deadline never fires, so only
// the speed floor ends such a segment.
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
    "network error: the server sent less than 512 bytes a second for 30 seconds";

// 20x: the floor's 30 s window passes in 1.5 s of real time.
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

TEST_F(SlowSegmentTest, ServerThatOnlyDripsFailsInMinutes) {
    server.serve_generated("/trickle.bin", 2 * MiB, 62);
    server.add_fault("/trickle.bin", Fault{.request = 2, .throttle_bytes_per_second = kDrip});
    auto o = options(1);
    o.retries = 2;
    const auto started = steady_now();
    auto r = run_bounded("/trickle.bin", o);
    ASSERT_FALSE(r.result) << "stopped, still at 0 %";
    EXPECT_EQ(r.error(), kTooSlow);
    // Three windows of 30 s and back-offs of 2 and 4 s: every slow answer counted as a retry,
    // although each one brought a few bytes.
    EXPECT_LT(steady_now() - started, std::chrono::minutes(3));
    const auto requests = server.requests_for("/trickle.bin");
    ASSERT_EQ(requests.size(), 4u);                                 // probe, first try, 2 retries
    EXPECT_GT(range_start(requests[3]), range_start(requests[1]));  // the drip was kept
    EXPECT_TRUE(record_holds_content("trickle.bin", 62));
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
