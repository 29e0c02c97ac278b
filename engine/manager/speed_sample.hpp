#pragma once
// The live speed figure of a running download, from the byte counts its attempt reports.
// Values: whoever holds the manager's state lock.

#include "core/async/clock.hpp"

#include <cstdint>
#include <deque>

namespace quillmar::engine {

struct SpeedSample {
    std::uint64_t downloaded = 0;  // bytes at the last sample
    double speed = 0.0;            // bytes per second; 0.0 = no figure yet
    core::SteadyTime at{};         // time of the last sample (monotonic)

    struct Point {
        core::SteadyTime at;
        std::uint64_t bytes = 0;
    };
    // Recent samples, oldest first, spanning a little more than the speed window.
    std::deque<Point> window;

    // Takes the byte count reported at `now`. The speed is the growth over the last five
    // seconds, so it follows the real rate rather than the steps in which an attempt counts
    // bytes, and the time left computed from it holds still. A figure appears once the samples
    // span one second; a count that goes back (a restart from nothing) starts afresh.
    void record(std::uint64_t bytes, core::SteadyTime now);
};

}  // namespace quillmar::engine
