#include "engine/manager/removal.hpp"

#include <utility>

#include "engine/files/placement.hpp"
#include "engine/manager/queue.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files) {
    {
        auto state = manager.state.lock();
        if (!state->records.contains(id)) {
            return {};
        }
        // Row first: a download that vanished from the list while its row stayed would keep
        // running out of the person's reach and come back at the next start.
        {
            auto db = manager.db.lock();
            if (auto deleted = delete_download_row(*db, id); !deleted) {
                return deleted;
            }
        }
        auto removed = state->records.extract(id);
        state->download_state.erase(id);
        auto* work = state->find_work(id);
        if (work != nullptr && work->run) {
            work->run->cancel();
        }
        if (delete_files) {
            // A run or a move still uses the files: whoever ends it deletes them, where they
            // are by then.
            if (state->is_busy(id)) {
                work->pending_removal = std::move(removed.mapped());
            } else {
                delete_download_files(removed.mapped(), state->records);
            }
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

}  // namespace quillmar::engine
