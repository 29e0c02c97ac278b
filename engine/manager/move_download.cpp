#include "engine/manager/move_download.hpp"

#include <exception>
#include <span>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"

namespace quillmar::engine {

namespace {

// Runs the file job on the blocking pool; a job that throws or is cancelled is an error.
asio::awaitable<Result<void>> run_file_job(Manager& manager, std::filesystem::path source,
                                           std::filesystem::path target, bool completed) {
    // The job owns its paths; named before the await (temporaries inside a co_await
    // expression are mishandled by some compilers).
    auto job = [source = std::move(source), target = std::move(target), completed] {
        return move_download_files(source, target, completed);
    };
    try {
        co_return co_await core::spawn_blocking(manager.runtime.blocking_executor(),
                                                std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()));
    } catch (...) {
        co_return std::unexpected(Error("the file job failed"));
    }
}

}  // namespace

asio::awaitable<Result<void>> move_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                            std::string folder_text) {
    const std::string folder(trim_unicode_whitespace(folder_text));
    if (folder.empty()) {
        co_return std::unexpected(Error("choose a folder"));
    }
    if (!is_full_path(folder)) {
        co_return std::unexpected(not_a_full_path("the folder", folder));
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
        new_name = unique_file_name(*st, id, folder, it->second.file_name);
        st->work[id].moving = true;
        record = it->second;
    }

    const auto old_path = join_path(record.save_dir, record.file_name);
    const auto new_path = join_path(folder, new_name);
    const bool completed = record.status == DownloadStatus::completed;
    Result<void> result = co_await run_file_job(*manager, old_path, new_path, completed);

    // Where the files are when the work ends.
    bool files_moved = result.has_value();
    if (result) {
        std::optional<Error> refused;
        {
            auto st = manager->state.lock();
            const auto it = st->records.find(id);
            if (it != st->records.end()) {
                const DownloadRecord before = it->second;
                it->second.save_dir = folder;
                it->second.file_name = new_name;
                auto db = manager->db.lock();
                if (auto written = manager->write_row(*st, *db, it->second); !written) {
                    it->second = before;
                    refused = std::move(written.error());
                }
                st->names.note(it->second);
            }
        }
        if (refused) {
            // The row still names the old place, and it is what the next start reads: the
            // files go back there. The download stays marked as moving meanwhile.
            auto back = co_await run_file_job(*manager, new_path, old_path, completed);
            if (back) {
                files_moved = false;
                result = std::unexpected(std::move(*refused).context(
                    "the new folder could not be recorded, so the files were moved back to " +
                    record.save_dir));
            } else {
                result = std::unexpected(std::move(*refused).context(
                    "the new folder could not be recorded, and moving the files back failed (" +
                    back.error().one_line() + "); they are in " + folder));
                // This run finds them where they are; the next successful write of the row
                // records the place.
                auto st = manager->state.lock();
                if (const auto it = st->records.find(id); it != st->records.end()) {
                    it->second.save_dir = folder;
                    it->second.file_name = new_name;
                    st->names.note(it->second);
                }
            }
        }
    }

    {
        auto st = manager->state.lock();
        auto work = st->work.extract(id);
        if (work && work.mapped().pending_removal) {
            // Removed with its files during the move.
            auto& removed = *work.mapped().pending_removal;
            if (files_moved) {
                removed.save_dir = folder;
                removed.file_name = new_name;
            }
            post_deletion(manager, plan_deletion(*st, std::span(&removed, 1)), {id});
        }
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
    co_return result;
}

}  // namespace quillmar::engine
