#include "core/async/disk_queue.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Jobs of one disk that wait until released, as jobs on a disk that stopped answering do.
struct StuckDisk {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    void post(DiskQueue& queue, const std::string& disk) {
        queue.post(disk, [this] {
            ++started;
            released.wait();
            ++ended;
        });
    }
};

// More jobs wait on one disk than the queue has threads: each disk holds at most its share of
// them, and the jobs of the other disks run meanwhile, in every thread the stuck one left.
TEST(DiskQueue, AStuckDiskHoldsItsShareOfThreadsAndNoOtherJob) {
    const struct {
        unsigned threads;
        unsigned per_disk;
        int others;  // jobs of other disks, posted after the stuck ones
    } cases[] = {{4, 2, 6}, {8, 2, 20}, {2, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.per_disk));
        StuckDisk stuck;
        DiskQueue queue(c.threads, c.per_disk);
        for (unsigned at = 0; at < c.threads * 3; ++at) {
            stuck.post(queue, "stopped");
        }
        std::atomic<int> left{c.others};
        std::promise<void> all_ran;
        for (int at = 0; at < c.others; ++at) {
            queue.post("disk " + std::to_string(at % 3), [&] {
                if (--left == 0) {
                    all_ran.set_value();
                }
            });
        }
        EXPECT_EQ(all_ran.get_future().wait_for(60s), std::future_status::ready)
            << "the other disks' jobs waited for the stuck one";
        EXPECT_LE(stuck.started.load(), static_cast<int>(c.per_disk));
        stuck.release.set_value();
        queue.shutdown();
        // Each started job ran to its end; the ones still queued never ran.
        EXPECT_EQ(stuck.ended.load(), stuck.started.load());
    }
}

// A coroutine awaits a job of the queue and resumes on its own executor with the result or the
// exception.
TEST(DiskQueue, RunOnDiskResumesTheCoroutineWithTheResult) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    const auto result = rt.block_on([&]() -> asio::awaitable<std::pair<int, bool>> {
        const int value = co_await run_on_disk(rt.disk_jobs(), "a", [] { return 42; });
        co_return std::pair{value, rt.on_worker_thread()};
    }());
    EXPECT_EQ(result, (std::pair{42, true}));
    EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<void> {
        co_await run_on_disk(rt.disk_jobs(), "a", []() -> int { throw std::runtime_error("x"); });
    }()),
                 std::runtime_error);
}

}  // namespace
