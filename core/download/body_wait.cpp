#include "core/download/body_wait.hpp"

#include <algorithm>

namespace quillmar::core {

asio::awaitable<BodyWait> wait_for_body(HttpResponse& response, std::size_t min_bytes,
                                        Duration deadline, CancellationToken token) {
    const auto started = steady_now();
    for (;;) {
        const auto from = std::max(started, response.last_arrival());
        const auto now = steady_now();
        if (now - from >= deadline) {
            co_return BodyWait::TimedOut;
        }
        auto waited = co_await with_cancel(
            token, with_timeout(from + deadline - now, response.wait_body(min_bytes)));
        if (!waited) {
            co_return BodyWait::Stopped;
        }
        if (*waited) {
            co_return BodyWait::Ready;
        }
        // The deadline passed, but bytes may have arrived meanwhile: look again.
    }
}

asio::awaitable<void> watch_body(const HttpResponse& response, const BodyWatch& watch,
                                 Duration deadline, std::function<void()> on_step) {
    for (;;) {
        Duration left = deadline;
        if (watch.waiting) {
            const auto from = std::max(watch.waiting_since, response.last_arrival());
            const auto now = steady_now();
            if (now - from >= deadline) {
                co_return;
            }
            left = from + deadline - now;
        }
        co_await sleep_for(std::min(left, kCountStep));
        on_step();
    }
}

}  // namespace quillmar::core
