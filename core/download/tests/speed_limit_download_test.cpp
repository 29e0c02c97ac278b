// Speed limits changed while a segmented download runs, on the clock seam.
#include "download_harness.hpp"

#include "core/async/clock.hpp"
#include "core/download/segment_worker.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/http/curl_multi.hpp"

namespace quillmar::core::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(DownloadTest, LiftingTheLimitSpeedsUpARunningDownload) {
    // The clock all but stands: a wait computed at 20000 B/s (a piece takes 1/32 s) would last
    // for days, so only a lift that wakes the waiting connections lets the download end.
    ClockOverride clock(1e-6);
    constexpr std::uint64_t kSize = 4 << 20;
    constexpr std::uint64_t kRate = 20000;
    server.serve_generated("/big.bin", kSize, 21);
    auto own = SpeedLimiter::create(kRate);
    auto o = options(8);
    o.limiters = {own, SpeedLimiter::create(0)};
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    auto future = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(start_download(server.url("/big.bin"), dir.path(), std::nullopt,
                                          std::move(o), client, token, std::move(tx)));
    });
    // A connection in debt to the limiter waits for the clock, which does not move.
    const auto gave_up = std::chrono::steady_clock::now() + 60s;
    while (own->balance() >= 0.0 && future.wait_for(5ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < gave_up) {
    }
    const double debt = -own->balance();
    const bool held = future.wait_for(0s) != std::future_status::ready;
    own->set_rate(0);
    // A guard against a hang only: the rest comes at loopback speed.
    const bool ended = future.wait_for(120s) == std::future_status::ready;
    if (!ended) {
        token.cancel();
    }
    const auto result = future.get();
    ASSERT_TRUE(held) << "the download ended under the limit";
    ASSERT_GT(debt, 0.0) << "no connection reached the limiter";
    // Each connection charged one read and waits on it: the limit held everything back.
    EXPECT_LE(debt, 8.0 * static_cast<double>(http_detail::limited_buffer_size(kRate)));
    ASSERT_TRUE(ended) << "the download still waits for the limit that was lifted";
    ASSERT_TRUE(result && std::holds_alternative<Completed>(*result))
        << (result ? "stopped" : result.error().to_string());
    EXPECT_EQ(sha256_file(dir / "big.bin"), content_sha256(21, kSize));
}

