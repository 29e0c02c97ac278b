/*
 * Tests the Runtime's engine. Its worker threads are named "quillmar". spawn_blocking runs a job
 * on the blocking pool and resumes the awaiting coroutine on a worker with the value or exception.
 * Destroying the runtime destroys coroutine frames parked on tokens or timers. spawn() only starts
 * a task after it has returned, and a task keeps one worker across waits while new tasks go to the
 * workers in turn. Coroutines get shared state by reference and signal completion through atomics
 * that the test thread polls.
 */
#include "core/async/runtime.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {
// Linux thread names hold at most 15 characters plus the terminator, hence the 16-byte buffer. The
// buffer starts zeroed, so a failed call yields an empty string.
std::string thread_name() {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}
}  // namespace

TEST(Runtime, WorkerThreadsAreNamedQuillmar) {
    Runtime rt;  // the engine's shape: 4 workers
    std::mutex mu;
    std::set<std::string> names;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    // 64 tasks that each sleep before recording give every worker a chance to run some of them.
    for (int i = 0; i < 64; ++i) {
        rt.spawn([](std::mutex& mu, std::set<std::string>& names, std::set<std::thread::id>& ids,
                    std::atomic<int>& done) -> asio::awaitable<void> {
            co_await sleep_for(2ms);  // spread over the workers
            {
                std::lock_guard lock(mu);
                names.insert(thread_name());
                ids.insert(std::this_thread::get_id());
            }
            ++done;
        }(mu, names, ids, done));
    }
    // The test thread polls for up to about 5 s instead of blocking on the runtime.
    for (int i = 0; i < 5000 && done.load() < 64; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(done.load(), 64);
    EXPECT_EQ(names, std::set<std::string>{"quillmar"});
    EXPECT_LE(ids.size(), 4u);
    // No task may run on the test thread, which only spawned them.
    EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
}

TEST(Runtime, SpawnBlockingRunsOffTheEngineThreadsAndResumesOnThem) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    // Each field starts at the opposite of the expected answer, so a job that never set it fails
    // the checks.
    struct Seen {
        bool job_on_worker = true;
        bool job_on_blocking = false;
        std::string job_thread_name;
        bool resumed_on_worker = false;
        int value = 0;
    };
    auto seen = rt.block_on([](Runtime& rt) -> asio::awaitable<Seen> {
        Seen s;
        // spawn_blocking hands the job's return value, 42, back to the coroutine.
        s.value = co_await spawn_blocking([&] {
            s.job_on_worker = rt.on_worker_thread();
            s.job_on_blocking = rt.on_blocking_thread();
            s.job_thread_name = thread_name();
            return 41 + 1;
        });
        s.resumed_on_worker = rt.on_worker_thread();
        co_return s;
    }(rt));
    EXPECT_EQ(seen.value, 42);
    EXPECT_FALSE(seen.job_on_worker);
    EXPECT_TRUE(seen.job_on_blocking);
    EXPECT_EQ(seen.job_thread_name, "quillmar");
    EXPECT_TRUE(seen.resumed_on_worker);
}

