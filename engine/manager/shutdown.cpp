#include "engine/manager/shutdown.hpp"

#include <algorithm>
#include <vector>

#include "core/async/cancellation.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/row_writes.hpp"

namespace quillmar::engine {
namespace {

bool nothing_running(Manager& manager) {
    return manager.state.lock()->running_count() == 0;
}

}  // namespace

asio::awaitable<void> shutdown(std::shared_ptr<Manager> manager) {
    std::vector<core::CancellationToken> tokens;
    {
        auto st = manager->state.lock();
        // Without this, every stopped download's run would pump the queue and start the next
        // queued download, which the end of the process would then cut off mid-transfer.
        st->shutting_down = true;
        for (const auto& [id, work] : st->work) {
            if (work.run) {
                tokens.push_back(*work.run);
            }
        }
    }
    // Cancelled outside the lock: a token's callbacks run on this thread.
    for (const auto& token : tokens) {
        token.cancel();
    }
    const core::SteadyTime deadline = core::steady_now() + kShutdownWaitLimit;
    while (!nothing_running(*manager) && core::steady_now() < deadline) {
        co_await core::sleep_for(kShutdownPollStep);
    }
    // The rows the database refused so far get what is left of the time.
    (void)co_await write_pending_rows_within(
        *manager, std::max(deadline - core::steady_now(), core::Duration::zero()),
        kShutdownPollStep);
    // The process may end without closing the connection, which would leave the log as long
    // as the busiest moment made it.
    auto db = manager->db.lock();
    (void)db->checkpoint_truncate();
}

}  // namespace quillmar::engine
