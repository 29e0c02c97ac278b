// Slow segment servers: the progress of a download moves with the bytes as they arrive, and a
// segment far slower than the download's others is asked again on a fresh connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/async/clock.hpp"
#include "core/async/watch.hpp"
#include "core/download/events.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/hls/decrypt.hpp"
#include "core/hls/hls_state.hpp"
#include "hls_test_support.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using quillmar::test::content_string;
using quillmar::test::Fault;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::run_hls_download;
using test::RunArgs;

// How a stream's segments are served: with or without ranges, in the clear or encrypted (with
// an IV in the playlist, or the one of each segment's sequence number).
struct Serving {
    bool ranges = true;
    bool encrypted = false;
    bool explicit_iv = false;
};

class HlsSlow : public ::testing::Test {
  protected:
    // `count` generated segments of `size` bytes at /slow/s<i>.ts, and their playlist's link.
    std::string serve_stream(std::size_t count, std::uint64_t size, Serving serving = {}) {
        const AesKey key{'0', '1', '2', '3', '4', '5', '6', '7',
                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        const AesIv fixed_iv{'f', 'e', 'd', 'c', 'b', 'a', '9', '8',
                             '7', '6', '5', '4', '3', '2', '1', '0'};
        std::string playlist = "#EXTM3U\n";
        if (serving.encrypted) {
            server.serve_body("/slow/key.bin", std::string(key.begin(), key.end()),
                              "application/octet-stream");
            playlist += "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"";
            playlist += serving.explicit_iv ? ",IV=0x66656463626139383736353433323130\n" : "\n";
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = "/slow/s" + std::to_string(i) + ".ts";
            const quillmar::test::ResourceOptions options{.accept_ranges = serving.ranges};
            if (serving.encrypted) {
                const AesIv iv = serving.explicit_iv ? fixed_iv : sequence_iv(i);
                server.serve_body(path, test::encrypt(content_string(200 + i, 0, size), key, iv),
                                  "video/mp2t", options);
            } else {
                server.serve_generated(path, size, 200 + i, options);
            }
            playlist += "#EXTINF:4,\n" + path + "\n";
        }
        server.serve_body("/slow/index.m3u8", playlist + "#EXT-X-ENDLIST\n");
        return server.url("/slow/index.m3u8");
    }
    static std::string stream_bytes(std::size_t count, std::uint64_t size) {
        std::string all;
        for (std::size_t i = 0; i < count; ++i) all += content_string(200 + i, 0, size);
        return all;
    }
    DownloadOptions options(std::uint64_t connections) {
        DownloadOptions o;
        o.connections = connections;
        return o;
    }

    Runtime runtime{RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
    TestServer server;
    TempDir dir{"quillmar-hls-slow-"};
};

TEST_F(HlsSlow, ProgressMovesWhileASegmentArrives) {
    constexpr std::uint64_t kSegment = 600 * 1024;
    constexpr std::uint64_t kSent = 200 * 1024;
    const auto link = serve_stream(2, kSegment);
    // The first segment's rest is held back for good: its bytes can only show as they arrive.
    server.add_fault("/slow/s0.ts", Fault{.request = 1,
                                          .only = true,
                                          .stall_for = std::chrono::hours(1),
                                          .stall_after_bytes = kSent});
    auto [sender, progress] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    auto run = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
        return runtime.block_on(hls_download(link, dir.path(), std::nullopt, options(1),
                                             test::test_client(), token, std::move(sender), {}));
    });
    // The limit on the wait guards against a hang only.
    std::uint64_t shown = 0;
    const auto gave_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < gave_up && shown < 100 * 1024 &&
           run.wait_for(5ms) != std::future_status::ready) {
        shown = progress.borrow().downloaded;
    }
    const auto asked = server.request_count("/slow/s0.ts");
    token.cancel();
    const auto outcome = run.get();
    EXPECT_GE(shown, 100 * 1024u);
    EXPECT_LE(shown, kSent);
    // Seen on the answer that stalls, not on a second asking of the segment.
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(outcome && std::holds_alternative<Stopped>(*outcome));
    // What arrived of the unfinished segment is kept as part of it, and still shows.
    std::optional<HlsState> state;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() == ".qmstate") {
            state = load_hls_state(entry.path());
        }
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(state->done, 0u);
    EXPECT_EQ(state->bytes, 0u);
    EXPECT_GE(state->partial, shown);
    EXPECT_LE(state->partial, kSent);
    EXPECT_EQ(progress.borrow().downloaded, state->partial);
}

