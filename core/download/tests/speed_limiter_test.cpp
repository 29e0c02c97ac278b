#include "core/download/speed_limiter.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

namespace quillmar::core {
namespace {

using namespace std::chrono_literals;

TEST(SpeedLimiter, Arithmetic) {
    const SteadyTime t0{};
    // Unlimited: never a wait, and nothing changes.
    SpeedLimiter unlimited(0);
    EXPECT_FALSE(unlimited.take_at(1'000'000'000, t0));
    EXPECT_EQ(unlimited.rate(), 0u);

    // 1000 B/s: cap 16384; 20000 at once -> about 20 s.
    SpeedLimiter slow(0);
    slow.set_rate_at(1000, t0);
    auto wait = slow.take_at(20000, t0);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 20s);
    EXPECT_DOUBLE_EQ(slow.balance(), -20000.0);
    // The next caller waits for the debt too.
    wait = slow.take_at(1000, t0 + 1s);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 20s);

    // 1 MiB/s: the cap is a quarter of the rate.
    SpeedLimiter fast(0);
    fast.set_rate_at(1048576, t0);
    EXPECT_FALSE(fast.take_at(0, t0 + 10s));
    EXPECT_DOUBLE_EQ(fast.balance(), 262144.0);
    EXPECT_FALSE(fast.take_at(262144, t0 + 10s));
    EXPECT_TRUE(fast.take_at(1, t0 + 10s));

    // Same rate again keeps the balance; another rate forgets it.
    fast.set_rate_at(1048576, t0 + 20s);
    EXPECT_DOUBLE_EQ(fast.balance(), -1.0);
    fast.set_rate_at(2048, t0 + 20s);
    EXPECT_DOUBLE_EQ(fast.balance(), 0.0);

    // A clock reading earlier than the last refill counts as no time.
    SpeedLimiter back(0);
    back.set_rate_at(1000, t0 + 5s);
    wait = back.take_at(2000, t0);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, 2s);

    // Waits are rounded to the nearest nanosecond: 1 byte at 3 B/s is 333333333.33 ns.
    SpeedLimiter third(0);
    third.set_rate_at(3, t0);
    EXPECT_EQ(third.take_at(16385, t0).value(), std::chrono::nanoseconds(5461666666667));
}

TEST(SpeedLimiter, TransferWithLimit) {
    ClockOverride clock(500.0);
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto own = SpeedLimiter::create(1000);
    auto global = SpeedLimiter::create(2000);

    // Empty list and cancelled token: back at once.
    CancellationToken token;
    rt.block_on(transfer_with_limit({}, 1000, token));
    CancellationToken fired;
    fired.cancel();
    const auto before = std::chrono::steady_clock::now();
    rt.block_on(transfer_with_limit({own, global}, 100000, fired));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_DOUBLE_EQ(own->balance(), 0.0);  // not charged

    // Both charged, waits add up: about 200 s for own, 100 s for global (virtual time), less
    // what each may have saved up (at most 16384 bytes).
    const auto start = steady_now();
    rt.block_on(transfer_with_limit({own, global}, 200000, token));
    const auto took = steady_now() - start;
    EXPECT_GE(took, 275s);
    EXPECT_LT(took, 600s);  // generous: a loaded machine adds real milliseconds, scaled 500x
}

asio::awaitable<void> move_bytes(SpeedLimiterHandle limiter, CancellationToken token) {
    const std::vector<SpeedLimiterHandle> limiters{limiter};
    for (int i = 0; i < 16; ++i) {
        co_await transfer_with_limit(limiters, 16384, token);
    }
}

asio::awaitable<void> move_in_parallel(SpeedLimiterHandle limiter, CancellationToken token) {
    TaskSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 4; ++i) set.spawn(move_bytes(limiter, token));
    while (co_await set.next()) {
    }
}

TEST(SpeedLimiter, SharedRate) {
    ClockOverride clock(10.0);
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 2});
    auto limiter = SpeedLimiter::create(200 * 1024);
    const auto start = steady_now();
    rt.block_on(move_in_parallel(limiter, CancellationToken()));
    // 1 MiB at 200 KiB/s, less the first burst: about 5 s of virtual time. Four separate rates
    // would take a quarter of that; the upper bound leaves a loaded machine half a real second.
    const double seconds = std::chrono::duration<double>(steady_now() - start).count();
    EXPECT_GT(seconds, 4.0);
    EXPECT_LT(seconds, 10.0);
}

}  // namespace
}  // namespace quillmar::core
