// Run control: pause, resume, restart, scheduling, the per-download limit, the schedule's
// start on demand, and the engine's shutdown before the UI quits.

#include <memory>
#include <utility>

#include "core/async/runtime.hpp"
#include "engine/bridge/functions/download_functions.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/shutdown.hpp"
#include "engine/runtime_api/engine_task.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge {

namespace {

Error not_initialized() {
    return Error(manager_not_initialized);
}

// Runs `operation` on the manager in the slot, or gives the refusal every function here gives
// without one.
template <class Operation>
Result<void> on_manager(Operation operation) {
    // The local shared_ptr keeps the manager alive until `operation` returns, even if the slot is
    // emptied meanwhile.
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(not_initialized());
    }
    // The operation's own result, success or refusal, is passed back unchanged.
    return operation(*manager);
}

// Wraps engine::shutdown in the Result shape that await_engine_task expects; it reports success
// whenever the shutdown finishes.
asio::awaitable<Result<void>> stop_downloads(std::shared_ptr<Manager> manager) {
    co_await engine::shutdown(std::move(manager));
    co_return Result<void>{};
}

}  // namespace

Result<void> pause_download(std::int64_t id) {
    return on_manager([id](Manager& m) { return engine::pause_download(m, id); });
}

Result<void> resume_download(std::int64_t id) {
    return on_manager([id](Manager& m) { return engine::resume_download(m, id); });
}

Result<void> pause_downloads(std::vector<std::int64_t> ids) {
    // Capturing `ids` by reference is sound because on_manager calls the lambda before returning,
    // while `ids` still lives.
    return on_manager([&](Manager& m) { return engine::pause_downloads(m, ids); });
}

Result<void> resume_downloads(std::vector<std::int64_t> ids) {
    return on_manager([&](Manager& m) { return engine::resume_downloads(m, ids); });
}

Result<void> restart_download(std::int64_t id) {
    return on_manager([id](Manager& m) { return engine::restart_download(m, id); });
}

Result<void> set_scheduled(std::int64_t id, bool scheduled) {
    return on_manager([&](Manager& m) { return engine::set_scheduled(m, id, scheduled); });
}

Result<void> set_speed_limit(std::int64_t id, std::int64_t bytes_per_second) {
    return on_manager([&](Manager& m) { return engine::set_speed_limit(m, id, bytes_per_second); });
}

Result<void> set_scheduled_downloads(std::vector<std::int64_t> ids, bool scheduled) {
    return on_manager(
        [&](Manager& m) { return engine::set_scheduled_downloads(m, ids, scheduled); });
}

Result<void> set_speed_limits(std::vector<std::int64_t> ids, std::int64_t bytes_per_second) {
    return on_manager(
        [&](Manager& m) { return engine::set_speed_limits(m, ids, bytes_per_second); });
}

Result<void> start_schedule_now() {
    return on_manager([](Manager& m) {
        // start_schedule_now gives no result, so reaching this line counts as success.
        engine::start_schedule_now(m);
        return Result<void>{};
    });
}

asio::awaitable<Result<void>> shutdown() {
    std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        co_return std::unexpected(not_initialized());
    }
    // The strand is taken before `manager` is moved into the work lambda, after which the local
    // pointer is empty.
    auto runtime = manager->runtime.make_strand();
    // Named before the await: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto work = [manager = std::move(manager)]() mutable {
        return stop_downloads(std::move(manager));
    };
    // The stop runs on the manager's strand; this coroutine resumes with its Result once every
    // download has been stopped.
    co_return co_await await_engine_task<void>(runtime, std::move(work));
}

}  // namespace quillmar::engine::bridge
