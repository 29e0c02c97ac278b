/*
 * Enters a new download: checks that the folder is a full path and reads the names already on disk
 * without any lock, then under one hold of `state` picks a free name, inserts the row under `db`,
 * and records the download with its headers in memory. Only after that hold ends does it pump the
 * queue and notify the list.
 */
#include "engine/manager/new_download.hpp"

#include <utility>
#include <vector>

#include "core/async/clock.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/queue.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

std::expected<std::int64_t, Error> enter_new_download(Manager& manager, DownloadRecord record,
                                                      std::vector<HttpHeader> headers) {
    if (!is_full_path(record.save_dir)) {
        return std::unexpected(not_a_full_path("the folder", record.save_dir));
    }
    // Before the lock: a folder that stopped answering holds up this call alone.
    NamesOnDisk on_disk;
    on_disk.look(record.save_dir);
    std::int64_t id = 0;
    {
        // One hold of `state` from the name choice to the entry keeps the name reserved.
        auto state = manager.state.lock();
        record.file_name =
            unique_file_name(*state, 0, record.save_dir, record.file_name, nullptr, &on_disk);
        record.added_at = core::unix_millis_now();
        InsertedDownload inserted;
        {
            auto db = manager.db.lock();
            auto done = insert_download(*db, record, headers, manager.protection);
            // A failed insert returns before anything is noted in `state`, so memory stays as it
            // was.
            if (!done) {
                return std::unexpected(std::move(done.error()));
            }
            inserted = *done;
        }
        id = inserted.id;
        // The id comes from the inserted row, so the name note and the map key match the stored
        // row.
        record.id = id;
        state->names.note(record);
        state->records.insert_or_assign(id, std::move(record));
        // Only downloads that have headers get a `download_state` entry here.
        if (!headers.empty()) {
            auto& extra = state->download_state[id];
            extra.headers = std::move(headers);
            extra.headers_withheld = inserted.headers_withheld;
        }
    }
    // The state lock was released when the block above closed, so pumping and notifying never run
    // under it.
    pump_queue(manager);
    manager.notify_downloads_changed();
    return id;
}

}  // namespace quillmar::engine