TEST(Runtime, SpawnBlockingRethrowsInTheAwaitingCoroutine) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto text = rt.block_on([]() -> asio::awaitable<std::string> {
        try {
            // The job's exception is rethrown at this co_await and caught inside the coroutine.
            co_await spawn_blocking([] { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(text, "disk on fire");
}

TEST(Runtime, ShutdownDestroysParkedCoroutinesCleanly) {
    std::atomic<int> alive{0};
    CancellationToken never;
    {
        Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
        for (int i = 0; i < 4; ++i) {
            // The token is never cancelled, so each task stays parked forever. Guard's destructor
            // runs only when its frame is destroyed.
            rt.spawn([](CancellationToken t, std::atomic<int>& alive) -> asio::awaitable<void> {
                ++alive;
                struct Guard {
                    std::atomic<int>& a;
                    ~Guard() { --a; }
                } guard{alive};
                co_await t.cancelled();
            }(never, alive));
        }
        for (int i = 0; i < 2000 && alive.load() < 4; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        // All four frames must exist before the runtime goes out of scope, or the check after it
        // would prove nothing.
        ASSERT_EQ(alive.load(), 4);
    }
    EXPECT_EQ(alive.load(), 0) << "frames parked on the token must die with the runtime";
    // Cancelling the token after the runtime is gone must not reach any destroyed frame.
    never.cancel();  // nothing left to wake: must not touch the dead runtime
}

// A download's coroutine parks on the engine threads while it holds a strand of the blocking
// pool for its writes; the runtime's end must free that strand before the pool's services.
TEST(Runtime, ShutdownDestroysParkedCoroutinesHoldingABlockingPoolStrand) {
    std::atomic<int> alive{0};
    {
        Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
        for (int i = 0; i < 4; ++i) {
            rt.spawn(
                [](asio::any_io_executor writer, std::atomic<int>& alive) -> asio::awaitable<void> {
                    ++alive;
                    struct Guard {
                        std::atomic<int>& a;
                        ~Guard() { --a; }
                    } guard{alive};
                    asio::steady_timer parked(co_await asio::this_coro::executor, 1h);
                    co_await parked.async_wait(asio::use_awaitable);
                    asio::post(writer, [] {});
                }(asio::make_strand(rt.blocking_executor()), alive));
        }
        for (int i = 0; i < 2000 && alive.load() < 4; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(alive.load(), 4);
    }
    EXPECT_EQ(alive.load(), 0);
}

TEST(Runtime, SpawnNeverStartsTheTaskInsideTheCall) {
    // One worker: nothing else can run the task while the spawner is busy. From a worker thread
    // co_spawn alone would run the task inline, under any lock the spawner holds; the task must
    // only start after spawn() returned.
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto started_after_return = rt.block_on([](Runtime& rt) -> asio::awaitable<bool> {
        std::atomic<bool> returned{false};
        std::atomic<int> seen{-1};
        rt.spawn([](std::atomic<bool>& returned, std::atomic<int>& seen) -> asio::awaitable<void> {
            // Records 1 if spawn() had already returned when the task started, 0 if it ran inside
            // the call.
            seen = returned.load() ? 1 : 0;
            co_return;
        }(returned, seen));
        returned = true;
        // sleep_for frees the single worker so the spawned task can run. A busy loop here would
        // never let it start.
        while (seen.load() < 0) {
            co_await sleep_for(1ms);
        }
        co_return seen.load() == 1;
    }(rt));
    EXPECT_TRUE(started_after_return);
}

// A task keeps its worker across waits (its transfers and their consumers meet on one thread);
// tasks started one after the other go to the workers in turn.
TEST(Runtime, ATaskStaysOnItsWorkerAndNewTasksTakeTurns) {
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    const bool stayed = rt.block_on([]() -> asio::awaitable<bool> {
        const auto home = std::this_thread::get_id();
        bool same = true;
        // Five rounds each check the thread after a timer wait and after a blocking-pool job.
        for (int i = 0; i < 5; ++i) {
            co_await sleep_for(1ms);
            same = same && std::this_thread::get_id() == home;
            co_await spawn_blocking([] {});
            same = same && std::this_thread::get_id() == home;
        }
        co_return same;
    }());
    EXPECT_TRUE(stayed);

    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> done{0};
    // Four tasks on four workers taken in turn should land on four distinct threads.
    for (int i = 0; i < 4; ++i) {
        rt.spawn([](std::mutex& mu, std::set<std::thread::id>& ids,
                    std::atomic<int>& done) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mu);
                ids.insert(std::this_thread::get_id());
            }
            ++done;
            co_return;
        }(mu, ids, done));
    }
    for (int i = 0; i < 5000 && done.load() < 4; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(done.load(), 4);
    EXPECT_EQ(ids.size(), 4u);
}
