#pragma once
// The manager operation that takes a download out of the list, and the deletion of removed
// downloads' files that follows it: planned under the state lock, carried out without it, and
// recorded in the store until the files are gone, so that a crash in between orphans nothing
// (the next start finishes it).
//
// remove_download: synchronous; any thread (the UI's thread through the API), never with the
// state lock held. It takes `state` (then `db` inside it), releases it, and only then pumps the
// queue, notifies the download list and deletes the files.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "engine/files/placement.hpp"
#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

// Takes the download out of the list, the store and the state; stops it when it runs; deletes
// its files on request (for a running one when its task has ended). Unknown ids are ignored.
// The row goes first: when it cannot be deleted nothing else changes.
std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files);

// Under the held `state`: the deletion of the `removed` downloads' files, decided against the
// downloads that stay, whose names no new download takes until the deletion has released them.
// With `noted`, the finished files go only while they are the files noted there.
FileDeletion plan_deletion(ManagerState& state, std::span<const DownloadRecord> removed,
                           const FinishedFiles* noted = nullptr);

// Without the state lock: deletes what `plan` names, then drops the pending-deletion entries of
// `ids` (the removed downloads the plan was made for) and releases their names. When the store
// refuses, the names stay reserved until the next start deletes the files again.
void carry_out_deletion(Manager& manager, const FileDeletion& plan,
                        std::span<const std::int64_t> ids);

// carry_out_deletion as a file job of the plan's disks (post_file_job), for as long as the manager
// lives; what it does not reach is left to the next start. Any thread, the state lock held or not.
void post_deletion(const std::shared_ptr<Manager>& manager, FileDeletion plan,
                   std::vector<std::int64_t> ids);

// At start-up, for the entries a removal left in the store: reserves their names and deletes
// their files as a file job, keeping every name that a download in the list holds. A
// finished file goes only while it is the file noted; an entry that noted none keeps it.
void finish_pending_deletions(const std::shared_ptr<Manager>& manager,
                              std::vector<PendingDeletion> pending);

// After start-up, on a thread of its own: deletes the resume state that a kill left beside the
// file of a download whose row says completed (the row lands before the state file goes). Only
// our own regular files go, and none of a name an unfinished download in that folder holds.
// `records` are those the start loaded; `checked` hears each completed one once its folder is
// done with, so that it may run again (until then the queue holds it back), with, for those
// in `unmarked` (completed with no mark recorded), the mark of the file at its name when that
// is a regular file of this user with one link.
using FolderChecked = std::function<void(std::int64_t, const std::optional<FileMark>&)>;
void drop_finished_state_files(const DownloadRecords& records,
                               const std::unordered_set<std::int64_t>& unmarked = {},
                               const FolderChecked& checked = {});

// After start-up, on the start-up's thread: deletes the temporaries that a kill during a save of
// its resume state left beside a download that has not finished (only our own regular files).
// A download running by then clears its own when it starts; any other is held back from
// starting while its folder's go, so that no new run's save loses its file.
void drop_stray_state_temporaries(const std::weak_ptr<Manager>& manager,
                                  const DownloadRecords& records);

}  // namespace quillmar::engine
