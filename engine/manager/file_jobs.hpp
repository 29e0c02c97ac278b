#pragma once
// Work on a person's files that may wait on their disk (moves, renames' files, deletions, a
// restart's drop of old data, a finished run's leftovers, checksums), queued per disk on the
// runtime's disk queue, apart from the blocking pool the downloads write through: a disk that
// stops answering holds up only the jobs for it.
//
// Any thread, the state lock held or not; `folders` are the folders the job works in. A job counts
// against the disk of each (see find_disks): it waits while any of them is busy.
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/files/disk_of.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {

// Runs `job` later on the queue of the folders' disks; never on the calling thread. A job still
// queued when the runtime stops never runs.
inline void post_file_job(Manager& manager, std::span<const std::string> folders,
                          std::function<void()> job) {
    core::DiskQueue* queue = &manager.runtime.disk_jobs();
    find_disks(*queue, std::vector<std::string>(folders.begin(), folders.end()),
               [queue, job = std::move(job)](std::vector<std::string> disks) mutable {
                   queue->post(std::move(disks), std::move(job));
               });
}

namespace detail {

// Posts a job to the queue of the folders' disks once they are known. Only pointers: g++ 12
// mishandles a coroutine argument that owns a string.
struct FolderJobPost {
    core::DiskQueue* queue;
    const std::vector<std::string>* folders;
    template <class Job>
    void operator()(Job job) const {
        find_disks(*queue, *folders,
                   [queue = queue, job = std::move(job)](std::vector<std::string> disks) mutable {
                       queue->post(std::move(disks), std::move(job));
                   });
    }
};

}  // namespace detail

// Awaits `fn()` run on the queue of the folders' disks.
template <class F>
auto run_file_job(Manager& manager, std::span<const std::string> folders, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    const std::vector<std::string> copy(folders.begin(), folders.end());
    co_return co_await core::detail::run_posted(
        detail::FolderJobPost{&manager.runtime.disk_jobs(), &copy}, std::move(fn));
}

}  // namespace quillmar::engine
