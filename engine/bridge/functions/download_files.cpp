// remove_download, rename_download, set_download_url and move_download: the manager's
// operations behind the slot check. The move runs as a task on the manager's runtime; the
// bridge task only waits for it.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/bridge/functions/download_functions.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/runtime_api/engine_task.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge {

namespace {

Error not_initialized() {
    return Error(manager_not_initialized);
}

// The downloads leave the list, the store and their runs without the disk; only the deletion of
// their files, when asked for, waits as a file job of their disks. A removal without files
// answers whatever its folders' disks are doing.
asio::awaitable<Result<void>> remove_in_pool(std::shared_ptr<Manager> manager,
                                             std::vector<std::int64_t> ids, bool delete_files) {
    auto taken = engine::take_out_downloads(*manager, ids, delete_files);
    if (!taken) {
        co_return std::unexpected(std::move(taken.error()));
    }
    if (taken->empty()) {
        co_return Result<void>{};
    }
    const std::vector<std::string> folders = taken->folders;
    auto job = [manager, files = std::move(*taken)]() mutable -> Result<void> {
        engine::delete_removed_files(*manager, files);
        return {};
    };
    co_return co_await run_file_job(*manager, folders, std::move(job));
}

}  // namespace

Result<void> remove_download(std::int64_t id, bool delete_files) {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(not_initialized());
    }
    return engine::remove_download(*manager, id, delete_files);
}

asio::awaitable<Result<void>> remove_downloads(std::vector<std::int64_t> ids, bool delete_files) {
    std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        co_return std::unexpected(not_initialized());
    }
    auto runtime = manager->runtime.make_strand();
    // Named before the await: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto work = [manager = std::move(manager), ids = std::move(ids), delete_files]() mutable {
        return remove_in_pool(std::move(manager), std::move(ids), delete_files);
    };
    co_return co_await await_engine_task<void>(runtime, std::move(work));
}

Result<void> rename_download(std::int64_t id, std::string name) {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(not_initialized());
    }
    return engine::rename_download(*manager, id, name);
}

Result<void> set_download_url(std::int64_t id, std::string url) {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(not_initialized());
    }
    return engine::set_download_url(*manager, id, url);
}

asio::awaitable<Result<void>> move_download(std::int64_t id, std::string folder) {
    std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        co_return std::unexpected(not_initialized());
    }
    auto runtime = manager->runtime.make_strand();
    // Named before the await: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto work = [manager = std::move(manager), id, folder = std::move(folder)]() mutable {
        return engine::move_download(std::move(manager), id, std::move(folder));
    };
    co_return co_await await_engine_task<void>(runtime, std::move(work));
}

}  // namespace quillmar::engine::bridge
