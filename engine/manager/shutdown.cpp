#include "engine/manager/shutdown.hpp"

#include <vector>

#include "core/async/cancellation.hpp"
#include "engine/manager/manager.hpp"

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
    for (;;) {
        if (nothing_running(*manager)) {
            co_return;
        }
        if (core::steady_now() >= deadline) {
            co_return;
        }
        co_await core::sleep_for(kShutdownPollStep);
    }
}

}  // namespace quillmar::engine
