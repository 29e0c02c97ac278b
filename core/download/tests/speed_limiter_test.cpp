#include "core/download/speed_limiter.hpp"

#include "core/async/runtime.hpp"
#include "core/async/task_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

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

    // Both charged, piece by piece: the slower one sets the pace, about 200 s (virtual time)
    // less what own may have saved up (at most 16384 bytes).
    const auto start = steady_now();
    rt.block_on(transfer_with_limit({own, global}, 200000, token));
    const auto took = steady_now() - start;
    EXPECT_GE(took, 180s);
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

// Eight connections charging whole 256 KiB blocks to one limiter until `stop`, adding what
// passed to `passed`.
asio::awaitable<void> charge_blocks(SpeedLimiterHandle limiter, CancellationToken stop,
                                    std::shared_ptr<std::atomic<std::uint64_t>> passed,
                                    int blocks) {
    const std::vector<SpeedLimiterHandle> limiters{limiter};
    for (int i = 0; i < blocks && !stop.is_cancelled(); ++i) {
        co_await transfer_with_limit(limiters, 256 * 1024, stop,
                                     [&](std::uint64_t n) { passed->fetch_add(n); });
    }
}

asio::awaitable<void> eight_connections(SpeedLimiterHandle limiter, CancellationToken stop,
                                        std::shared_ptr<std::atomic<std::uint64_t>> passed,
                                        int blocks) {
    TaskSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) set.spawn(charge_blocks(limiter, stop, passed, blocks));
    while (co_await set.next()) {
    }
}

double seconds_since(SteadyTime t) {
    return std::chrono::duration<double>(steady_now() - t).count();
}

TEST(SpeedLimiter, LiftingALimitWakesTheWaiters) {
    ClockOverride clock(20.0);
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    auto limiter = SpeedLimiter::create(20000);
    auto passed = std::make_shared<std::atomic<std::uint64_t>>(0);
    const double lifted_for = rt.block_on([&]() -> asio::awaitable<double> {
        TaskSet<void> set(co_await asio::this_coro::executor);
        set.spawn(eight_connections(limiter, CancellationToken(), passed, 2));
        co_await sleep_for(3s);
        // 20000 B/s for 3 s, a little more for the first burst.
        EXPECT_LE(passed->load(), 100000u);
        const auto lifted = steady_now();
        limiter->set_rate(0);
        while (co_await set.next()) {
        }
        co_return seconds_since(lifted);
    }());
    EXPECT_EQ(passed->load(), 16u * 256 * 1024);
    // Nobody finishes a wait computed at 20000 B/s (4 MiB of them would take minutes).
    EXPECT_LT(lifted_for, 5.0);
}

// Adds to `lost` how much later than `absorbed` past their due time the runtime's timers fire,
// until `stop`. While a busy machine runs none of the runtime's threads, connections under a
// limit do not take their turns either: the rate falls short, and the limiter saves up what it
// could have let through and lets it out at once afterwards. Up to a quarter of a second of
// lateness goes into paying off what eight connections owe, so counting it from `absorbed`
// below that leaves nothing out, and counts nothing on an idle machine.
asio::awaitable<void> measure_late_timers(std::shared_ptr<std::atomic<std::int64_t>> lost,
                                          Duration absorbed, CancellationToken stop) {
    constexpr Duration tick = 10ms;
    for (;;) {
        const auto start = steady_now();
        if (!co_await sleep_for(tick, stop)) {
            co_return;
        }
        const auto late = steady_now() - start - tick;
        if (late > absorbed) {
            lost->fetch_add((late - absorbed).count());
        }
    }
}

