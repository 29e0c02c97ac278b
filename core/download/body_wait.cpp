/*
 * A read loop and its watcher, run side by side on one task, coordinate through BodyWatch.
 * wait_for_body brackets each wait with begin_wait/end_wait. watch_body wakes at most every
 * kCountStep and ends on the data deadline, a far-slower verdict from the meter, or a limit
 * arriving during a large-piece wait.
 */
#include "core/download/body_wait.hpp"

#include <algorithm>

namespace quillmar::core {

DownloadError too_slow() {
    return DownloadError::http(
        HttpError{HttpErrorKind::Body, false,
                  "the server sent this part far more slowly than the rest of the download"});
}

std::size_t body_wanted(const std::vector<SpeedLimiterHandle>& limiters, std::size_t piece) {
    // For example, piece 65536 with no limit in force gives 65536; under any limit, 1.
    return limited_piece_size(limiters) == 0 ? piece : 1;
}

asio::awaitable<void> wait_for_body(HttpResponse& response, BodyWatch& watch, std::size_t bytes) {
    watch.begin_wait(bytes);
    co_await response.wait_body(bytes);
    watch.end_wait();
}

asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 ConnectionMeter* meter,
                                 const std::vector<SpeedLimiterHandle>& limiters,
                                 std::function<void()> on_step) {
    for (;;) {
        const auto now = steady_now();
        Duration left = deadline;
        if (watch.waiting) {
            // A byte arriving resets the deadline, so a slow but steady body never times out.
            const auto from = std::max(watch.waiting_since, response.last_arrival());
            if (now - from >= deadline) {
                co_return;
            }
            // For example, a 30 s deadline with `from` 10 s ago leaves 20 s, and the sleep below
            // takes only 250 ms of it.
            left = from + deadline - now;
        }
        if (meter != nullptr && meter->step(watch.waited_by(now), response.body_received(), now)) {
            watch.too_slow = true;
            co_return;
        }
        co_await sleep_for(std::min(left, kCountStep));
        on_step();
        // The loop sits in its wait for a large piece (the watch runs on the loop's strand):
        // ending the race there loses nothing.
        if (watch.waiting && watch.wanted > 1 && limited_piece_size(limiters) != 0) {
            watch.limit_came = true;
            co_return;
        }
    }
}

}  // namespace quillmar::core