TEST_F(HlsSlow, LimitedProgressMovesWithTheLimiter) {
    // A fast server and a limit: the bytes count as the limiter lets them through, in small
    // steps. Counted as they arrive, they would leap a block ahead and then stand still while
    // the limiter caught up.
    const auto link = serve_stream(2, 2 << 20);
    auto o = options(1);
    o.limiters = {SpeedLimiter::create(65536), SpeedLimiter::create(0)};
    auto [sender, progress] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    auto run = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
        return runtime.block_on(hls_download(link, dir.path(), std::nullopt, o, test::test_client(),
                                             token, std::move(sender), {}));
    });
    std::vector<std::uint64_t> seen{0};
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && seen.back() < 200000) {
        if (const auto shown = progress.borrow().downloaded; shown != seen.back()) {
            seen.push_back(shown);
        }
        std::this_thread::sleep_for(2ms);
    }
    token.cancel();
    const auto outcome = run.get();
    ASSERT_TRUE(outcome && std::holds_alternative<Stopped>(*outcome));
    ASSERT_GE(seen.back(), 200000u);
    // Well under the 256 KiB block the body is taken in without a limit; a smaller bound
    // would measure how promptly a loaded machine publishes.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i] - seen[i - 1], 128u * 1024) << "step " << i;
    }
}

// A stream stopped more often than a segment takes still gets ahead: a stop keeps what has
// arrived of the segment being written, and the next run asks for its rest (a server that ignores
// ranges sends it whole and its start is skipped). An encrypted segment is kept up to a cipher
// block's end and goes on from that block. Under a limit the rate goes to that segment rather
// than being shared with segments whose bytes a stop drops, and what the progress shows is what
// a stop keeps, so the figure never falls back.
TEST_F(HlsSlow, StoppedOftenUnderALimitItStillGetsAhead) {
    constexpr std::size_t kCount = 20;
    constexpr std::uint64_t kSegment = 256 * 1024;
    constexpr std::uint64_t kStep = 60000;  // stop once this much more shows
    const struct {
        const char* name;
        Serving serving;
    } cases[] = {
        {"ranges", {}},
        {"no ranges", {.ranges = false}},
        {"encrypted, IV of the sequence", {.encrypted = true}},
        {"encrypted, IV given", {.encrypted = true, .explicit_iv = true}},
        {"encrypted, no ranges", {.ranges = false, .encrypted = true, .explicit_iv = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder("quillmar-hls-stops-");
        server.reset_records();
        const auto link = serve_stream(kCount, kSegment, c.serving);
        auto limiter = SpeedLimiter::create(100000);  // a segment takes 2.6 s
        std::vector<std::uint64_t> figures;
        std::uint64_t kept_before = 0;
        std::optional<HlsState> state;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The rest of the segment a stop kept part of is asked for from where the part ends.
            std::optional<std::pair<std::string, std::string>> rest_asked;
            if (state && state->partial > 0)
                rest_asked.emplace("/slow/s" + std::to_string(state->done) + ".ts",
                                   "bytes=" + std::to_string(state->partial) + "-");
            auto o = options(8);
            o.limiters = {limiter, SpeedLimiter::create(0)};
            auto [sender, progress] = Watch<DownloadProgress>::channel(DownloadProgress{});
            CancellationToken token;
            auto run = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
                return runtime.block_on(hls_download(link, folder.path(), std::nullopt, o,
                                                     test::test_client(), token, std::move(sender),
                                                     {}));
            });
            // Figures the download published (the channel's first value is the test's own).
            auto note = [&] {
                const auto shown = progress.borrow();
                if (shown.file_name && (figures.empty() || figures.back() != shown.downloaded))
                    figures.push_back(shown.downloaded);
                return shown.file_name ? shown.downloaded : 0;
            };
            // The limit on the wait guards against a hang only.
            const auto gave_up = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < gave_up &&
                   run.wait_for(2ms) != std::future_status::ready && note() < kept_before + kStep) {
            }
            token.cancel();
            const auto outcome = run.get();
            const auto shown = note();
            ASSERT_TRUE(outcome && std::holds_alternative<Stopped>(*outcome));
            if (rest_asked) {
                const auto asked = server.requests_for(rest_asked->first);
                EXPECT_TRUE(std::ranges::any_of(
                    asked,
                    [&](const auto& request) { return request.range == rest_asked->second; }))
                    << rest_asked->first << " " << rest_asked->second;
            }
            state.reset();
            std::uint64_t part_size = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
                if (entry.path().extension() == ".qmstate")
                    state = load_hls_state(entry.path());
                if (entry.path().extension() == ".qmpart")
                    part_size = std::filesystem::file_size(entry.path());
            }
            ASSERT_TRUE(state);
            const auto kept = state->bytes + state->partial;
            EXPECT_EQ(shown, kept) << "what shows is not what the stop kept";
            EXPECT_EQ(part_size, kept);
            EXPECT_GE(kept, kept_before + kStep) << "the stop kept too little";
            EXPECT_EQ(state->partial_iv.has_value(), c.serving.encrypted && state->partial > 0);
            kept_before = kept;
        }
        for (std::size_t i = 1; i < figures.size(); ++i)
            EXPECT_GE(figures[i], figures[i - 1]) << "figure " << i << " fell back";
        // What the stops kept is the stream's own bytes: the rest completes it.
        const auto done =
            run_hls_download(runtime, RunArgs{link, folder.path(), std::nullopt, options(8), {}});
        ASSERT_TRUE(done.completed()) << done.error();
        EXPECT_EQ(read_file(std::get<Completed>(*done.outcome).path),
                  stream_bytes(kCount, kSegment));
    }
}

