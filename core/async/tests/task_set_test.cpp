/*
 * Tests TaskSet. Coroutines are spawned into it, and next() yields each outcome, an id and a
 * result or TaskFailure, in the order the tasks end, then nothing once the set is empty. The tests
 * also cover abort of one task, abort_all, aborting what is left when the set is destroyed,
 * exceptions reported as panicked with their text, and a next() that loses a race. Alive counts
 * live coroutine frames, so a zero count proves that stopped tasks destroyed their frames rather
 * than staying parked.
 */
#include "core/async/task_set.hpp"
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Counts live coroutine frames: a task that really stopped has destroyed its frame.
struct Alive {
    // Holds a reference to the counter, so the counter must outlive every frame holding an Alive.
    explicit Alive(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Alive() { --n_; }
    std::atomic<int>& n_;
};

// `finished` counts only the tasks that got past their sleep, so an aborted sleeper never adds to
// it.
asio::awaitable<int> sleeper(Duration d, int v, std::atomic<int>& alive,
                             std::atomic<int>* finished = nullptr) {
    Alive a(alive);
    co_await sleep_for(d);
    if (finished) {
        ++*finished;
    }
    co_return v;
}

asio::awaitable<int> failing() {
    // The sleep makes the throw happen after spawn() has returned, while the task is running in
    // the set.
    co_await sleep_for(1ms);
    throw std::runtime_error("worker blew up");
}

// Polls about every millisecond for up to about 5 s, then checks one last time.
bool wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

RuntimeOptions small() {
    return RuntimeOptions{.worker_threads = 2, .blocking_threads = 2};
}

}  // namespace

// The token serves as a release signal: the task ends only when the test cancels it.
asio::awaitable<int> released_by(CancellationToken go, int v, std::atomic<int>& alive) {
    Alive a(alive);
    co_await go.cancelled();
    co_return v;
}

TEST(TaskSet, NextGivesEachOutcomeInEndOrderThenNothing) {
    Runtime rt(small());
    std::atomic<int> alive{0};
    auto result = rt.block_on([](std::atomic<int>& alive) -> asio::awaitable<std::vector<int>> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        // next() on an empty set finishes at once with an empty result instead of waiting.
        EXPECT_FALSE(co_await set.next()) << "an empty set has nothing to give";
        CancellationToken go[3];
        for (int i = 0; i < 3; ++i) {
            set.spawn(released_by(go[i], i + 1, alive));
        }
        EXPECT_EQ(set.size(), 3u);
        std::vector<int> order;
        // Releasing tasks 1, 0, 2 (values 2, 1, 3) gives next() that order, showing that outcomes
        // follow end order, not spawn order.
        for (int i : {1, 0, 2}) {  // tasks end in this order
            go[i].cancel();
            auto done = co_await set.next();
            EXPECT_TRUE(done->result.has_value());
            order.push_back(done->result.value_or(-1));
            // Each outcome handed out by next() removes its task from size().
            EXPECT_EQ(set.size(), 3u - order.size());
        }
        EXPECT_FALSE(co_await set.next());
        EXPECT_TRUE(set.empty());
        co_return order;
    }(alive));
    EXPECT_EQ(result, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(alive.load(), 0);
}

TEST(TaskSet, ExceptionIsReportedAsPanicWithItsText) {
    Runtime rt(small());
    auto failure = rt.block_on([]() -> asio::awaitable<TaskFailure> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        auto id = set.spawn(failing());
        auto done = co_await set.next();
        // The id returned by spawn() identifies the task in its outcome.
        EXPECT_EQ(done->id, id);
        co_return done->result.error();
    }());
    EXPECT_EQ(failure.kind, TaskFailure::Kind::panicked);
    EXPECT_EQ(failure.message, "worker blew up");
}

