/*
 * Tests CancellationToken trees: cancellation passes from parent to child, dropped children are
 * pruned, and on_cancel callbacks run. It also tests with_cancel races, both where the token wins
 * and where the operation wins or throws. Most races run on a small Runtime, with cancellation
 * fired from a separate std::thread. Tests whose waiters are detached poll an atomic counter in a
 * bounded sleep loop, so a lost wake-up fails an expectation instead of hanging the run.
 */
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {

// Two workers and two blocking threads are enough for waiters and cancellers to meet on different
// threads.
RuntimeOptions small() {
    return RuntimeOptions{.worker_threads = 2, .blocking_threads = 2};
}

// A zero duration lets the operation win a race, and an hour-long one leaves the win to the token.
asio::awaitable<int> value_after(Duration d, int v) {
    co_await sleep_for(d);
    co_return v;
}

// The throw comes after a timer, so it arrives while a race is already in progress, not before it
// starts.
asio::awaitable<int> throws_soon() {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

}  // namespace

TEST(CancellationToken, ParentCancelsChildrenButNotTheReverse) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    root.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(sibling.is_cancelled());

    // A child taken after its root was cancelled must already be cancelled.
    auto late = root.child();
    EXPECT_TRUE(late.is_cancelled()) << "a child of a cancelled token starts cancelled";

    auto copy = sibling;
    EXPECT_TRUE(copy.same_as(sibling));
    EXPECT_FALSE(copy.same_as(late));
}

TEST(CancellationToken, ManyChildrenDroppedAndCancelledStillReachLiveOnes) {
    CancellationToken root;
    std::vector<CancellationToken> kept;
    for (int i = 0; i < 1000; ++i) {
        auto c = root.child();  // most are dropped at once and pruned
        // Keeps every hundredth child, ten in all (0, 100, …, 900); the other 990 are dropped at
        // once.
        if (i % 100 == 0) {
            kept.push_back(c);
        }
    }
    root.cancel();
    for (auto& c : kept) {
        EXPECT_TRUE(c.is_cancelled());
    }
}

TEST(CancellationToken, CancelledWakesWaitersFromAnotherThread) {
    Runtime rt(small());
    CancellationToken root;
    auto child = root.child();
    std::atomic<int> woken{0};
    // Odd i waits on root and even i on child, so both direct and inherited cancellation must wake
    // waiters.
    for (int i = 0; i < 20; ++i) {
        rt.spawn([](CancellationToken t, std::atomic<int>& w) -> asio::awaitable<void> {
            co_await t.cancelled();
            ++w;
        }(i % 2 ? root : child, woken));
    }
    std::thread canceller([&] { root.cancel(); });
    canceller.join();
    // Polls for about two seconds at most.
    for (int i = 0; i < 2000 && woken.load() < 20; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(woken.load(), 20);
}

TEST(WithCancel, TokenWinsAndTheWaitIsCancelled) {
    Runtime rt(small());
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // with_cancel returns only after the losing sleep has ended: an hour-long timer that was
    // not cancelled would hang here.
    auto r = rt.block_on(with_cancel(token, value_after(1h, 7)));
    canceller.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WithCancel, OperationWinsAndTheTokenWaitIsWithdrawn) {
    Runtime rt(small());
    CancellationToken token;
    // The same token is reused fifty times. Each time the operation must win with its own value,
    // and the token must stay uncancelled.
    for (int i = 0; i < 50; ++i) {
        auto r = rt.block_on(with_cancel(token, value_after(0ms, i)));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, i);
    }
    // For a void operation, with_cancel yields a truthy result when the operation completed.
    auto done = rt.block_on(with_cancel(token, sleep_for(1ms)));
    EXPECT_TRUE(done);
    EXPECT_FALSE(token.is_cancelled());
}

TEST(WithCancel, AlreadyCancelledReturnsWithoutStarting) {
    Runtime rt(small());
    CancellationToken token;
    token.cancel();
    bool started = false;
    auto op = [](bool& s) -> asio::awaitable<int> {
        s = true;
        co_return 1;
    };
    // The awaitable from op(started) is lazy and is never resumed when the token is already
    // cancelled, so its body never sets the flag.
    EXPECT_FALSE(rt.block_on(with_cancel(token, op(started))).has_value());
    EXPECT_FALSE(started);
}

TEST(WithCancel, ExceptionOfTheOperationEndsTheRaceAtOnce) {
    Runtime rt(small());
    CancellationToken token;  // never cancelled: Asio's `||` would wait for it forever
    EXPECT_THROW(rt.block_on(with_cancel(token, throws_soon())), std::runtime_error);
}

TEST(WithCancel, OrOperatorRacesTheToken) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(small());
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(10ms);
        token.cancel();
    });
    auto r = rt.block_on([](CancellationToken t) -> asio::awaitable<std::size_t> {
        // Index 1 of the variant is the t.cancelled() branch, so r == 1 means the token won the
        // race.
        auto v = co_await (value_after(1h, 1) || t.cancelled());
        co_return v.index();
    }(token));
    canceller.join();
    EXPECT_EQ(r, 1u);
}

TEST(CancellationToken, OnCancelRunsOnceAndCanBeWithdrawn) {
    CancellationToken token;
    int runs = 0;
    int withdrawn_runs = 0;
    auto reg = token.on_cancel([&] { ++runs; });
    {
        auto gone = token.on_cancel([&] { ++withdrawn_runs; });
    }
    // The second cancel() must not rerun the callback, and the registration dropped at the end of
    // the block above must never run.
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(withdrawn_runs, 0);

    int late = 0;
    auto reg2 = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "registering on a cancelled token runs at once";
}

TEST(CancellationToken, ConcurrentCancelAndWaitersAcrossThreads) {
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    // Each round has three threads cancel the same root at once, while eight children are waiting;
    // all eight must end within about five seconds.
    for (int round = 0; round < 50; ++round) {
        CancellationToken root;
        std::atomic<int> ended{0};
        for (int i = 0; i < 8; ++i) {
            rt.spawn([](CancellationToken t, std::atomic<int>& e) -> asio::awaitable<void> {
                co_await with_cancel(t, sleep_for(1h));
                ++e;
            }(root.child(), ended));
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] { root.cancel(); });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int i = 0; i < 5000 && ended.load() < 8; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(ended.load(), 8) << "round " << round;
    }
}
