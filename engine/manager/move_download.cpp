#include "engine/manager/move_download.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/async/runtime.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/store/file_moves.hpp"

namespace quillmar::engine {

namespace {

using FileJob = std::function<Result<void>()>;

// Runs file work on the blocking pool; work that throws or is cancelled is an error.
asio::awaitable<Result<void>> run_file_job(Manager& manager, FileJob job) {
    try {
        co_return co_await core::spawn_blocking(manager.runtime.blocking_executor(),
                                                std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()));
    } catch (...) {
        co_return std::unexpected(Error("the file job failed"));
    }
}

// Under the held `state`: the record and its row name `dir`/`name`. False, with the store's
// error in `refused`, when the row cannot be written (the record then stays as it was).
bool record_place(Manager& manager, ManagerState& st, std::int64_t id, const std::string& dir,
                  const std::string& name, std::optional<Error>& refused) {
    const auto it = st.records.find(id);
    if (it == st.records.end()) {
        return false;
    }
    const DownloadRecord before = it->second;
    it->second.save_dir = dir;
    it->second.file_name = name;
    auto db = manager.db.lock();
    if (auto written = manager.write_row(st, *db, it->second); !written) {
        it->second = before;
        refused = std::move(written.error());
        return false;
    }
    st.names.note(it->second);
    return true;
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
    // The target folder is listed before the lock: one that stopped answering holds up this
    // move alone.
    const NamesOnDisk on_disk =
        co_await core::spawn_blocking(manager->runtime.blocking_executor(), [folder] {
            NamesOnDisk seen;
            seen.look(folder);
            return seen;
        });
    FileMove move;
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
        move = FileMove{
            .id = id,
            .from_dir = it->second.save_dir,
            .from_name = it->second.file_name,
            .to_dir = folder,
            .to_name = unique_file_name(*st, id, folder, it->second.file_name, nullptr, &on_disk),
            .whole_file = it->second.status == DownloadStatus::completed,
            .token = new_move_token()};
        // Noted before any file changes: the next start finishes or undoes what a crash cuts
        // short, by what the row says.
        auto db = manager->db.lock();
        if (auto noted = insert_file_move(*db, move); !noted) {
            co_return std::unexpected(std::move(noted.error()).context("recording the move"));
        }
        st->work[id].moving = true;
    }

    // 1. The files arrive under the new names; copies leave the old files in place.
    // Each job is named before its await: temporaries inside a co_await expression are
    // mishandled by some compilers.
    auto placed = std::make_shared<Placements>();
    FileJob place = [move, placed]() -> Result<void> {
        auto done = place_moved_files(move);
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        *placed = *done;
        return {};
    };
    Result<void> result = co_await run_file_job(*manager, std::move(place));
    // Where the files are when the work ends, and whether the row says the same.
    bool files_moved = false;
    bool settled = true;
    if (result) {
        // 2. The row takes the new place.
        std::optional<Error> refused;
        {
            auto st = manager->state.lock();
            files_moved = record_place(*manager, *st, id, move.to_dir, move.to_name, refused);
        }
        if (files_moved) {
            // 3. The old files that were copied go.
            auto removed_any = std::make_shared<bool>(false);
            FileJob finish = [move, placed, removed_any]() -> Result<void> {
                auto done = finish_file_move(move, placed.get());
                if (!done) {
                    *removed_any = done.error().removed_any;
                    return std::unexpected(std::move(done.error().error));
                }
                return {};
            };
            auto finished = co_await run_file_job(*manager, std::move(finish));
            if (!finished) {
                result = std::move(finished);
                if (*removed_any) {
                    // Whole in the new place, the rest of the old files left: the next start
                    // deletes them.
                    settled = false;
                } else {
                    // Nothing old went: back to the old place, the row first.
                    auto st = manager->state.lock();
                    files_moved =
                        !record_place(*manager, *st, id, move.from_dir, move.from_name, refused);
                    // Refused too: the move stands, and the next start deletes the old files.
                    settled = !files_moved;
                }
            }
        }
        // Not recorded (refused, or the download was removed meanwhile: its deletion looks
        // for the files in the old place): back they go.
        if (!files_moved) {
            FileJob undo = [move, placed] {
                return undo_file_move(move, placed.get());
            };
            auto back = co_await run_file_job(*manager, std::move(undo));
            if (!back) {
                settled = false;
            }
            if (refused && result) {
                if (back) {
                    result = std::unexpected(std::move(*refused).context(
                        "the new folder could not be recorded, so the files were moved back to " +
                        move.from_dir));
                } else {
                    result = std::unexpected(std::move(*refused).context(
                        "the new folder could not be recorded, and moving the files back "
                        "failed (" +
                        back.error().one_line() + "); they are in " + folder));
                    // This run finds them where they are; the next successful write of the
                    // row records the place, and until then the journal's entry stays.
                    files_moved = true;
                    auto st = manager->state.lock();
                    if (const auto it = st->records.find(id); it != st->records.end()) {
                        it->second.save_dir = move.to_dir;
                        it->second.file_name = move.to_name;
                        st->names.note(it->second);
                    }
                }
            }
        }
    }
    if (settled) {
        auto db = manager->db.lock();
        // Refused, the entry stays: the next start finds files and row agreeing and drops it.
        (void)delete_file_move(*db, id);
    }

    {
        auto st = manager->state.lock();
        auto work = st->work.extract(id);
        if (work && work.mapped().pending_removal) {
            // Removed with its files during the move.
            auto& removed = *work.mapped().pending_removal;
            if (files_moved) {
                removed.save_dir = move.to_dir;
                removed.file_name = move.to_name;
            }
            post_deletion(manager, plan_deletion(*st, std::span(&removed, 1)), {id});
        }
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
    co_return result;
}

void finish_interrupted_moves(sqlite::Connection& db) {
    if (!prepare_file_moves(db)) {
        return;
    }
    auto noted = load_file_moves(db);
    if (!noted) {
        return;
    }
    for (const NotedFileMove& entry : *noted) {
        // The row is the word on how far the move came.
        const bool done = entry.recorded ? finish_file_move(entry.move).has_value()
                                         : undo_file_move(entry.move).has_value();
        if (done) {
            (void)delete_file_move(db, entry.move.id);
        }
    }
}

}  // namespace quillmar::engine
