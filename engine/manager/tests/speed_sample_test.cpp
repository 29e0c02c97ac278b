#include "engine/manager/speed_sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quillmar::engine {
namespace {

using namespace std::chrono_literals;

// Reports every 250 ms for a minute of a transfer at `rate` B/s whose bytes the attempt counts
// in steps (`counted` turns the true byte count at a time into what is reported), and reads
// the figure every 2 s as the list does. Returns the worst relative error after the first 6 s.
double worst_error(double rate, const std::function<std::uint64_t(double)>& counted) {
    const core::SteadyTime t0{};
    SpeedSample sample{.downloaded = 0, .speed = 0.0, .at = t0};
    double worst = 0.0;
    for (int tick = 1; tick <= 240; ++tick) {
        const double seconds = tick * 0.25;
        const auto now =
            t0 + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
        sample.record(counted(seconds), now);
        if (tick % 8 == 0 && seconds >= 6.0) {
            worst = std::max(worst, std::abs(sample.speed - rate) / rate);
        }
    }
    return worst;
}

TEST(SpeedSample, StaysNearASteadyRate) {
    for (const double rate : {300000.0, 30000.0}) {
        // Eight connections, each counting what arrived every 250 ms at its own moment.
        const auto eight = [rate](double t) {
            std::uint64_t total = 0;
            for (int c = 0; c < 8; ++c) {
                const double phase = c * 0.031;
                const double at = std::floor((t - phase) / 0.25) * 0.25 + phase;
                total += static_cast<std::uint64_t>(std::max(0.0, at) * rate / 8);
            }
            return total;
        };
        // One limited connection letting bytes through in pieces of 1/32 s.
        const auto pieces = [rate](double t) {
            const double piece = rate / 32;
            return static_cast<std::uint64_t>(std::floor(t * rate / piece) * piece);
        };
        // One connection counting what arrived every 250 ms.
        const auto one = [rate](double t) {
            return static_cast<std::uint64_t>(std::floor(t / 0.25) * 0.25 * rate);
        };
        EXPECT_LT(worst_error(rate, eight), 0.10) << rate;
        EXPECT_LT(worst_error(rate, pieces), 0.10) << rate;
        EXPECT_LT(worst_error(rate, one), 0.10) << rate;
    }
}

TEST(SpeedSample, FirstFigureAfterASecondAndRestarts) {
    const core::SteadyTime t0{};
    SpeedSample sample{.downloaded = 5000, .speed = 0.0, .at = t0};
    sample.record(5000 + 25000, t0 + 500ms);
    EXPECT_EQ(sample.speed, 0.0) << "half a second is too short for a figure";
    sample.record(5000 + 50000, t0 + 1s);
    EXPECT_DOUBLE_EQ(sample.speed, 50000.0);
    // A count that goes back (the download started over) starts a new figure.
    sample.record(1000, t0 + 2s);
    EXPECT_EQ(sample.speed, 0.0);
    sample.record(21000, t0 + 3s);
    EXPECT_DOUBLE_EQ(sample.speed, 20000.0);
}

}  // namespace
}  // namespace quillmar::engine
