/*
 * Tests the clock override used in place of real time. While a ClockOverride is alive it scales
 * steady time, lets wall time and the local offset be set or advanced, and restores the real clock
 * when it goes out of scope. sleep_for, with_timeout and token-aware sleeps are checked against
 * the scaled clock.
 */
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace quillmar::core;
using namespace std::chrono;
using namespace std::chrono_literals;

TEST(Clock, ScaleMakesLongSleepsShortAndVirtualTimeAdvances) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // At a scale of 1000, the 10 s sleep below should last about 10 ms of real time.
    ClockOverride clock(1000.0);
    const auto virtual_start = steady_now();
    const auto real_start = steady_clock::now();
    rt.block_on(sleep_for(10s));
    const auto real = steady_clock::now() - real_start;
    EXPECT_LT(real, 2s) << "a 10 s sleep at 1000x must take far less than 10 s";
    EXPECT_GE(steady_now() - virtual_start, 10s);
    // real_duration divides by the scale: 16 s / 1000 = 16 ms.
    EXPECT_EQ(real_duration(16s), 16ms);
}

TEST(Clock, TimeoutAndTokenRacesRunOnTheScaledClock) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // At 10000x the 30 s timeout lasts about 3 ms of real time, well before the one-hour sleep
    // ends, so the result is empty.
    ClockOverride clock(10000.0);
    const auto real_start = steady_clock::now();
    auto r = rt.block_on(with_timeout(30s, []() -> asio::awaitable<int> {
        co_await sleep_for(1h);
        co_return 1;
    }()));
    EXPECT_FALSE(r.has_value());
    CancellationToken token;
    // A token-aware sleep returns true when it runs to its end and false once the token is
    // cancelled.
    EXPECT_TRUE(rt.block_on(sleep_for(16s, token)));
    token.cancel();
    EXPECT_FALSE(rt.block_on(sleep_for(16s, token)));
    EXPECT_LT(steady_clock::now() - real_start, 5s);
}

TEST(Clock, WallAndLocalTimeCanBeSetMovedBackAndRestored) {
    const auto real_before = system_clock::now();
    {
        // Unscaled: the checks below read the clock to the second, and a scaled clock would let
        // a busy machine's few milliseconds between two reads count as seconds.
        ClockOverride clock(1.0);
        clock.set_local_offset(hours(2));
        // Monday 2024-01-01 21:59:50 UTC = 23:59:50 local.
        const auto monday = sys_days(year(2024) / January / 1) + 21h + 59min + 50s;
        clock.set_system_time(monday);
        auto local = local_now();
        auto day = floor<days>(local);
        EXPECT_EQ(weekday(day), Monday);
        EXPECT_EQ(hh_mm_ss(floor<seconds>(local - day)).hours(), 23h);

        clock.advance(20s);  // past local midnight
        local = local_now();
        day = floor<days>(local);
        EXPECT_EQ(weekday(day), Tuesday);
        EXPECT_EQ(year_month_day(day), year(2024) / January / 2);

        clock.set_system_time(monday - 1h);  // clock moved back
        EXPECT_LT(system_now(), sys_days(year(2024) / January / 1) + 21h);
        // unix_millis_now follows the time that was set, and dividing by 1000 compares it to the
        // second.
        EXPECT_EQ(unix_millis_now() / 1000,
                  duration_cast<seconds>((monday - 1h).time_since_epoch()).count());
    }
    EXPECT_GE(system_now(), real_before) << "the real clock is back";
    // Once the override is gone the scale is back to 1, so durations map unchanged.
    EXPECT_EQ(real_duration(1s), 1s);
}

TEST(Clock, ScaleChangeKeepsTimeSoFar) {
    ClockOverride clock(1.0);
    clock.advance(1h);
    const auto before = steady_now();
    // Changing the scale must keep the virtual hour already elapsed, not rescale it or jump
    // backwards.
    clock.set_scale(1000.0);
    EXPECT_GE(steady_now(), before);
    EXPECT_LT(steady_now() - before, 1h);
}