TEST(TaskSet, AbortStopsRunningTasksAndReportsThem) {
    Runtime rt(small());
    std::atomic<int> alive{0};
    std::atomic<int> finished{0};
    auto kinds = rt.block_on([](std::atomic<int>& alive,
                                std::atomic<int>& finished) -> asio::awaitable<std::multiset<int>> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        // Two one-hour sleepers can only end by abort. The 0 ms one ends first and is the only
        // outcome with a value.
        set.spawn(sleeper(1h, 1, alive, &finished));
        auto victim = set.spawn(sleeper(1h, 2, alive, &finished));
        set.spawn(sleeper(0ms, 3, alive, &finished));
        std::multiset<int> seen;
        auto first = co_await set.next();  // the quick one
        seen.insert(first->result.value_or(-1));
        set.abort(victim);
        auto second = co_await set.next();
        EXPECT_EQ(second->id, victim);
        EXPECT_EQ(second->result.error().kind, TaskFailure::Kind::aborted);
        set.abort_all();
        auto third = co_await set.next();
        // abort_all stops the remaining sleeper, whose outcome carries an error.
        EXPECT_FALSE(third->result.has_value());
        EXPECT_FALSE(co_await set.next());
        co_return seen;
    }(alive, finished));
    EXPECT_EQ(kinds, (std::multiset<int>{3}));
    // Only the quick sleeper passed its wait, which shows the aborted ones stopped at their wait.
    EXPECT_EQ(finished.load(), 1) << "aborted tasks must not run past their wait";
    EXPECT_TRUE(wait_until([&] { return alive.load() == 0; }));
}

TEST(TaskSet, DroppingTheSetAbortsTheRest) {
    Runtime rt(small());
    std::atomic<int> alive{0};
    std::atomic<int> finished{0};
    rt.block_on([](std::atomic<int>& alive, std::atomic<int>& finished) -> asio::awaitable<void> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        for (int i = 0; i < 10; ++i) {
            set.spawn(sleeper(1h, i, alive, &finished));
        }
        co_await sleep_for(5ms);
        // All ten tasks are still running when the set is destroyed at the end of this coroutine.
        EXPECT_EQ(set.running(), 10u);
    }(alive, finished));
    EXPECT_TRUE(wait_until([&] { return alive.load() == 0; }))
        << alive.load() << " tasks still live";
    // Destroying the set stopped every task before its sleep ended.
    EXPECT_EQ(finished.load(), 0);
}

TEST(TaskSet, ANextThatLosesARaceLosesNoOutcome) {
    Runtime rt(small());
    std::atomic<int> alive{0};
    auto outcome = rt.block_on([](std::atomic<int>& alive) -> asio::awaitable<int> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        CancellationToken go;
        set.spawn(released_by(go, 42, alive));
        // The task cannot end before it is released, so next() is cancelled by the time-out.
        auto lost = co_await with_timeout(1ms, set.next());
        EXPECT_FALSE(lost.has_value());
        go.cancel();
        // The outcome the timed-out next() could not deliver is still kept and given to this call.
        auto done = co_await set.next();
        co_return done->result.value_or(-1);
    }(alive));
    EXPECT_EQ(outcome, 42);
}

TEST(TaskSet, VoidTasks) {
    Runtime rt(small());
    auto n = rt.block_on([]() -> asio::awaitable<int> {
        TaskSet<void> set(co_await asio::this_coro::executor);
        set.spawn(sleep_for(1ms));
        set.spawn(sleep_for(2ms));
        int ok = 0;
        while (auto done = co_await set.next()) {
            // For void tasks, a result with no error counts as success.
            ok += done->result.has_value() ? 1 : 0;
        }
        co_return ok;
    }());
    EXPECT_EQ(n, 2);
}

TEST(TaskSet, TasksSpreadOverTheWorkersRunInParallel) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    // block_on runs the owner on a strand of one worker; tasks started on the workers in turn
    // must neither inherit that strand nor stay on the owner's thread.
    auto both_met = rt.block_on([]() -> asio::awaitable<bool> {
        std::atomic<int> arrived{0};
        // Each task spins until both have arrived, so both succeed only if they run on two threads
        // at once. The 2 s limit turns a failure into false instead of a hang.
        auto meet = [](std::atomic<int>& arrived) -> asio::awaitable<bool> {
            ++arrived;
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();  // deliberately blocking: needs a second thread
            }
            co_return arrived.load() == 2;
        };
        TaskSet<bool> set(co_await asio::this_coro::executor);
        // Each task gets the executor that next_worker_or chooses. The test expects the two to run
        // on separate threads, apart from the owner's strand.
        set.spawn_on(next_worker_or(set.executor()), meet(arrived));
        set.spawn_on(next_worker_or(set.executor()), meet(arrived));
        bool ok = true;
        while (auto done = co_await set.next()) {
            ok = ok && done->result.value_or(false);
        }
        co_return ok;
    }());
    EXPECT_TRUE(both_met);
}