TEST(SpeedLimiter, LoweringALimitAppliesWithinASecond) {
    constexpr Duration absorbed = 100ms;
    constexpr Duration window = 3s;
    for (const std::uint64_t lower : {50000u, 4096u}) {
        ClockOverride clock(10.0);
        Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
        auto limiter = SpeedLimiter::create(lower * 4);
        auto passed = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto lost = std::make_shared<std::atomic<std::int64_t>>(0);
        CancellationToken stop;
        struct Rates {
            double first;        // since the change
            double settled;      // from a second after it, over `measured` seconds
            double measured;     // seconds
            double lost_before;  // seconds lost to late timers between the change and `settled`
            double lost_within;  // and while it was
        };
        const auto rates = rt.block_on([&]() -> asio::awaitable<Rates> {
            TaskSet<void> set(co_await asio::this_coro::executor);
            set.spawn(eight_connections(limiter, stop, passed, 1000));
            set.spawn(measure_late_timers(lost, absorbed, stop));
            co_await sleep_for(3s);
            const auto at_change = passed->load();
            const auto changed = steady_now();
            const auto lost_at_change = lost->load();
            limiter->set_rate(lower);
            // A second to settle, then the new rate holds.
            co_await sleep_for(1s);
            const auto settled = passed->load();
            const auto settled_at = steady_now();
            const auto lost_before = lost->load();
            co_await sleep_for(window);
            const auto end = passed->load();
            const auto measured = steady_now() - settled_at;
            // A stall that ends the window is not reported by the other timers yet.
            const auto late_end = std::max(measured - window - absorbed, Duration::zero());
            Rates r;
            r.measured = std::chrono::duration<double>(measured).count();
            r.settled = static_cast<double>(end - settled) / r.measured;
            r.first = static_cast<double>(settled - at_change) / seconds_since(changed);
            r.lost_before = static_cast<double>(lost_before - lost_at_change) / 1e9;
            r.lost_within =
                static_cast<double>(lost->load() - lost_before + late_end.count()) / 1e9;
            stop.cancel();
            while (co_await set.next()) {
            }
            co_return r;
        }());
        const double limit = static_cast<double>(lower);
        // Over the whole time since the change, never above the new limit by more than a
        // piece per connection; once settled, within 15 % of it. What a busy machine held up
        // is left out of the floor, and what the limiter saved up meanwhile is added to the
        // ceiling.
        const double floor =
            limit * 0.85 * std::max(0.0, rates.measured - rates.lost_within) / rates.measured;
        const double ceiling =
            limit * 1.15 + limit * (rates.lost_before + rates.lost_within) / rates.measured;
        EXPECT_LT(rates.first, limit * 1.5) << lower;
        EXPECT_GT(rates.settled, floor)
            << lower << ": " << rates.lost_within << " s lost in the window";
        EXPECT_LT(rates.settled, ceiling)
            << lower << ": " << rates.lost_before << " + " << rates.lost_within << " s lost";
    }
}

// A limit is divided among those drawing on it: the downloads on a shared limiter for how many
// connections each opens, the connections for the receive buffer each gets. The slowest part
// of the limits decides; a limiter without a rate divides nothing.
TEST(SpeedLimiter, PartsOfALimitAndTheConnectionsTheyFeed) {
    const struct {
        const char* label;
        std::uint64_t own;              // 0: none
        std::uint64_t global;           // 0: none
        std::uint32_t other_downloads;  // on the global limiter besides this one
        std::uint64_t wanted;
        std::uint64_t share;  // the download's part
        std::uint64_t fed;
    } cases[] = {
        {"no limit", 0, 0, 5, 8, 0, 8},
        {"5 KB/s of its own", 5000, 0, 0, 8, 5000, 1},
        {"1 MB/s of its own", 1000000, 0, 0, 8, 1000000, 8},
        {"300 KB/s of its own", 300000, 0, 0, 8, 300000, 4},
        {"1 MB/s shared by ten", 0, 1000000, 9, 8, 100000, 1},
        {"4 MB/s shared by two", 0, 4000000, 1, 8, 2000000, 8},
        {"the lower of its own and its part of the global", 200000, 1000000, 1, 8, 200000, 3},
        {"its part of the global under its own", 900000, 1000000, 3, 8, 250000, 3},
        {"one connection wanted", 1000000, 0, 0, 1, 1000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto own = SpeedLimiter::create(c.own);
        auto global = SpeedLimiter::create(c.global);
        const std::vector<SpeedLimiterHandle> limiters{own, global};
        std::vector<std::unique_ptr<LimiterUse>> others;
        for (std::uint32_t i = 0; i < c.other_downloads; ++i) {
            others.push_back(
                std::make_unique<LimiterUse>(std::vector{global}, LimiterUse::Kind::download));
        }
        const LimiterUse self(limiters, LimiterUse::Kind::download);
        EXPECT_EQ(limit_share(limiters, LimiterUse::Kind::download), c.share);
        EXPECT_EQ(connections_fed(limiters, c.wanted), c.fed);
        // Each connection of the download counts on both limiters: it gets its part of both.
        {
            std::vector<std::unique_ptr<LimiterUse>> connections;
            for (std::uint64_t i = 0; i < c.fed; ++i) {
                connections.push_back(
                    std::make_unique<LimiterUse>(limiters, LimiterUse::Kind::connection));
            }
            const std::uint64_t per_connection =
                c.share == 0 ? 0 : std::max<std::uint64_t>(1, c.share / c.fed);
            if (c.other_downloads == 0) {
                EXPECT_EQ(limit_share(limiters, LimiterUse::Kind::connection), per_connection);
            }
        }
        EXPECT_EQ(own->connections(), 0u);
        others.clear();
        EXPECT_EQ(global->downloads(), 1u);
    }
}

}  // namespace
}  // namespace quillmar::core
