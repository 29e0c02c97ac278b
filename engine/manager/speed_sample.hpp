#pragma once
// The live speed figure of a running download, from the byte counts its attempt reports.
// Values: whoever holds the manager's state lock.

#include "core/async/clock.hpp"

#include <cstdint>
#include <optional>

namespace quillmar::engine {

struct SpeedSample {
    std::uint64_t downloaded = 0;  // bytes at the last sample
    double speed = 0.0;            // bytes per second; 0.0 = no figure yet
    core::SteadyTime at{};         // time of the last sample (monotonic)

    // Where the stretch being measured began: the last figure, or before the first one the
    // last sample before bytes came.
    std::optional<core::SteadyTime> since;
    std::uint64_t since_bytes = 0;
    // Before a figure: when bytes first came, and the count then.
    struct Arrival {
        core::SteadyTime at;
        std::uint64_t bytes = 0;
    };
    std::optional<Arrival> first_arrival;
    bool shown = false;  // a figure was shown since the sample began
    // When bytes last came, and how far apart they usually come (smoothed).
    std::optional<core::SteadyTime> last_arrival;
    std::optional<core::Duration> arrival_gap;
    // The last stretch was far above (1) or below (-1) the figure; the next one, from this
    // point on, tells whether the rate changed.
    int far_side = 0;
    core::Duration stretch{};  // the least length of the stretch being measured
    core::SteadyTime far_at{};
    std::uint64_t far_bytes = 0;
    // A limit over the download changed: the next report starts a stretch whose growth alone is
    // the next figure (`following`).
    bool limit_moved = false;
    bool following = false;

    // Takes the byte count reported at `now`. The figure is recomputed at most every half second
    // from the growth since the last one, smoothed as 0.6 of the figure before and 0.4 of the new
    // growth: the bursts in which a shared limit hands bytes out even out, and the figures of the
    // downloads sharing it add up to what they all take. Two stretches in a row that are both
    // more than three times above or below the figure are a change of rate (a new limit, a
    // stall): the figure is then their growth alone, so it follows within a second or two;
    // smoothing alone would leave a fall to a twentieth several times too high for seconds. The
    // first figure comes a second after the last sample without bytes, once bytes came twice: the
    // growth since they first came over the time since (the wait before the first byte is no
    // part of it); after a stall, the growth since the figure went, a second after it went. A
    // stretch that brought nothing while bytes are not yet overdue (they come
    // far apart, as pieces of a slow link) waits for them rather than counting as a fall. A
    // figure of nothing is none. A count that goes back (a restart from nothing) starts afresh.
    void record(std::uint64_t bytes, core::SteadyTime now);
    // A limit over the download changed (its own, or the one all share): the rate is known to
    // have moved, so the figure follows the first stretch after it instead of smoothing the
    // change in over several.
    void limit_changed() { limit_moved = true; }

    // The figure to show at `now`: `speed`, falling once nothing has come for longer than bytes
    // usually leave between them (a second to a few), and nothing after 10 s without any. The
    // figure above waits for a stretch to end before it moves, and one burst after a stall
    // makes that stretch long.
    double figure(core::SteadyTime now) const;

  private:
    void recompute(std::uint64_t bytes, core::SteadyTime now);
    void stalled(core::SteadyTime now);
};

}  // namespace quillmar::engine
