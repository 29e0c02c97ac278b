#include "core/hls/segment_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

asio::awaitable<JobResult> fake_job(Probe* probe, std::uint64_t index, int delay_ms, bool fail) {
    const int now = ++probe->alive;
    int peak = probe->peak.load();
    while (now > peak && !probe->peak.compare_exchange_weak(peak, now)) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
    --probe->alive;
    if (fail)
        co_return std::unexpected(DownloadError::hls("job " + std::to_string(index)));
    co_return Bytes(static_cast<std::size_t>(index), 'x');
}

TEST(HlsSegmentJobs, FetchBound) {
    EXPECT_EQ(fetch_bound(0), 1U);
    EXPECT_EQ(fetch_bound(4), 4U);
    EXPECT_EQ(fetch_bound(16), 16U);
    EXPECT_EQ(fetch_bound(40), 16U);
}

TEST(HlsSegmentJobs, ResultsInOrderWithinTheBound) {
    Runtime runtime(RuntimeOptions{.worker_threads = 3, .blocking_threads = 1});
    for (const std::uint64_t bound : {1U, 3U, 8U}) {
        Probe probe;
        std::mt19937 random(static_cast<unsigned>(bound));
        std::vector<int> delays(30);
        for (int& d : delays) d = static_cast<int>(random() % 8);
        const auto order = runtime.block_on([&]() -> asio::awaitable<std::vector<std::uint64_t>> {
            SegmentJobStream stream(
                co_await asio::this_coro::executor, 2, delays.size(), bound,
                [&](std::uint64_t i) { return fake_job(&probe, i, delays[i], false); });
            std::vector<std::uint64_t> seen;
            while (auto next = co_await stream.next()) {
                EXPECT_LE(stream.alive() + 1, bound + 1);
                EXPECT_TRUE(next->second.has_value());
                EXPECT_EQ(next->second->size(), next->first);
                seen.push_back(next->first);
            }
            co_return seen;
        }());
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 2; i < delays.size(); ++i) expected.push_back(i);
        EXPECT_EQ(order, expected);
        EXPECT_LE(probe.peak.load(), static_cast<int>(bound));
        if (bound > 1) {
            EXPECT_GT(probe.peak.load(), 1);
        }
    }
}

TEST(HlsSegmentJobs, WaitingBodiesOverTheBudgetPauseNewJobs) {
    // One thread: the jobs and the stream take turns, so the order below is fixed.
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    std::atomic<int> started{0};
    const SegmentJobStream* watched = nullptr;
    // Job 0 finishes only once jobs 1 to 3 (100 bytes each) wait for it in the stream.
    const auto body = [&](std::uint64_t i) -> asio::awaitable<JobResult> {
        if (i == 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (watched->waiting_bytes() < 300) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        co_return Bytes(100, static_cast<char>('a' + i));
    };
    const auto job = [&](std::uint64_t i) {
        ++started;  // counted when the stream starts the job
        return body(i);
    };
    const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        SegmentJobStream stream(co_await asio::this_coro::executor, 0, 12, 4, job,
                                /*waiting_budget=*/250);
        watched = &stream;
        std::vector<std::string> out;
        while (auto next = co_await stream.next()) {
            EXPECT_TRUE(next->second.has_value());
            // Segment, jobs started so far, bytes waiting once it is handed out.
            out.push_back(std::to_string(next->first) + ":" + std::to_string(started.load()) + ":" +
                          std::to_string(stream.waiting_bytes()));
        }
        co_return out;
    }());
    // 0 comes out with 1-3 waiting (300 bytes, over the budget): no new job starts until 1 is
    // handed out and the waiting bytes drop under 250; then the bound of 4 is filled again.
    ASSERT_EQ(seen.size(), 12U);
    EXPECT_EQ(seen[0], "0:4:300");
    EXPECT_EQ(seen[1], "1:4:200");
    EXPECT_EQ(seen[2], "2:6:100");
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].substr(0, seen[i].find(':')), std::to_string(i));
    }
}

TEST(HlsSegmentJobs, FailureArrivesInItsPlace) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    Probe probe;
    const auto seen = runtime.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        // Job 5 fails slowly while 6 and 7 finish first; they must not come out before it.
        SegmentJobStream stream(co_await asio::this_coro::executor, 0, 10, 4, [&](std::uint64_t i) {
            return fake_job(&probe, i, i == 5 ? 30 : 1, i == 5);
        });
        std::vector<std::string> out;
        while (auto next = co_await stream.next()) {
            if (!next->second) {
                out.push_back(next->second.error().to_string());
                break;
            }
            out.push_back(std::to_string(next->first));
        }
        co_return out;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "job 5"}));
}

}  // namespace
}  // namespace quillmar::core::hls
