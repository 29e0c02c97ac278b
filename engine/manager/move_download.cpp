#include "engine/manager/move_download.hpp"

#include <exception>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"

namespace quillmar::engine {

asio::awaitable<Result<void>> move_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                            std::string folder_text) {
    const std::string folder(trim_unicode_whitespace(folder_text));
    if (folder.empty()) {
        co_return std::unexpected(Error("choose a folder"));
    }
    DownloadRecord record;
    std::string new_name;
    {
        auto st = manager->state.lock();
        if (st->is_busy(id)) {
            co_return std::unexpected(Error("pause the download before moving it"));
        }
        const auto it = st->records.find(id);
        if (it == st->records.end()) {
            co_return std::unexpected(no_download(id));
        }
        if (same_path(it->second.save_dir, folder)) {
            co_return Result<void>{};
        }
        new_name = unique_file_name(st->records, id, folder, it->second.file_name);
        st->work[id].moving = true;
        record = it->second;
    }

    // The job owns its paths; named before the await (temporaries inside a co_await
    // expression are mishandled by some compilers).
    auto job = [source = join_path(record.save_dir, record.file_name),
                target = join_path(folder, new_name),
                completed = record.status == DownloadStatus::completed] {
        return move_download_files(source, target, completed);
    };
    Result<void> result;
    try {
        result =
            co_await core::spawn_blocking(manager->runtime.blocking_executor(), std::move(job));
    } catch (const std::exception& e) {
        result = std::unexpected(Error(e.what()));
    } catch (...) {
        result = std::unexpected(Error("the file job failed"));
    }

    {
        auto st = manager->state.lock();
        auto work = st->work.extract(id);
        if (work && work.mapped().pending_removal) {
            // Removed with its files during the move.
            auto& removed = *work.mapped().pending_removal;
            if (result) {
                removed.save_dir = folder;
                removed.file_name = new_name;
            }
            delete_download_files(removed, st->records);
        }
        const auto it = st->records.find(id);
        if (result && it != st->records.end()) {
            it->second.save_dir = folder;
            it->second.file_name = new_name;
            auto db = manager->db.lock();
            // The record in memory wins; the next successful write of the row catches up.
            (void)manager->write_row(*st, *db, it->second);
        }
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
    co_return result;
}

}  // namespace quillmar::engine
