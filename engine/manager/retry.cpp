/*
 * Arms and fires automatic retries: arm_auto_retry counts the attempt and stores a deadline in the
 * download's extra state; auto_retry_timer sleeps, relocks, and requeues the download only while
 * that same deadline is stored and the record is still failed, then pumps the queue outside the
 * lock.
 */
#include "engine/manager/retry.hpp"

#include <chrono>

#include "core/async/clock.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"

namespace quillmar::engine {

std::optional<ArmedRetry> arm_auto_retry(ManagerState& state, std::int64_t id,
                                         const core::DownloadError& error, std::int64_t now_ms) {
    auto& extra = state.download_state[id];
    // A download with no count starts at zero; the count stays until a completed run resets it.
    auto& attempts = extra.retry_attempts.emplace(extra.retry_attempts.value_or(0));
    if (!state.settings.auto_retry || !error.is_transient() ||
        attempts >= auto_retry_delays.size()) {
        return std::nullopt;
    }
    const std::uint64_t delay = auto_retry_delays[attempts];
    ++attempts;
    // Example: the third retry (attempts 2) waits 60 seconds, so the deadline is now_ms plus
    // 60000.
    const std::int64_t deadline = now_ms + static_cast<std::int64_t>(delay) * 1000;
    extra.retry_deadline = deadline;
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
        auto* extra = state->find_state(id);
        if (extra == nullptr || extra->retry_deadline != deadline) {
            co_return;  // withdrawn or replaced by a later retry
        }
        // Cleared before the status checks, so this retry is spent even when it requeues nothing.
        extra->retry_deadline.reset();
        const auto found = state->records.find(id);
        if (state->shutting_down || found == state->records.end() ||
            found->second.status != DownloadStatus::failed) {
            co_return;
        }
        found->second.status = DownloadStatus::queued;
        auto db = manager->db.lock();
        (void)manager->save_row(*state, *db, found->second);  // memory wins over the row
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
}

}  // namespace quillmar::engine
