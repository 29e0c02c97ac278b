#include "core/download/body_wait.hpp"

#include <algorithm>

namespace quillmar::core {

DownloadError too_slow() {
    return DownloadError::http(
        HttpError{HttpErrorKind::Body, false,
                  "the server sent this part far more slowly than the rest of the download"});
}

asio::awaitable<void> watch_body(const HttpResponse& response, BodyWatch& watch, Duration deadline,
                                 ConnectionMeter* meter, std::function<void()> on_step) {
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
        if (meter != nullptr && meter->step(watch.waited_by(now), response.body_received(), now)) {
            watch.too_slow = true;
            co_return;
        }
        co_await sleep_for(std::min(left, kCountStep));
        on_step();
    }
}

}  // namespace quillmar::core
