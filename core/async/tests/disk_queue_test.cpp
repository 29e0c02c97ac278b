#include "core/async/disk_queue.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Waits (a minute at most) until `done` says so.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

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

// Many jobs wait on stopped disks: each disk holds at most its share of threads, and a job of a
// disk that answers still starts, however many disks stopped, since no fixed number of threads
// is there for them to fill.
TEST(DiskQueue, StoppedDisksHoldTheirShareOfThreadsAndNoOtherJob) {
    const struct {
        unsigned per_disk;
        int stopped_disks;
        int others;  // jobs of other disks, posted after the stuck ones
    } cases[] = {{2, 1, 6}, {2, 4, 20}, {2, 5, 20}, {1, 12, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopped_disks) + " stopped disks, " +
                     std::to_string(c.per_disk) + " per disk");
        StuckDisk stuck;
        DiskQueue queue(c.per_disk);
        for (int disk = 0; disk < c.stopped_disks; ++disk) {
            for (unsigned at = 0; at < c.per_disk * 3; ++at) {
                stuck.post(queue, "stopped " + std::to_string(disk));
            }
        }
        const int share = static_cast<int>(c.per_disk) * c.stopped_disks;
        ASSERT_TRUE(eventually([&] { return stuck.started.load() == share; }))
            << "the stopped disks' first jobs did not all start";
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
            << "the other disks' jobs waited for the stuck ones";
        EXPECT_EQ(stuck.started.load(), share);
        stuck.release.set_value();
        queue.shutdown();
        // Each started job ran to its end; the ones still queued never ran.
        EXPECT_EQ(stuck.ended.load(), stuck.started.load());
        EXPECT_EQ(queue.threads(), 0U);
    }
}

// A job of two disks counts against each: while one of them is full it waits, and so do the
// jobs of the other disk beyond its share; jobs that touch neither run.
TEST(DiskQueue, AJobOfTwoDisksCountsAgainstEach) {
    StuckDisk stuck;
    DiskQueue queue(2);
    // Two moves from the stopped disk to "b", then one more: the third waits for "stopped".
    for (int at = 0; at < 3; ++at) {
        queue.post(std::vector<std::string>{"stopped", "b"}, [&] {
            ++stuck.started;
            stuck.released.wait();
            ++stuck.ended;
        });
    }
    std::promise<void> c_ran;
    queue.post("c", [&] { c_ran.set_value(); });
    ASSERT_EQ(c_ran.get_future().wait_for(60s), std::future_status::ready);
    // "b" is full with the two stuck moves: a job of "b" alone waits with them.
    std::promise<void> b_ran;
    auto b_done = b_ran.get_future();
    queue.post("b", [&] { b_ran.set_value(); });
    EXPECT_EQ(b_done.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(eventually([&] { return stuck.started.load() == 2; }));
    stuck.release.set_value();
    EXPECT_EQ(b_done.wait_for(60s), std::future_status::ready);
    queue.shutdown();
    EXPECT_EQ(stuck.ended.load(), 3);
}

// Shutting down with a job that never ends answers at its limit, and the job ends on its own
// later, with the queue's state still there for it.
TEST(DiskQueue, AShutdownWithinALimitLeavesAStuckJobBehind) {
    auto stuck = std::make_shared<StuckDisk>();
    {
        DiskQueue queue(2);
        stuck->post(queue, "stopped");
        std::promise<void> ran;
        queue.post("healthy", [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(eventually([&] { return stuck->started.load() == 1; }));
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(queue.shutdown_within(200ms));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        queue.drop_queued();
    }
    stuck->release.set_value();
    EXPECT_TRUE(eventually([&] { return stuck->ended.load() == 1; }));
}

// The runtime's bounded shutdown, for the end of the process: a file job that never ends is left
// behind at the limit, and ends on its own later.
TEST(DiskQueue, ARuntimeShutdownWithinALimitLeavesAStuckFileJobBehind) {
    static Runtime* kept = nullptr;  // never destroyed after a false answer
    auto stuck = std::make_shared<StuckDisk>();
    kept = new Runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    stuck->post(kept->disk_jobs(), "stopped");
    ASSERT_TRUE(eventually([&] { return stuck->started.load() == 1; }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(kept->shutdown_within(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    stuck->release.set_value();
    EXPECT_TRUE(eventually([&] { return stuck->ended.load() == 1; }));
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
