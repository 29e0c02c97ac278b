#include "download_harness.hpp"

#include "core/async/clock.hpp"
#include "core/download/speed_limiter.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/engine_threads.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace quillmar::core::testing {
namespace {

TEST_F(DownloadTest, ServerWithoutRangesGetsOneStream) {
    server.serve_generated("/norange.bin", 3 * 1048576 + 5, 31,
                           ResourceOptions{.accept_ranges = false});
    quillmar::test::write_file(dir / "norange.bin.qmstate", "stale");
    auto r = run("/norange.bin", options(4));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(sha256_file(dir / "norange.bin"), content_sha256(31, 3 * 1048576 + 5));
    EXPECT_FALSE(r.progress.resumable);
    EXPECT_EQ(r.progress.total, 3 * 1048576 + 5);
    EXPECT_EQ(r.progress.connections, 0u);
    EXPECT_FALSE(exists("norange.bin.qmstate"));
    EXPECT_EQ(server.request_count("/norange.bin"), 2u);
}

TEST_F(DownloadTest, ChunkedBodyWithoutSize) {
    server.serve_generated("/chunked", 700000, 32, ResourceOptions{.accept_ranges = false});
    server.add_fault("/chunked", Fault{.chunked = true});
    auto r = run("/chunked", options(4));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_FALSE(r.progress.total);
    EXPECT_EQ(sha256_file(dir / "chunked"), content_sha256(32, 700000));
}

TEST_F(DownloadTest, EmptyFileDownloads) {
    server.serve_generated("/empty.txt", 0, 1);
    auto r = run("/empty.txt", options(4));
    ASSERT_TRUE(r.completed()) << r.error();
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
    EXPECT_EQ(r.progress.total, 0u);
    EXPECT_FALSE(r.progress.resumable);
}

TEST_F(DownloadTest, ShortSingleStreamFailsAndLeavesNoOrphan) {
    server.serve_generated("/short.bin", 1000000, 33, ResourceOptions{.accept_ranges = false});
    server.add_fault(
        "/short.bin",
        Fault{.request = 2, .only = true, .close_after_bytes = 400000, .close_delimited = true});
    auto r = run("/short.bin", options(4));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.kind(), DownloadError::Kind::Incomplete);
    EXPECT_TRUE(r.result.error().is_transient());
    EXPECT_FALSE(exists("short.bin.qmpart"));

    // A declared length cut short is a body error; the same name is used again afterwards.
    server.add_fault("/short.bin", Fault{.request = 4, .only = true, .close_after_bytes = 400000});
    auto cut = run("/short.bin", options(4));
    ASSERT_FALSE(cut.result);
    EXPECT_EQ(cut.kind(), DownloadError::Kind::Http);
    EXPECT_FALSE(exists("short.bin.qmpart"));

    auto again = run("/short.bin", options(4));
    ASSERT_TRUE(again.completed()) << again.error();
    EXPECT_EQ(again.path(), dir / "short.bin");
}

TEST_F(DownloadTest, StopOfSingleStreamKeepsNothing) {
    server.serve_generated("/stream.bin", 8 * 1048576, 34, ResourceOptions{.accept_ranges = false});
    server.add_fault("/stream.bin", Fault{.request = 2, .throttle_bytes_per_second = 1048576});
    auto r = run_and_stop("/stream.bin", options(4),
                          [](const DownloadProgress& p) { return p.downloaded > 300000; });
    ASSERT_EQ(r.stopped_keeping(), false) << r.error();
    EXPECT_FALSE(exists("stream.bin.qmpart"));
    EXPECT_FALSE(exists("stream.bin"));
    EXPECT_EQ(r.progress.connections, 0u);
}

TEST_F(DownloadTest, StopWhileALimitedStreamFlows) {
    // A fast server and a limit: the stream spends its time in the limiter's waits, with whole
    // blocks received and not yet let through, so that is where the stop lands.
    ClockOverride clock(10.0);
    constexpr std::uint64_t kSize = 32 << 20;
    constexpr std::uint64_t kStopAt = 1000000;
    server.serve_generated("/limited.bin", kSize, 35, ResourceOptions{.accept_ranges = false});
    auto o = options(4);
    o.limiters = {SpeedLimiter::create(500000), SpeedLimiter::create(0)};
    auto r = run_and_stop("/limited.bin", o,
                          [](const DownloadProgress& p) { return p.downloaded >= kStopAt; });
    ASSERT_EQ(r.stopped_keeping(), false) << (r.completed() ? "completed" : r.error());
    EXPECT_FALSE(exists("limited.bin"));
    EXPECT_FALSE(exists("limited.bin.qmpart"));
    EXPECT_FALSE(exists("limited.bin.qmstate"));
    EXPECT_EQ(r.progress.connections, 0u);
    // Counted is what the limit let through before the stop; nothing after it. (The block the
    // stop cut short is the most that may lie beyond the moment the stop was asked for.)
    EXPECT_GE(r.progress.downloaded, kStopAt);
    EXPECT_LT(r.progress.downloaded, kStopAt + 1048576);
}

