/*
 * Tests AsyncMutex under contention on a four-worker runtime, and after a queued waiter gives up.
 * In the first test, eight detached tasks each take the lock fifty times and record the most
 * holders ever seen at once. The test thread learns that they ended through an Mpsc channel that
 * it drains with block_on. The second test holds the lock, lets a second lock() time out, and then
 * checks that the mutex can still be taken.
 */
#include "core/async/async_mutex.hpp"
#include "core/async/clock.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>

using namespace quillmar::core;
using namespace std::chrono_literals;

TEST(AsyncMutex, OneHolderAtATimeAcrossThreadsAndEveryWaiterGetsItsTurn) {
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    AsyncMutex mutex(rt.executor());
    std::atomic<int> inside = 0;
    std::atomic<int> most_inside = 0;
    std::atomic<int> turns = 0;
    constexpr int kTasks = 8;
    constexpr int kRounds = 50;
    auto [done_tx, done_rx] = Mpsc<int>::channel();
    for (int t = 0; t < kTasks; ++t) {
        // The coroutine lambda is invoked at once and gets its state as parameters, not captures:
        // the temporary lambda object is gone before the coroutine runs, so captures would dangle.
        rt.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& most,
                    std::atomic<int>& count, MpscSender<int> done) -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
                auto guard = co_await m.lock();
                const int now = ++in;
                int seen = most.load();
                // Raises `most` to `now` unless another thread has already stored a larger value;
                // on failure, compare_exchange_weak reloads `seen`, so the loop re-checks against
                // the newest maximum.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Give the other threads a chance to break in while the lock is held.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                ++count;
                --in;
            }
            done.send(1);
        }(mutex, inside, most_inside, turns, done_tx));
    }
    { auto gone = std::move(done_tx); }
    // The original sender was destroyed just above, so this loop can end only after every task has
    // dropped its own copy. Eight tasks give n == 8.
    const int finished = rt.block_on([](MpscReceiver<int>& rx) -> asio::awaitable<int> {
        int n = 0;
        while (co_await rx.recv()) ++n;
        co_return n;
    }(done_rx));
    EXPECT_EQ(finished, kTasks);
    EXPECT_EQ(turns.load(), kTasks * kRounds);
    // A peak of 1 means no two holders ever overlapped, even across the post that let other
    // workers run while the lock was held.
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(AsyncMutex, AWaiterThatIsAbortedLeavesTheQueue) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    const auto outcome = rt.block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
        AsyncMutex mutex(co_await asio::this_coro::executor);
        std::optional<AsyncMutex::Guard> held(co_await mutex.lock());
        // Queued behind the holder, then given up.
        const auto gave_up = co_await with_timeout(20ms, mutex.lock());
        held.reset();
        // Had the aborted waiter kept its place, it would hold the mutex now for ever.
        auto next = co_await with_timeout(30s, mutex.lock());
        co_return std::pair(gave_up.has_value(), next.has_value());
    }());
    EXPECT_FALSE(outcome.first);
    EXPECT_TRUE(outcome.second);
}
