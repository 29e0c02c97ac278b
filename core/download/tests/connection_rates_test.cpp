// A connection far slower than the download's others is told apart from a link that is slow for
// all of them, whatever the others' answers looked like.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace quillmar::core
