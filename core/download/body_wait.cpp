#include "core/download/body_wait.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmar::core {

DownloadError too_slow(const SpeedFloor& floor) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(floor.window).count();
    return DownloadError::http(
        HttpError{HttpErrorKind::Body, false,
                  fmt::format("the server sent less than {} bytes a second for {} seconds",
                              floor.bytes_per_second, seconds)});
}

asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 std::optional<SpeedFloor> floor, std::function<void()> on_step) {
    // The current window of the floor: where it began, in waited time and in bytes.
    Duration window_waited = watch.waited_by(steady_now());
    std::uint64_t window_bytes = response.body_received();
    for (;;) {
        const auto now = steady_now();
        Duration left = deadline;
        if (watch.waiting) {
            const auto from = std::max(watch.waiting_since, response.last_arrival());
            if (now - from >= deadline) {
                co_return;
            }
            left = from + deadline - now;
        }
        if (floor) {
            const auto waited = watch.waited_by(now);
            if (waited - window_waited >= floor->window) {
                const auto received = response.body_received();
                const auto seconds = std::chrono::duration<double>(waited - window_waited).count();
                if (static_cast<double>(received - window_bytes) <
                    static_cast<double>(floor->bytes_per_second) * seconds) {
                    watch.too_slow = true;
                    co_return;
                }
                window_waited = waited;
                window_bytes = received;
            }
        }
        co_await sleep_for(std::min(left, kCountStep));
        on_step();
    }
}

}  // namespace quillmar::core
