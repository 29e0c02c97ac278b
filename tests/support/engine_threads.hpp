#pragma once
// Whether every engine thread of a runtime still runs its tasks: a thread held by a call that
// waits (on a mount that stopped answering, say) never runs the tasks placed on it.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/async/runtime.hpp"

namespace quillmar::test {

// Spawns `tasks` tasks (spread over the engine threads in turn) and returns how many of them
// ran within `limit`.
inline int tasks_run_on_every_thread(core::Runtime& rt, int tasks,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < tasks; ++i) {
        rt.spawn([](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
            count->fetch_add(1);
            co_return;
        }(ran));
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ran->load() < tasks && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ran->load();
}

}  // namespace quillmar::test
