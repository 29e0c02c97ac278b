// A connection far slower than the download's others is told apart from a link that is slow for
// all of them, whatever the others' answers looked like.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/async/clock.hpp"
#include "core/download/connection_rates.hpp"

namespace quillmar::core {
namespace {

using namespace std::chrono_literals;

// One window's rate of `bytes` over kRateWindow of waiting, judged after an earlier connection
// that brought `other_bytes` after `other_waited` and ended.
bool slow_after(std::uint64_t other_bytes, Duration other_waited, std::uint64_t bytes) {
    auto rates = std::make_shared<ConnectionRates>();
    {
        ConnectionMeter other(rates);
        other.begin_attempt();
        std::this_thread::sleep_for(2ms);  // the attempt's time, when nothing was waited for
        other.note(other_waited, other_bytes);
    }
    ConnectionMeter meter(rates);
    meter.begin_attempt();
    return meter.step(kRateWindow, bytes, steady_now());
}

TEST(ConnectionRates, WindowsAreJudgedAgainstWhatTheOthersBrought) {
    struct Case {
        const char* what;
        std::uint64_t other_bytes;
        Duration other_waited;
        std::uint64_t bytes;
        bool slow;
    };
    const Case cases[] = {
        {"far below a connection that ended quickly", 1 << 20, 1s, 3000, true},
        // A busy machine reads a small answer late, when all of it is there: nothing waited.
        {"far below an answer that was there before it was waited for", 64 * 1024, 0s, 3000, true},
        {"slow alike: the link", 1 << 20, 100s, 300 * 1024, false},
        {"an answer too small to be a measure", 8 * 1024, 0s, 3000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slow_after(c.other_bytes, c.other_waited, c.bytes), c.slow) << c.what;
    }
}

TEST(ConnectionRates, AConnectionFarBelowItsOwnEarlierWindowIsSlow) {
    auto rates = std::make_shared<ConnectionRates>();
    ConnectionMeter meter(rates);
    meter.begin_attempt();
    EXPECT_FALSE(meter.step(kRateWindow, 30 * 1024 * 1024, steady_now()));
    EXPECT_TRUE(meter.step(2 * kRateWindow, 30 * 1024 * 1024 + 1000, steady_now()));
    // A steady crawl is judged against its own crawl, not the good window before it.
    EXPECT_FALSE(meter.step(3 * kRateWindow, 30 * 1024 * 1024 + 2000, steady_now()));
}

TEST(ConnectionRates, TheOthersComeBeforeTheConnectionsOwnEarlierWindow) {
    struct Case {
        const char* what;
        double rate;
        RateReferences refs;
        bool slow;
    };
    const Case cases[] = {
        {"no reference", 100, {}, false},
        {"far below the others", 1e4, {{1e6, 1e6}, {}, std::nullopt}, true},
        {"slow alike", 1e4, {{2e4, 1.5e4}, {}, std::nullopt}, false},
        {"the link fell for all at once", 2e4, {{2e4, 2e4, 2e4}, {1e6, 1e6, 1e6}, 1e6}, false},
        {"fell alone to where slow others always were", 2e4, {{2e4}, {2e4}, 1e6}, true},
        {"fell far more than the others", 2e4, {{2e4}, {6e4}, 1e6}, true},
        {"fell about as far as the others", 2e4, {{2e4}, {2e5}, 1e6}, false},
        {"others measured only lately", 2e4, {{2e4}, {}, 1e6}, false},
        {"no others: its own crawl", 1e3, {{}, {}, 1e6}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(far_slower(c.rate, c.refs), c.slow) << c.what;
    }
}

// Two connections that wait for body all the time, read each second for 90 s: both at 1 MB/s,
// A falling 50x at 45 s, and B with it or not. Whether A was ever judged far slower.
bool slow_when_falling(bool together) {
    constexpr double kFast = 1e6;
    const auto bytes_at = [](int second, bool falls) {
        if (!falls || second <= 45) {
            return static_cast<std::uint64_t>(kFast * second);
        }
        return static_cast<std::uint64_t>(kFast * 45 + kFast / 50 * (second - 45));
    };
    auto rates = std::make_shared<ConnectionRates>();
    ConnectionMeter a(rates);
    ConnectionMeter b(rates);
    const auto t0 = steady_now();
    a.begin_attempt();
    b.begin_attempt();
    bool slow = false;
    for (int i = 1; i <= 90; ++i) {
        const Duration waited = std::chrono::seconds(i);
        slow = a.step(waited, bytes_at(i, true), t0 + waited) || slow;
        const bool b_slow = b.step(waited, bytes_at(i, together), t0 + waited);
        EXPECT_FALSE(b_slow) << "second " << i;
    }
    return slow;
}

TEST(ConnectionRates, ALinkThatSlowsForEveryConnectionSlowsNone) {
    EXPECT_FALSE(slow_when_falling(true));
    EXPECT_TRUE(slow_when_falling(false));
}

// Two connections read each second, waiting for body all the time: each brings a burst in its
// first second and then crawls, B starting `lead` seconds before A. Whether A was ever judged far
// slower.
bool slow_after_bursts(int lead) {
    constexpr std::uint64_t kBurst = 768 * 1024;
    constexpr std::uint64_t kCrawl = 2000;
    const auto bytes_at = [](int second) {
        return (second >= 1 ? kBurst : 0) + kCrawl * second;
    };
    ClockOverride clock;  // a second a step, moved on by hand
    auto rates = std::make_shared<ConnectionRates>();
    ConnectionMeter b(rates);
    b.begin_attempt();
    std::optional<ConnectionMeter> a;
    bool slow = false;
    for (int t = 0; t <= lead + 120; ++t) {
        if (t > 0) {
            clock.advance(1s);
        }
        b.step(std::chrono::seconds(t), bytes_at(t), steady_now());
        if (t == lead) {
            a.emplace(rates);
            a->begin_attempt();
        }
        if (a) {
            const int own = t - lead;
            slow = a->step(std::chrono::seconds(own), bytes_at(own), steady_now()) || slow;
        }
    }
    return slow;
}

TEST(ConnectionRates, ConnectionsThatFallAMomentApartFellTogether) {
    // B fell a second before A's window before began: over that window B already crawled, but
    // its own window then was still the burst.
    EXPECT_FALSE(slow_after_bursts(1)) << "a second apart";
    // B had crawled for a whole window when A began: A fell alone to where B always was.
    EXPECT_TRUE(slow_after_bursts(40)) << "a window apart";
}

}  // namespace
}  // namespace quillmar::core
