#include "core/hls/segment_jobs.hpp"
#include "core/hls/arrivals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/runtime.hpp"

namespace quillmar::core::hls {
namespace {

struct Probe {
    std::atomic<int> alive{0};
    std::atomic<int> peak{0};
};

asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<JobResult> put_text(BodySink& out, std::size_t length, char fill) {
    co_await out.room();
    co_return co_await out.put(Bytes(length, fill));
}

// A job whose body is `index` bytes of 'x', in two pieces.
asio::awaitable<JobResult> fake_job(Probe* probe, std::uint64_t index, BodySink& out, int delay_ms,
                                    bool fail) {
    const int now = ++probe->alive;
    int peak = probe->peak.load();
    while (now > peak && !probe->peak.compare_exchange_weak(peak, now)) {
    }
    co_await put_text(out, static_cast<std::size_t>(index / 2), 'x');
    co_await sleep_ms(delay_ms);
    --probe->alive;
    if (fail)
        co_return std::unexpected(DownloadError::hls("job " + std::to_string(index)));
    co_return co_await put_text(out, static_cast<std::size_t>(index - index / 2), 'x');
}

// Writes out every segment the stream hands out, as "index:body", or the error in its place.
asio::awaitable<std::vector<std::string>> drain(SegmentJobStream& stream,
                                                std::function<void()> each_batch = {}) {
    std::vector<std::string> out;
    while (const auto index = stream.next_segment()) {
        std::string body;
        std::uint64_t attempt = 0;
        for (;;) {
            auto batch = co_await stream.take();
            if (each_batch)
                each_batch();
            if (batch.attempt != attempt) {
                attempt = batch.attempt;
                body.clear();  // what the failed attempt delivered is void
            }
            for (const auto& piece : batch.pieces) body.append(piece.begin(), piece.end());
            stream.written(batch);
            if (!batch.end)
                continue;
            if (!*batch.end) {
                out.push_back(batch.end->error().to_string());
                co_return out;
            }
            break;
        }
        out.push_back(std::to_string(*index) + ":" + body);
    }
    co_return out;
}

TEST(HlsSegmentJobs, FetchBound) {
    EXPECT_EQ(fetch_bound(0), 1U);
    EXPECT_EQ(fetch_bound(4), 4U);
    EXPECT_EQ(fetch_bound(16), 16U);
    EXPECT_EQ(fetch_bound(40), 16U);
}

TEST(HlsSegmentJobs, BodiesInOrderWithinTheBound) {
    Runtime runtime(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    for (const std::uint64_t bound : {1U, 3U, 8U}) {
        Probe probe;
        std::mt19937 random(static_cast<unsigned>(bound));
        std::vector<int> delays(30);
        for (int& d : delays) d = static_cast<int>(random() % 8);
        const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
            SegmentJobStream stream(co_await asio::this_coro::executor, 2, delays.size(), bound,
                                    [&](std::uint64_t i, BodySink& out) {
                                        return fake_job(&probe, i, out, delays[i], false);
                                    });
            co_return co_await drain(stream, [&] { EXPECT_LE(stream.in_progress(), bound); });
        }());
        std::vector<std::string> expected;
        for (std::uint64_t i = 2; i < delays.size(); ++i)
            expected.push_back(std::to_string(i) + ":" + std::string(i, 'x'));
        EXPECT_EQ(seen, expected);
        EXPECT_LE(probe.peak.load(), static_cast<int>(bound));
        if (bound > 1) {
            EXPECT_GT(probe.peak.load(), 1);
        }
    }
}

TEST(HlsSegmentJobs, BodiesAheadOfTheWriterStayWithinTheBudget) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    std::atomic<const SegmentJobStream*> watched{nullptr};
    constexpr std::uint64_t budget = 2000;
    constexpr std::size_t piece = 100;
    constexpr std::uint64_t bound = 6;
    // Segment 0 stalls until the bodies behind it have used up the budget; every body is 30
    // pieces, far more than the budget holds.
    const auto job = [&](std::uint64_t i, BodySink& out) -> asio::awaitable<JobResult> {
        if (i == 0) {
            while (!watched.load()->bodies().over_budget()) co_await sleep_ms(1);
        }
        for (int k = 0; k < 30; ++k) {
            if (auto put = co_await put_text(out, piece, static_cast<char>('a' + i)); !put)
                co_return put;
        }
        co_return JobResult{};
    };
    std::uint64_t peak = 0;
    const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        SegmentJobStream stream(co_await asio::this_coro::executor, 0, 10, bound, job, budget);
        watched = &stream;
        auto out = co_await drain(stream);
        peak = stream.bodies().peak_held();
        EXPECT_EQ(stream.bodies().held(), 0U);  // everything written went back
        co_return out;
    }());
    ASSERT_EQ(seen.size(), 10U);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::to_string(i) + ":" + std::string(30 * piece, char('a' + i)));
    // Each job may add one piece after its last look at the budget, and the one being written
    // runs ahead of the writer by up to a quarter of the budget.
    EXPECT_GE(peak, budget);
    EXPECT_LE(peak, budget + budget / 4 + bound * piece);
}

TEST(HlsSegmentJobs, AnotherAttemptVoidsWhatTheFailedOneDelivered) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        SegmentJobStream stream(co_await asio::this_coro::executor, 0, 3, 3,
                                [&](std::uint64_t i, BodySink& out) -> asio::awaitable<JobResult> {
                                    // Segment 0 is being written while it starts over; 1 and 2 wait
                                    // behind it.
                                    co_await put_text(out, 4, 'a');
                                    co_await sleep_ms(static_cast<int>(5 * i + 2));
                                    co_await out.restart();
                                    co_return co_await put_text(out, 2, 'b');
                                });
        co_return co_await drain(stream);
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"0:bb", "1:bb", "2:bb"}));
}

// What a failed attempt brought of the segment being written is dropped; the count shown holds
// while that part comes again, and never goes back.
TEST(HlsArrivalCounts, NeverGoBackWhenAnAttemptIsDropped) {
    HlsArrivals arrivals(1000, 2);  // two segments, 1000 bytes, in the file
    arrivals.arrived(2, 600);
    arrivals.arrived(3, 900);  // waits in memory: not shown
    EXPECT_EQ(arrivals.counts().shown, 1600U);
    arrivals.restarted(2);
    EXPECT_EQ(arrivals.counts().shown, 1600U);
    arrivals.arrived(2, 400);
    EXPECT_EQ(arrivals.counts().shown, 1600U);
    arrivals.arrived(2, 700);
    EXPECT_EQ(arrivals.counts().shown, 1700U);
    // Segment 2 in the file: what came of segment 3 now shows.
    arrivals.written(2, 1800, 3);
    const auto counts = arrivals.counts();
    EXPECT_EQ(counts.shown, 2700U);
    EXPECT_EQ(counts.written, 1800U);
    EXPECT_EQ(counts.done, 3U);
}

TEST(HlsSegmentJobs, FailureArrivesInItsPlace) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    Probe probe;
    const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        // Job 5 fails slowly while 6 and 7 finish first; they must not come out before it.
        SegmentJobStream stream(co_await asio::this_coro::executor, 0, 10, 4,
                                [&](std::uint64_t i, BodySink& out) {
                                    return fake_job(&probe, i, out, i == 5 ? 30 : 1, i == 5);
                                });
        co_return co_await drain(stream);
    }());
    std::vector<std::string> expected;
    for (std::uint64_t i = 0; i < 5; ++i)
        expected.push_back(std::to_string(i) + ":" + std::string(i, 'x'));
    expected.push_back("job 5");
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quillmar::core::hls
