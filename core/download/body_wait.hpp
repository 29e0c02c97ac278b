#pragma once
// Watching a response body while a read loop takes it: the data deadline, the speed floor, and a
// regular look at what has arrived meanwhile. Engine runtime only.

#include "core/async/clock.hpp"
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
    bool too_slow = false;     // set by watch_body when it ended for the speed floor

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

// The least a server must send, judged over `window` of time spent waiting for it: time the
// reader spends in its own speed limit or on the disk does not count against the server.
struct SpeedFloor {
    std::uint64_t bytes_per_second = 0;
    Duration window{};
};

// Below this a segment's server is left for a fresh connection. 512 bytes a second is far below
// any real link even shared by many connections (a server dripping a byte every few seconds
// would keep a download at 99 % for days); 30 s of waiting gives a connection time to start.
inline constexpr SpeedFloor kSegmentSpeedFloor{512, std::chrono::seconds(30)};

// The error of a body that stayed under `floor`: an Http error of the body kind (transient).
DownloadError too_slow(const SpeedFloor& floor);

// How often a loop that waits for a large piece counts what has arrived meanwhile, so that
// progress and speed move with the bytes rather than in steps of a piece.
inline constexpr Duration kCountStep = std::chrono::milliseconds(250);

// Completes once the read loop has waited for body for the whole `deadline`, counted from the
// later of the start of its wait and the last byte that arrived (a slow but steady body never
// times out while the loop waits for a large piece), or, with a `floor`, once the body brought
// less than the floor over one of its windows (then sets `watch.too_slow`). Meanwhile calls
// `on_step` every kCountStep. Race it with the read loop (first_of), which then needs no
// deadline of its own.
asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 std::optional<SpeedFloor> floor, std::function<void()> on_step);

}  // namespace quillmar::core