TEST_F(DownloadTest, StreamProgressCountsBytesAsTheyArrive) {
    // 30000 bytes, then the server holds back the rest: far less than a block, and progress
    // shows them while they are all there is.
    server.serve_generated("/trickle.bin", 1 << 20, 36, ResourceOptions{.accept_ranges = false});
    server.add_fault("/trickle.bin", Fault{.request = 2,
                                           .only = true,
                                           .stall_for = std::chrono::milliseconds(5000),
                                           .stall_after_bytes = 30000});
    std::uint64_t seen = 0;
    auto r = run_and_stop("/trickle.bin", options(1), [&](const DownloadProgress& p) {
        seen = p.downloaded;
        return seen > 0;
    });
    EXPECT_EQ(r.stopped_keeping(), false) << (r.completed() ? "completed" : r.error());
    EXPECT_EQ(seen, 30000u);
    EXPECT_FALSE(exists("trickle.bin.qmpart"));
}

// A single stream is stopped while its folder's mount does not answer: the look at its partial
// data, the close and the removal wait for the mount off the engine's threads, whose other
// tasks go on meanwhile. Once the mount answers the stop ends as it would have, nothing kept.
TEST_F(DownloadTest, StopOfSingleStreamOnAStoppedMountHoldsUpNoEngineThread) {
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const auto folder = disk / "films";
    std::filesystem::create_directories(folder);
    // Less than a block, then the server holds back the rest: nothing is written meanwhile.
    server.serve_generated("/held.bin", 1 << 20, 38, ResourceOptions{.accept_ranges = false});
    server.add_fault("/held.bin", Fault{.request = 2,
                                        .only = true,
                                        .stall_for = std::chrono::hours(1),
                                        .stall_after_bytes = 100000});
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    auto running = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(start_download(server.url("/held.bin"), folder, std::nullopt, options(1),
                                          client, token, std::move(tx)));
    });
    const auto arrived = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rx.borrow().downloaded < 100000 && std::chrono::steady_clock::now() < arrived) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rx.borrow().downloaded, 100000u) << "the body never came";
    std::optional<quillmar::test::StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    token.cancel();
    ASSERT_TRUE(mount->await_waiter(std::chrono::seconds(20)))
        << "the stop never reached the mount";

    constexpr int kTasks = 16;  // four on each engine thread
    EXPECT_EQ(quillmar::test::tasks_run_on_every_thread(rt, kTasks), kTasks)
        << "an engine thread waited for the stopped mount";
    EXPECT_FALSE(mount->rescued());

    mount->answer();
    RunResult r;
    r.result = running.get();
    EXPECT_EQ(r.stopped_keeping(), false) << (r.completed() ? "completed" : r.error());
    EXPECT_FALSE(std::filesystem::exists(folder / "held.bin.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(folder / "held.bin"));
}

TEST_F(DownloadTest, LimitedStreamProgressMovesInSmallSteps) {
    ClockOverride clock(10.0);
    server.serve_generated("/paced.bin", 16 << 20, 37, ResourceOptions{.accept_ranges = false});
    auto o = options(1);
    o.limiters = {SpeedLimiter::create(32768), SpeedLimiter::create(0)};
    std::vector<std::uint64_t> seen{0};
    auto r = run_and_stop("/paced.bin", o, [&](const DownloadProgress& p) {
        if (seen.back() != p.downloaded) {
            seen.push_back(p.downloaded);
        }
        return p.downloaded >= 200000;
    });
    EXPECT_EQ(r.stopped_keeping(), false) << (r.completed() ? "completed" : r.error());
    ASSERT_GE(seen.size(), 3u);
    // Bytes count as the limiter lets them through, not a whole received block at a time.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i] - seen[i - 1], 262144u) << "step " << i;
    }
}

TEST_F(DownloadTest, ErrorStatusFromTheProbe) {
    auto r = run("/missing", options(4));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.error(), "server responded with HTTP 404 Not Found");
    EXPECT_FALSE(r.result.error().is_transient());
}

}  // namespace
}  // namespace quillmar::core::testing
