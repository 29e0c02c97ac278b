#include "core/download/body_wait.hpp"

#include <algorithm>

namespace quillmar::core {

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
