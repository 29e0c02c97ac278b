#pragma once
// Automatic retry: a download that failed with a transient error goes back into the queue on
// its own after a delay that grows with each retry, up to ten times in a row.
//
// arm_auto_retry runs inside the run task's final critical section (state lock held);
// auto_retry_timer is a task on the engine runtime holding only a weak manager reference.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/errors/download_error.hpp"

namespace quillmar::engine {

class Manager;
struct ManagerState;

// Delay in seconds before the retry, indexed by the attempt count before it is armed.
inline constexpr std::array<std::uint64_t, 10> auto_retry_delays = {10,  30,  60,  120, 300,
                                                                    300, 600, 600, 900, 900};

struct ArmedRetry {
    std::uint64_t delay_seconds = 0;
    std::int64_t deadline = 0;  // Unix milliseconds; identifies this retry
};

// Records a failure of download `id` and arms a retry when the setting `auto_retry` is on, the
// error is transient and fewer than ten retries were armed in a row. `now_ms` is the wall clock
// in Unix milliseconds. Called with the state lock held.
std::optional<ArmedRetry> arm_auto_retry(ManagerState& state, std::int64_t id,
                                         const core::DownloadError& error, std::int64_t now_ms);

// Sleeps for the delay (monotonic clock seam), then, when the download still waits for this
// very retry (its deadline entry equals `deadline`) and is failed, queues it and pumps.
asio::awaitable<void> auto_retry_timer(std::weak_ptr<Manager> manager, std::uint64_t delay_seconds,
                                       std::int64_t id, std::int64_t deadline);

}  // namespace quillmar::engine
