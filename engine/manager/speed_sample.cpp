#include "engine/manager/speed_sample.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillmar::engine {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kFirstFigure = 1s;
constexpr core::Duration kRecompute = 500ms;
constexpr double kKeep = 0.6;  // of the figure before, at each recompute
// A stretch this many times below the figure is far from it.
constexpr double kFar = 3.0;
// A stretch is long enough to judge once it spans this many of the usual spacings between
// arrivals: sparse bursts would otherwise swing the figure from nothing to many times the rate.
constexpr double kGaps = 2.0;
// Silence that ends a figure, when it is also this many usual spacings.
constexpr core::Duration kStalled = 10s;
constexpr double kStallGaps = 4.0;
// The longest silence a shown figure holds before it falls.
constexpr core::Duration kUsualMost = 4s;

double per_second(std::uint64_t bytes, core::Duration span) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

double seconds(core::Duration span) {
    return std::chrono::duration<double>(span).count();
}

}  // namespace

void SpeedSample::record(std::uint64_t bytes, core::SteadyTime now) {
    if (bytes < downloaded || now < at) {
        *this = SpeedSample{.downloaded = bytes, .speed = 0.0, .at = now};
    }
    if (!since) {
        since = at;
        since_bytes = downloaded;
    }
    if (bytes > downloaded) {
        if (last_arrival) {
            const auto gap = now - *last_arrival;
            arrival_gap = arrival_gap ? std::chrono::duration_cast<core::Duration>(
                                            *arrival_gap * kKeep + gap * (1.0 - kKeep))
                                      : gap;
        }
        last_arrival = now;
    }
    if (std::exchange(limit_moved, false) && speed != 0.0) {
        // What came before this report came partly at the old rate.
        since = now;
        since_bytes = bytes;
        far_side = 0;
        following = true;
        downloaded = bytes;
        at = now;
        return;
    }
    const auto span = now - *since;
    if (speed == 0.0 && shown) {
        // After a stall, a second after bytes came again: from those bytes on when more came
        // since, as at the start; else (pieces of a slow link) the growth since the last bytes
        // before the stall.
        if (bytes > since_bytes && !first_arrival) {
            first_arrival = {now, bytes};
        } else if (!first_arrival || now - first_arrival->at < kFirstFigure) {
        } else if (bytes > first_arrival->bytes) {
            speed = per_second(bytes - first_arrival->bytes, now - first_arrival->at);
            since = now;
            since_bytes = bytes;
        } else {
            speed = per_second(bytes - since_bytes, span);
            // The spacing is not known yet: it may be as long as the stall or much shorter.
            arrival_gap = span / 2;
            since = now;
            since_bytes = bytes;
        }
    } else if (speed == 0.0) {
        if (bytes == since_bytes) {
            // Nothing yet: the first figure waits for a second from the last sample without
            // bytes.
            since = now;
        } else if (!first_arrival && span >= kFirstFigure) {
            // Bytes came after a second: their rate over it.
            speed = per_second(bytes - since_bytes, span);
            shown = true;
            since = now;
            since_bytes = bytes;
        } else if (!first_arrival) {
            first_arrival = {now, bytes};
        } else if (span >= kFirstFigure && bytes > first_arrival->bytes) {
            // From the first arrival on: its bytes may have gathered for longer than it seems.
            speed = per_second(bytes - first_arrival->bytes, now - first_arrival->at);
            shown = true;
            since = now;
            since_bytes = bytes;
            far_side = 0;
        }
    } else if (const auto span_now = now - (far_side != 0 ? far_at : *since);
               span_now >= kRecompute &&
               (span_now >=
                    std::min(stretch, std::chrono::duration_cast<core::Duration>(
                                          arrival_gap.value_or(core::Duration::zero()) * kGaps)) ||
                static_cast<double>(bytes - (far_side != 0 ? far_bytes : since_bytes)) >=
                    kFar * speed * seconds(stretch))) {
        // A stretch ends early once it brought far more than the figure expects of all of it
        // (the rate rose).
        recompute(bytes, now);
        const auto silence = now - last_arrival.value_or(*since);
        if (speed != 0.0 && silence >= kStalled &&
            seconds(silence) >=
                seconds(arrival_gap.value_or(core::Duration::zero())) * kStallGaps) {
            stalled(now);
        }
    }
    downloaded = bytes;
    at = now;
}

double SpeedSample::figure(core::SteadyTime now) const {
    if (speed == 0.0 || !last_arrival || now <= *last_arrival) {
        return speed;
    }
    const double silence = seconds(now - *last_arrival);
    if (silence >= seconds(kStalled)) {
        return 0.0;
    }
    const double usual = std::clamp(seconds(arrival_gap.value_or(core::Duration::zero())) * kGaps,
                                    seconds(kFirstFigure), seconds(kUsualMost));
    return silence <= usual ? speed : speed * usual / silence;
}

void SpeedSample::stalled(core::SteadyTime now) {
    // When bytes come again, their rate may count from the last that came before, and the stall
    // is no spacing of arrivals.
    speed = 0.0;
    far_side = 0;
    since = last_arrival.value_or(now);
    last_arrival.reset();
    arrival_gap.reset();
    first_arrival.reset();
}

void SpeedSample::recompute(std::uint64_t bytes, core::SteadyTime now) {
    // The next stretch's length is set now, so that when it ends does not hang on its arrivals.
    stretch = std::chrono::duration_cast<core::Duration>(
        arrival_gap.value_or(core::Duration::zero()) * kGaps);
    const auto side_of = [this](double rate) {
        return rate * kFar < speed ? -1 : 0;
    };
    const double latest = per_second(bytes - since_bytes, now - *since);
    if (following) {
        // The first stretch after a change of limit, a second long so that a shared limit's
        // bursts even out in it; one that brought nothing yet waits on.
        if (bytes > since_bytes && now - *since >= kFirstFigure) {
            following = false;
            speed = latest;
            since = now;
            since_bytes = bytes;
        }
        return;
    }
    double keep = kKeep;
    if (far_side == 0) {
        if (const int side = side_of(latest); side != 0) {
            // Far from the figure: the next stretch tells a change from a burst.
            far_side = side;
            far_at = now;
            far_bytes = bytes;
            return;
        }
    } else {
        const double next = per_second(bytes - far_bytes, now - far_at);
        const int side = std::exchange(far_side, 0);
        if (side_of(next) == side) {
            // The first far stretch may still hold bytes of the old rate; this one is all new.
            speed = next;
            since_bytes = bytes;
            since = now;
            if (speed == 0.0) {
                stalled(now);
            }
            return;
        }
        keep *= kKeep;  // two stretches
    }
    speed = keep * speed + (1.0 - keep) * latest;
    since = now;
    since_bytes = bytes;
}

}  // namespace quillmar::engine