TEST_F(HlsSlow, SegmentFarSlowerThanTheOthersIsAskedAgainOnAFreshConnection) {
    ClockOverride clock(100.0);  // a rate window of 30 s passes in 0.3 s
    constexpr std::uint64_t kSize = 64 * 1024;
    const auto link = serve_stream(6, kSize);
    // 100 bytes a virtual second: without a judgement of its rate, 11 minutes for the segment.
    server.add_fault("/slow/s3.ts",
                     Fault{.request = 1, .only = true, .throttle_bytes_per_second = 100 * 100});
    // Once the slow answer is judged, time goes at its real pace: the fresh answer is judged
    // over a real 30 s then, which no busy machine makes it take.
    struct RealPaceAfterTheJudgement {
        explicit RealPaceAfterTheJudgement(ClockOverride& clock) {
            set_event_sink([&clock](const Event& e) {
                if (e.message == "retrying" && e.field("url").ends_with("/slow/s3.ts")) {
                    clock.set_scale(1.0);
                }
            });
        }
        ~RealPaceAfterTheJudgement() { set_event_sink({}); }
    } real_pace(clock);
    const auto run =
        run_hls_download(runtime, RunArgs{link, dir.path(), std::nullopt, options(4), {}});
    ASSERT_TRUE(run.completed()) << run.error();
    EXPECT_EQ(read_file(std::get<Completed>(*run.outcome).path), stream_bytes(6, kSize));
    const auto asked = server.requests_for("/slow/s3.ts");
    ASSERT_EQ(asked.size(), 2u);
    std::set<std::uint64_t> used_before;
    for (const auto& request : server.requests()) {
        if (request.index < asked[1].index) {
            used_before.insert(request.connection_id);
        }
    }
    EXPECT_FALSE(used_before.contains(asked[1].connection_id));
}

}  // namespace
}  // namespace quillmar::core::hls
