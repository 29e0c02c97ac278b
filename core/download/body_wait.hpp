#pragma once
// Waiting for a response body: the data deadline, a stop token, and a regular look at what has
// arrived meanwhile. Engine runtime only.

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace quillmar::core {

enum class BodyWait {
    Ready,     // at least the wanted amount arrived, or the body ended or failed
    Stopped,   // the token fired
    TimedOut,  // nothing arrived for the whole deadline
};

// Waits until `min_bytes` of body are buffered (or the body ended or failed). The deadline is
// counted from the start of the wait and restarts with every byte that arrives, so a slow but
// steady body never times out while waiting for a large piece.
asio::awaitable<BodyWait> wait_for_body(HttpResponse& response, std::size_t min_bytes,
                                        Duration deadline, CancellationToken token);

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
