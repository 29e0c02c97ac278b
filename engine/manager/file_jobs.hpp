#pragma once
// Work on a person's files that may wait on their disk (moves, renames' files, deletions, a
// restart's drop of old data, a finished run's leftovers, checksums), queued per disk on the
// runtime's disk queue, apart from the blocking pool the downloads write through: a disk that
// stops answering holds up only the jobs for it.
//
// Any thread, the state lock held or not; `folders` are the folders the job works in.
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async/runtime.hpp"
#include "engine/files/disk_of.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {

// Runs `job` later on the queue of the folders' disks; never on the calling thread. A job still
// queued when the runtime stops never runs.
inline void post_file_job(Manager& manager, std::span<const std::string> folders,
                          std::function<void()> job) {
    manager.runtime.disk_jobs().post(disk_of(folders), std::move(job));
}

// Awaits `fn()` run on the queue of the folders' disks.
template <class F>
auto run_file_job(Manager& manager, std::span<const std::string> folders, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    return core::run_on_disk(manager.runtime.disk_jobs(), disk_of(folders), std::move(fn));
}

}  // namespace quillmar::engine
