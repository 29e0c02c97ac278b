#pragma once
// Operations on many downloads at once: entering new ones, pausing, resuming, scheduling,
// limiting their speed and removing.
//
// Each does what the operation on one download does, for every download it is given, as one
// change: one hold of `state`, the rows in one transaction (every row changes, or none does,
// also when the process dies in between), then one pump of the queue and one notification.
// Ids without a download are skipped: the list the person acted on may be a moment old.
//
// Synchronous; any thread, never with the state lock held. The removal may take long with
// files to delete (while other calls go on): the engine API runs it off the UI's thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine {

// A download to enter: as enter_new_download takes it.
struct NewDownload {
    DownloadRecord record;
    std::vector<HttpHeader> headers;
};

// Enters the downloads in order, each under the free name left by those before it. One result
// per download: its id, or why it was refused (a folder that is not a full path; the store's
// error, which refuses every download the failed transaction held).
std::vector<std::expected<std::int64_t, Error>> enter_new_downloads(
    Manager& manager, std::vector<NewDownload> downloads);

// As pause_download for each. Running downloads are told to stop only once the others are
// paused: a stop frees a slot, and the queue pump must not fill it with a download this pause
// is about to reach. When the store refuses, nothing changes and nothing is stopped.
std::expected<void, Error> pause_downloads(Manager& manager, std::span<const std::int64_t> ids);

// As resume_download for each; the queue is pumped once, after all of them are queued.
std::expected<void, Error> resume_downloads(Manager& manager, std::span<const std::int64_t> ids);

// As set_scheduled for each: queued, paused or failed downloads become scheduled (with
// `scheduled`), scheduled ones paused (without).
std::expected<void, Error> set_scheduled_downloads(Manager& manager,
                                                   std::span<const std::int64_t> ids,
                                                   bool scheduled);

// As set_speed_limit for each: one limit for all of them (0 or negative: none).
std::expected<void, Error> set_speed_limits(Manager& manager, std::span<const std::int64_t> ids,
                                            std::int64_t bytes_per_second);

// What a removal leaves to do on the disk once the downloads are out of the list: the files of
// those removed with their files that no work holds any more (and the .ts their conversions
// made their files from). Nothing for a removal without files: what such a removal leaves (a
// finished run's resume state, a conversion's .ts) goes by a file job of its own.
struct RemovedFiles {
    FileDeletion deletion;
    std::vector<std::int64_t> deleted;
    std::vector<std::shared_ptr<ConvertedInput>> converted;
    // The folders the deletion works in.
    std::vector<std::string> folders;

    bool empty() const {
        return deletion.files.empty() && deletion.leftover_folders.empty() && deleted.empty() &&
               converted.empty();
    }
};

// As remove_download for each, without the disk: the rows go first, all together (with a note
// of the files to delete, on request); when the store refuses, nothing changes. Only then are
// the downloads taken out of the list and their runs stopped, the queue pumped and the list
// notified. The files to delete now are returned, for delete_removed_files.
std::expected<RemovedFiles, Error> take_out_downloads(Manager& manager,
                                                      std::span<const std::int64_t> ids,
                                                      bool delete_files);

// Blocking, without the state lock: deletes what take_out_downloads left.
void delete_removed_files(Manager& manager, RemovedFiles& files);

// take_out_downloads, then delete_removed_files on the calling thread: with `delete_files`, the
// files are gone when the call returns. Without, the call touches no disk.
std::expected<void, Error> remove_downloads(Manager& manager, std::span<const std::int64_t> ids,
                                            bool delete_files);

}  // namespace quillmar::engine
