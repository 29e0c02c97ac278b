#pragma once
// Watching a response body while a read loop takes it: the data deadline, and a regular look at
// what has arrived meanwhile. Engine runtime only.

#include "core/async/clock.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace quillmar::core {

// What a read loop tells watch_body. Touched only by the task that runs both.
struct BodyWatch {
    bool waiting = false;      // the loop waits for body
    SteadyTime waiting_since;  // since when, on the clock seam
};

// How often a loop that waits for a large piece counts what has arrived meanwhile, so that
// progress and speed move with the bytes rather than in steps of a piece.
inline constexpr Duration kCountStep = std::chrono::milliseconds(250);

// Completes once the read loop has waited for body for the whole `deadline`, counted from the
// later of the start of its wait and the last byte that arrived (a slow but steady body never
// times out while the loop waits for a large piece). Meanwhile calls `on_step` every kCountStep.
// Race it with the read loop (first_of), which then needs no deadline of its own.
asio::awaitable<void> watch_body(const HttpResponse& response, const BodyWatch& watch,
                                 Duration deadline, std::function<void()> on_step);

}  // namespace quillmar::core
