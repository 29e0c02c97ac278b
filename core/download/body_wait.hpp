#pragma once
// Watching a response body while a read loop takes it: the data deadline, the speed floor, and a
// regular look at what has arrived meanwhile. Engine runtime only.

#include "core/async/clock.hpp"
#include "core/download/connection_rates.hpp"
#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillmar::core {

// What a read loop and watch_body tell each other. Touched only by the task that runs both.
struct BodyWatch {
    bool waiting = false;      // the loop waits for body
    SteadyTime waiting_since;  // since when, on the clock seam
    Duration waited{};         // the loop's earlier waits for body, added up
    bool too_slow = false;     // set by watch_body when it ended for a far slower window

    void begin_wait() {
        waiting = true;
        waiting_since = steady_now();
    }
    void end_wait() {
        waited += steady_now() - waiting_since;
        waiting = false;
    }
    // All the time the loop has spent waiting for body, up to `now`.
    Duration waited_by(SteadyTime now) const {
        return waiting ? waited + (now - waiting_since) : waited;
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
// of the body far slower (then sets `watch.too_slow`). Meanwhile calls `on_step` every
// kCountStep. Race it with the read loop (first_of), which then needs no deadline of its own.
asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 ConnectionMeter* meter, std::function<void()> on_step);

}  // namespace quillmar::core