// A limit caps what is taken from the network from the first byte and again on every resume:
// what the client took from its sockets stays within the limit's pace, one burst (16 KiB at this
// rate) and one small read per connection, whichever limit it is and however many connections
// share it. The measure is taken when the client has taken a set amount, so a slow machine only
// widens the allowance.
TEST_F(DownloadTest, ALimitCapsWhatIsTakenFromTheFirstByte) {
    constexpr std::uint64_t kRate = 10000;
    constexpr double kBurst = 16384;
    // Past the burst; a new limiter saves its burst up from nothing, so about 2.5 s.
    constexpr std::uint64_t kTaken = 25000;
    const struct {
        const char* label;
        std::uint64_t connections;
        bool own;
    } cases[] = {
        {"one connection, own limit", 1, true},
        {"one connection, global limit", 1, false},
        {"eight connections, own limit", 8, true},
        {"eight connections, global limit", 8, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = "/capped-" + std::to_string(++n) + ".bin";
        // Large enough for eight segments of the least size.
        server.serve_generated(path, 16 << 20, 60 + n);
        auto limiter = SpeedLimiter::create(kRate);
        for (int round = 0; round < 2; ++round) {  // the start, then a resume
            SCOPED_TRACE(round == 0 ? "first run" : "resumed");
            auto o = options(c.connections);
            o.limiters = c.own ? std::vector{limiter, SpeedLimiter::create(0)}
                               : std::vector{SpeedLimiter::create(0), limiter};
            const auto started = std::chrono::steady_clock::now();
            const auto before = http_detail::body_bytes_taken();
            std::uint64_t taken = 0;
            double seconds = -1.0;
            auto r = run_and_stop(path, o, [&](const DownloadProgress&) {
                taken = http_detail::body_bytes_taken() - before;
                if (taken < kTaken) {
                    return false;
                }
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                              .count();
                return true;
            });
            ASSERT_EQ(r.stopped_keeping(), true) << r.error();
            ASSERT_GE(seconds, 0.0) << "took only " << taken;
            const double allowed =
                static_cast<double>(kRate) * seconds + kBurst +
                static_cast<double>(c.connections * http_detail::limited_buffer_size(kRate)) + 4096;
            EXPECT_LE(static_cast<double>(taken), allowed) << "after " << seconds << " s";
        }
        EXPECT_TRUE(record_holds_content(path.substr(1), 60 + n));
    }
}

// What the kernel takes for a limited download before the limiter sees it shows at a server that
// keeps its send buffer small and counts what it hands over. Each connection's receive buffer is
// sized to its part of the limit, and a limit that feeds one connection gets one, so what reached
// the server stays within the limit's pace, its burst and a few small buffers, however many
// connections were asked for. Measured once the client took a set amount, so a slow machine only
// widens the allowance.
TEST_F(DownloadTest, ALimitHoldsOnTheWire) {
    constexpr std::uint64_t kRate = 5000;
    constexpr double kBurst = 16384;
    constexpr double kBuffers = 48 * 1024;
    constexpr std::uint64_t kTaken = 25000;
    TestServer wire{quillmar::test::TestServerOptions{.threads = 2, .send_buffer = 4096}};
    const struct {
        const char* label;
        std::uint64_t connections;
        bool own;
    } cases[] = {
        {"one connection, own limit", 1, true},
        {"eight connections, own limit", 8, true},
        {"eight connections, global limit", 8, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = "/wire-" + std::to_string(++n) + ".bin";
        wire.serve_generated(path, 16 << 20, 80 + n);
        auto limiter = SpeedLimiter::create(kRate);
        auto o = options(c.connections);
        o.limiters = c.own ? std::vector{limiter, SpeedLimiter::create(0)}
                           : std::vector{SpeedLimiter::create(0), limiter};
        const auto started = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        double seconds = -1.0;
        auto r = run_and_stop_on(wire, path, o, [&](const DownloadProgress& p) {
            if (p.downloaded < kTaken) {
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            sent = wire.bytes_sent_between(started, std::chrono::steady_clock::time_point::max());
            seconds = std::chrono::duration<double>(now - started).count();
            return true;
        });
        ASSERT_EQ(r.stopped_keeping(), true) << r.error();
        ASSERT_GE(seconds, 0.0) << "took only " << r.progress.downloaded;
        EXPECT_LE(static_cast<double>(sent),
                  static_cast<double>(kRate) * seconds + kBurst + kBuffers)
            << "after " << seconds << " s";
        EXPECT_EQ(wire.peak_concurrent_requests(path), 1u);
    }
}

// A limit lowered on a running download: what its connection's kernel takes from then on is
// bounded by the buffer sized for the old rate, not by one the kernel grew while bytes flowed
// fast.
TEST_F(DownloadTest, ALoweredLimitHoldsOnTheWire) {
    constexpr std::uint64_t kFast = 1000000;
    constexpr std::uint64_t kSlow = 5000;
    constexpr double kBurst = 16384;
    constexpr double kBuffers = 96 * 1024;
    TestServer wire{quillmar::test::TestServerOptions{.threads = 2, .send_buffer = 4096}};
    wire.serve_generated("/lowered.bin", 64 << 20, 90);
    auto own = SpeedLimiter::create(kFast);
    auto o = options(1);
    o.limiters = {own, SpeedLimiter::create(0)};
    std::optional<std::uint64_t> at_lowering;
    std::chrono::steady_clock::time_point lowered;
    std::uint64_t sent = 0;
    double seconds = -1.0;
    auto r = run_and_stop_on(wire, "/lowered.bin", o, [&](const DownloadProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        if (!at_lowering) {
            if (p.downloaded < 2 * kFast) {
                return false;
            }
            lowered = now;
            own->set_rate(kSlow);
            at_lowering = p.downloaded;
            return false;
        }
        if (p.downloaded < *at_lowering + 25000) {
            return false;
        }
        sent = wire.bytes_sent_between(lowered, std::chrono::steady_clock::time_point::max());
        seconds = std::chrono::duration<double>(now - lowered).count();
        return true;
    });
    ASSERT_EQ(r.stopped_keeping(), true) << r.error();
    ASSERT_GE(seconds, 0.0) << "took only " << r.progress.downloaded;
    EXPECT_LE(static_cast<double>(sent), static_cast<double>(kSlow) * seconds + kBurst + kBuffers)
        << "after " << seconds << " s";
}

// Connections are opened as the limit can feed them: one under a low limit, more once it is
// lifted.
TEST_F(DownloadTest, ALiftedLimitOpensTheConnectionsItHeldBack) {
    server.serve_generated("/held.bin", 32 << 20, 91);
    // The server's own pace keeps the download running once the limit is gone.
    server.add_fault("/held.bin", {.request = 2, .throttle_bytes_per_second = 1 << 20});
    auto own = SpeedLimiter::create(5000);
    auto o = options(4);
    o.limiters = {own, SpeedLimiter::create(0)};
    bool lifted = false;
    auto r = run_and_stop("/held.bin", o, [&](const DownloadProgress& p) {
        if (!lifted) {
            if (p.downloaded < 20000) {
                return false;
            }
            EXPECT_EQ(server.peak_concurrent_requests("/held.bin"), 1u);
            own->set_rate(0);
            lifted = true;
        }
        return server.peak_concurrent_requests("/held.bin") >= 4;
    });
    EXPECT_EQ(r.stopped_keeping(), true) << r.error();
    EXPECT_TRUE(lifted);
    EXPECT_EQ(server.peak_concurrent_requests("/held.bin"), 4u);
}

// A limit that holds nothing back feeds every connection: a server that paces each connection
// far below the download's part of the limit gets all the connections wanted, own limit or
// global, and a limit that binds keeps them to what it feeds.
TEST_F(DownloadTest, ALimitThatHoldsNothingBackOpensEveryConnection) {
    const struct {
        const char* what;
        bool own;
        std::uint64_t rate;
        std::uint64_t paced;  // per connection, at the server
        std::uint64_t peak;   // connections at once
        int seconds;          // the longest the run is watched
    } cases[] = {
        {"own limit above the server's pace", true, 100000, 2000, 4, 60},
        {"global limit above the server's pace", false, 100000, 2000, 4, 60},
        // Watched for as long as a paced run needs to open them all.
        {"own limit below the server's pace", true, 20000, 1 << 20, 1, 8},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/paced-" + std::to_string(++n) + ".bin";
        server.serve_generated(path, 16 << 20, 95 + n);
        server.add_fault(path, {.throttle_bytes_per_second = c.paced});
        auto limiter = SpeedLimiter::create(c.rate);
        auto o = options(4);
        o.limiters = c.own ? std::vector{limiter, SpeedLimiter::create(0)}
                           : std::vector{SpeedLimiter::create(0), limiter};
        const auto started = std::chrono::steady_clock::now();
        auto r = run_and_stop(path, o, [&](const DownloadProgress&) {
            return server.peak_concurrent_requests(path) >= 4 ||
                   std::chrono::steady_clock::now() - started > std::chrono::seconds(c.seconds);
        });
        EXPECT_EQ(r.stopped_keeping(), true) << r.error();
        EXPECT_EQ(server.peak_concurrent_requests(path), c.peak);
    }
}

TEST_F(DownloadTest, ProgressCountsBytesAsTheyArrive) {
    // One connection that gets 100000 bytes and then nothing for a while: less than a write
    // block, so nothing is on disk yet, but the bytes are in.
    constexpr std::uint64_t kSize = 1 << 20;
    server.serve_generated("/slow.bin", kSize, 8);
    server.add_fault("/slow.bin", Fault{.request = 2,
                                        .only = true,
                                        .stall_for = std::chrono::milliseconds(5000),
                                        .stall_after_bytes = 100000});
    std::uint64_t sent_when_seen = 0;
    auto stopped = run_and_stop("/slow.bin", options(1), [&](const DownloadProgress& p) {
        if (p.downloaded < 100000) {
            return false;
        }
        sent_when_seen = server.body_bytes_sent();
        return true;
    });
    EXPECT_EQ(stopped.stopped_keeping(), true) << stopped.error();
    // Seen while the server still held back the rest (the probe sent one byte).
    EXPECT_EQ(sent_when_seen, 100001u);
    // What is kept is what was written.
    EXPECT_EQ(stopped.progress.downloaded, 100000u);
}

// A limit that never bites hides nothing: bytes count as they arrive, not once a whole block (or
// a piece of the single stream) is in. The server sends less than either, then holds the rest
// back for good, so only a count of what arrived can reach it.
TEST_F(DownloadTest, LimitedProgressCountsBytesAsTheyArrive) {
    constexpr std::uint64_t kSent = 40000;
    const struct {
        const char* label;
        std::string path;
        std::uint64_t connections;
        bool ranges;
    } cases[] = {
        {"segments", "/held.bin", 2, true},
        {"single stream", "/held-stream.bin", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        server.serve_generated(c.path, 4 << 20, 10, ResourceOptions{.accept_ranges = c.ranges});
        server.add_fault(
            c.path,
            Fault{.request = 2, .stall_for = std::chrono::hours(1), .stall_after_bytes = kSent});
        auto o = options(c.connections);
        o.limiters = {SpeedLimiter::create(0), SpeedLimiter::create(1 << 20)};
        bool seen = false;
        auto stopped = run_and_stop(c.path, o, [&](const DownloadProgress& p) {
            seen = p.downloaded >= c.connections * kSent;
            return seen;
        });
        EXPECT_TRUE(seen) << "shown: " << stopped.progress.downloaded;
        EXPECT_TRUE(stopped.stopped_keeping().has_value()) << stopped.error();
    }
}

// A limit set while the connections wait for a whole block (none bites here either): from then
// on the bytes pass the limiter as they arrive, and the count goes on with them rather than
// waiting for the block to fill.
TEST_F(DownloadTest, ALimitSetWhileABlockFillsKeepsTheCountMoving) {
    constexpr std::uint64_t kRate = 20000;  // a 512 KiB block would take 26 s
    server.serve_generated("/filling.bin", 4 << 20, 11);
    server.add_fault("/filling.bin", Fault{.request = 2, .throttle_bytes_per_second = kRate});
    auto own = SpeedLimiter::create(0);
    auto o = options(1);
    o.limiters = {own, SpeedLimiter::create(0)};
    std::optional<std::uint64_t> limited_at;
    std::uint64_t sent_when_seen = 0;
    auto stopped = run_and_stop("/filling.bin", o, [&](const DownloadProgress& p) {
        if (!limited_at) {
            if (p.downloaded >= 10000) {
                limited_at = p.downloaded;
                own->set_rate(1 << 20);
            }
            return false;
        }
        if (p.downloaded < *limited_at + 3 * kRate / 2) {
            return false;
        }
        sent_when_seen = server.body_bytes_sent();
        return true;
    });
    ASSERT_TRUE(limited_at) << "nothing counted before the limit";
    EXPECT_GT(sent_when_seen, 0u) << "the count stood still at " << stopped.progress.downloaded;
    EXPECT_LT(sent_when_seen, block_size_for(1));
    EXPECT_EQ(stopped.stopped_keeping(), true) << stopped.error();
}

TEST_F(DownloadTest, StopWhileALimitedSegmentFlows) {
    // A fast server and a limit: the stop lands in the limiter's wait. The connection keeps
    // what it had received (the block being let through, and the block and the rest of one read
    // the client held), no more, and the record claims only bytes that are in the file.
    ClockOverride clock(10.0);
    constexpr std::uint64_t kSize = 32 << 20;
    constexpr std::uint64_t kStopAt = 1000000;
    constexpr std::uint64_t kRate = 500000;
    server.serve_generated("/limseg.bin", kSize, 38);
    auto o = options(1);
    auto own = SpeedLimiter::create(kRate);
    o.limiters = {own, SpeedLimiter::create(0)};
    std::uint64_t seen = 0;
    auto r = run_and_stop("/limseg.bin", o, [&](const DownloadProgress& p) {
        if (p.downloaded < kStopAt) {
            return false;
        }
        // Nearly nothing passes from here on, however late the stop lands. Counted bytes reach
        // the progress up to one tick (250 ms of the limit) later, and one piece already let
        // through may still be counted.
        own->set_rate(1);
        seen = p.downloaded;
        return true;
    });
    ASSERT_EQ(r.stopped_keeping(), true) << (r.completed() ? "completed" : r.error());
    EXPECT_GE(r.progress.downloaded, seen);
    constexpr std::uint64_t kRead = http_detail::kCurlBufferSize;
    EXPECT_LT(r.progress.downloaded, seen + 2 * block_size_for(1) + kRead + kRate / 4 + kRate / 32);
    EXPECT_TRUE(record_holds_content("limseg.bin", 38));
}

TEST_F(DownloadTest, LimitedProgressMovesInSmallSteps) {
    ClockOverride clock(10.0);
    // Large enough that what the connections hold when stopped (and write out) is not all.
    constexpr std::uint64_t kSize = 16 << 20;
    server.serve_generated("/paced.bin", kSize, 9);
    auto o = options(4);
    o.limiters = {SpeedLimiter::create(32768), SpeedLimiter::create(0)};
    std::vector<std::uint64_t> seen{0};  // a fresh download starts from nothing
    auto stopped = run_and_stop("/paced.bin", o, [&](const DownloadProgress& p) {
        if (seen.back() != p.downloaded) {
            seen.push_back(p.downloaded);
        }
        return p.downloaded >= 200000;
    });
    EXPECT_EQ(stopped.stopped_keeping(), true) << stopped.error();
    ASSERT_GE(seen.size(), 2u);
    // At 32768 B/s bytes pass in pieces of 1/32 s and are published every 250 ms. Counted only
    // when written, they would move a whole write block at a time; a smaller bound would measure
    // how promptly a loaded machine runs this loop (a block is 8 s here, 0.8 s of real time).
    const std::uint64_t block = block_size_for(4);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i] - seen[i - 1], block) << "step " << i;
    }
}

}  // namespace
}  // namespace quillmar::core::testing
