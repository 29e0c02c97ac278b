#pragma once
// Watching a response body while a read loop takes it: the data deadline, the speed floor, a
// regular look at what has arrived meanwhile, and a limit that comes in while the loop waits for
// a large piece. Engine runtime only.

#include "core/async/clock.hpp"
#include "core/download/connection_rates.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillmar::core {

// What a read loop and watch_body tell each other. Touched only by the task that runs both.
struct BodyWatch {
    bool waiting = false;      // the loop waits for body
    std::size_t wanted = 0;    // how many bytes it waits for
    SteadyTime waiting_since;  // since when, on the clock seam
    Duration waited{};         // the loop's earlier waits for body, added up
    bool too_slow = false;     // set by watch_body when it ended for a far slower window
    // Set by watch_body when it ended because a limit came in while the loop waited for a
    // large piece: the loop is to be started again, and then takes bytes as they arrive.
    bool limit_came = false;

    void begin_wait(std::size_t bytes) {
        waiting = true;
        wanted = bytes;
        waiting_since = steady_now();
    }
    void end_wait() {
        if (waiting) {
            waited += steady_now() - waiting_since;
            waiting = false;
        }
    }
    // All the time the loop has spent waiting for body, up to `now`.
    Duration waited_by(SteadyTime now) const {
        return waiting ? waited + (now - waiting_since) : waited;
    }
};

// The least a read loop waits for before it takes body: `piece` without a limit (large pieces,
// few hand-overs), a single byte under one, so the limiters pace the bytes as they arrive and
// the count follows them.
std::size_t body_wanted(const std::vector<SpeedLimiterHandle>& limiters, std::size_t piece);

// Waits until `bytes` of body have arrived (or the body ended), noting the wait in `watch`.
asio::awaitable<void> wait_for_body(HttpResponse& response, BodyWatch& watch, std::size_t bytes);

// The bytes of one answer that count as received: what has arrived, whether taken yet or not
// (under a limit the client lets bytes in only as fast as the limiters allow). Touched only by
// the task that reads the answer.
struct ArrivalCount {
    std::uint64_t counted = 0;  // counted as received

    // Counts bytes up to `total`; the increase (0 when `total` is not past the count).
    std::uint64_t count_up_to(std::uint64_t total) {
        if (total <= counted) {
            return 0;
        }
        return total - std::exchange(counted, total);
    }
};

// The error of an answer that came far more slowly than the download's others or than its own
// connection before (see ConnectionMeter): an Http error of the body kind (transient).
DownloadError too_slow();

// How often a loop that waits for a large piece counts what has arrived meanwhile, so that
// progress and speed move with the bytes rather than in steps of a piece.
inline constexpr Duration kCountStep = std::chrono::milliseconds(250);

// Completes once the read loop has waited for body for the whole `deadline`, counted from the
// later of the start of its wait and the last byte that arrived (a slow but steady body never
// times out while the loop waits for a large piece), or, with a `meter`, once it judged a window
// of the body far slower (then sets `watch.too_slow`), or once one of `limiters` has a rate
// while the loop waits for more than a byte (then sets `watch.limit_came`). Meanwhile calls
// `on_step` every kCountStep. Race it with the read loop (first_of), which then needs no
// deadline of its own.
asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 ConnectionMeter* meter,
                                 const std::vector<SpeedLimiterHandle>& limiters,
                                 std::function<void()> on_step);

}  // namespace quillmar::core
