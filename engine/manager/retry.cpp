#include "engine/manager/retry.hpp"

#include <chrono>

#include "core/async/clock.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"

namespace quillmar::engine {

std::optional<ArmedRetry> arm_auto_retry(ManagerState& state, std::int64_t id,
                                         const core::DownloadError& error, std::int64_t now_ms) {
    auto& attempts = state.retry_attempts[id];  // every failure creates the count
    if (!state.settings.auto_retry || !error.is_transient() ||
        attempts >= auto_retry_delays.size()) {
        return std::nullopt;
    }
    const std::uint64_t delay = auto_retry_delays[attempts];
    ++attempts;
    const std::int64_t deadline = now_ms + static_cast<std::int64_t>(delay) * 1000;
    state.retry_deadlines[id] = deadline;
    return ArmedRetry{.delay_seconds = delay, .deadline = deadline};
}

asio::awaitable<void> auto_retry_timer(std::weak_ptr<Manager> weak, std::uint64_t delay_seconds,
                                       std::int64_t id, std::int64_t deadline) {
    co_await core::sleep_for(std::chrono::seconds(delay_seconds));
    const auto manager = weak.lock();
    if (!manager) {
        co_return;
    }
    {
        auto state = manager->state.lock();
        const auto pending = state->retry_deadlines.find(id);
        if (pending == state->retry_deadlines.end() || pending->second != deadline) {
            co_return;  // withdrawn or replaced by a later retry
        }
        state->retry_deadlines.erase(pending);
        const auto found = state->records.find(id);
        if (state->shutting_down || found == state->records.end() ||
            found->second.status != DownloadStatus::failed) {
            co_return;
        }
        found->second.status = DownloadStatus::queued;
        auto db = manager->db.lock();
        (void)manager->write_row(*state, *db, found->second);  // memory wins over the row
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
}

}  // namespace quillmar::engine
