#pragma once
// The live speed figure of a running download, from the byte counts its attempt reports.
// Values: whoever holds the manager's state lock.

#include "core/async/clock.hpp"

#include <cstdint>
#include <deque>
#include <optional>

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
    // When the samples first showed the fall of the rate that they show now.
    std::optional<core::SteadyTime> falling_since;

    // Takes the byte count reported at `now`. The speed is the growth over the last five
    // seconds, so it follows the real rate rather than the steps in which an attempt counts
    // bytes, and the time left computed from it holds still. When the last second's growth departs
    // from the rate before it by more than twice or half, and by more than the largest step in
    // which bytes came, the rate changed (a new limit, a stall, a server that sped up): the
    // window then starts a second ago (after a fall, a second after the fall was first seen), so
    // the figure follows within a second or two. A figure appears once the samples span one second;
    // a count that goes back (a restart from nothing) starts afresh.
    void record(std::uint64_t bytes, core::SteadyTime now);

  private:
    void restart_at_a_change(core::SteadyTime now);
};

}  // namespace quillmar::engine
