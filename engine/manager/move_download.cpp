#include "engine/manager/move_download.hpp"

#include <algorithm>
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
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/finished_marks.hpp"

namespace quillmar::engine {

namespace {

using FileJob = std::function<Result<void>()>;

// Runs file work as a job of the disks of `folders`; work that throws or is cancelled is an
// error.
asio::awaitable<Result<void>> run_move_job(Manager& manager, std::vector<std::string> folders,
                                           FileJob job) {
    try {
        co_return co_await run_file_job(manager, folders, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()));
    } catch (...) {
        co_return std::unexpected(Error("the file job failed"));
    }
}

// How writing the new place to the row came out.
enum class Recorded { written, removed, refused };

// Under the held `state`: the record and its row name `dir`/`name`. `removed` when the download
// went meanwhile; `refused`, with the store's error in `refused`, when the row write failed (the
// record then stays as it was, though the row may have landed all the same).
Recorded record_place(Manager& manager, ManagerState& st, std::int64_t id, const std::string& dir,
                      const std::string& name, const std::optional<FileMark>& moved_mark,
                      std::optional<Error>& refused) {
    const auto it = st.records.find(id);
    if (it == st.records.end()) {
        return Recorded::removed;
    }
    const DownloadRecord before = it->second;
    it->second.save_dir = dir;
    it->second.file_name = name;
    auto db = manager.db.lock();
    if (auto written = manager.write_row(st, *db, it->second); !written) {
        it->second = before;
        refused = std::move(written.error());
        return Recorded::refused;
    }
    st.names.note(it->second);
    if (moved_mark) {
        st.download_state[id].finished_mark = moved_mark;
        // Refused, the next start finds the old mark: a copied file then fails to match and is
        // kept as not the download's, never another file taken for it.
        (void)save_finished_mark(*db, id, *moved_mark);
    }
    return Recorded::written;
}

// The mark of a finished file that `move` brought to its new place: its copy's when it was
// copied, else its own (a rename keeps it). None when there was no file to move.
std::optional<FileMark> moved_mark(const FileMove& move) {
    if (!move.whole_file || !move.sources[0]) {
        return std::nullopt;
    }
    return move.copies[0] ? move.copies[0] : move.sources[0];
}

// One move's state, shared by its file jobs.
struct MoveWork {
    FileMove move;
    std::optional<std::uint64_t> finished_size;
    // The mark of the finished file as the download saved it: only that file moves.
    std::optional<FileMark> saved;
    MoveFolders folders;
    Placements placed{Placed::absent, Placed::absent};
    bool prepared = false;
};

// Whatever place each marked file may have reached: undoing by it touches only marked files.
Placements every_place(const FileMove& move) {
    Placements placed{Placed::absent, Placed::absent};
    for (std::size_t at = 0; at < placed.size(); ++at) {
        if (move.sources[at]) {
            placed[at] = move.copies[at] ? Placed::copied : Placed::renamed;
        }
    }
    return placed;
}

bool any_copied(const Placements& placed) {
    return std::ranges::any_of(placed, [](Placed p) { return p == Placed::copied; });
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
    // move alone (and those waiting for the same disk).
    // A named job: g++ 12 destroys a lambda temporary with owning captures twice inside
    // co_await.
    auto look = [folder] {
        NamesOnDisk seen;
        seen.look(folder);
        return seen;
    };
    const std::vector<std::string> target{folder};
    const NamesOnDisk on_disk = co_await run_file_job(*manager, target, std::move(look));
    auto work = std::make_shared<MoveWork>();
    FileMove& move = work->move;
    {
        auto st = manager->state.lock();
        if (auto busy = st->busy_error(id, "moving it")) {
            co_return std::unexpected(std::move(*busy));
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
        if (move.whole_file && it->second.total && *it->second.total >= 0) {
            work->finished_size = static_cast<std::uint64_t>(*it->second.total);
        }
        if (const auto* extra = st->find_state(id)) {
            work->saved = extra->finished_mark;
        }
        // Noted before any file changes: the next start finishes or undoes what a crash cuts
        // short, by what the row says.
        auto db = manager->db.lock();
        if (auto noted = insert_file_move(*db, move); !noted) {
            co_return std::unexpected(std::move(noted.error()).context("recording the move"));
        }
        st->work[id].moving = true;
        st->names_in_work.reserve(id, move.to_dir, move.to_name);
    }

    const std::vector<std::string> folders{move.from_dir, move.to_dir};
    // Where the files are when the work ends, and whether the journal's entry may go.
    bool files_moved = false;
    bool settled = true;
    Result<void> result;
    // 1. Both folders held; the old files marked and, across file systems, copied under their
    // temporary names. The marks reach the journal before any file takes a new name. Each job
    // is named before its await: temporaries inside a co_await expression are mishandled by
    // some compilers.
    for (int attempt = 0; attempt < 2; ++attempt) {
        FileJob prepare = [work]() -> Result<void> {
            if (!work->folders.from.valid()) {
                auto folders = open_move_folders(work->move);
                if (!folders) {
                    return std::unexpected(std::move(folders.error()));
                }
                work->folders = std::move(*folders);
            }
            auto done =
                prepare_file_move(work->move, work->folders, work->finished_size, &work->saved);
            work->prepared = done.has_value();
            return done;
        };
        result = co_await run_move_job(*manager, folders, std::move(prepare));
        if (result) {
            auto db = manager->db.lock();
            if (auto marked = mark_file_move(*db, move); !marked) {
                result = std::unexpected(std::move(marked.error()).context("recording the move"));
            }
        }
        if (!result) {
            // Copies made go; the entry with them once that is on the disk.
            FileJob drop = [work]() -> Result<void> {
                if (!work->folders.to.valid()) {
                    return {};
                }
                return undo_file_move(work->move, work->folders, work->placed);
            };
            settled = (co_await run_move_job(*manager, folders, std::move(drop))).has_value();
            break;
        }
        // 2. The files take their new names.
        auto needs_copy = std::make_shared<bool>(false);
        FileJob place = [work, needs_copy]() -> Result<void> {
            auto done = place_moved_files(work->move, work->folders);
            if (!done) {
                *needs_copy = done.error().needs_copy;
                return std::unexpected(std::move(done.error().error));
            }
            work->placed = *done;
            return {};
        };
        result = co_await run_move_job(*manager, folders, std::move(place));
        if (result) {
            break;
        }
        // What was placed went back; whatever holds the names now is not ours.
        FileJob undo = [work]() -> Result<void> {
            return undo_file_move(work->move, work->folders, every_place(work->move));
        };
        settled = (co_await run_move_job(*manager, folders, std::move(undo))).has_value();
        if (!*needs_copy || !settled) {
            break;
        }
        // One file system mounted at two places: copied like another one.
        work->folders.one_file_system = false;
        work->folders.one_folder = false;
    }
    if (result) {
        // 3. The row takes the new place.
        std::optional<Error> refused;
        Recorded recorded = Recorded::written;
        {
            auto st = manager->state.lock();
            recorded = record_place(*manager, *st, id, move.to_dir, move.to_name, moved_mark(move),
                                    refused);
        }
        if (recorded == Recorded::written) {
            files_moved = true;
            // 4. The old files that were copied go. One that cannot go stays noted for the next
            // start; the move itself stands as the row says.
            FileJob finish = [work]() -> Result<void> {
                auto done = finish_file_move(work->move, work->folders, work->placed);
                if (!done) {
                    return std::unexpected(std::move(done.error().error));
                }
                return {};
            };
            auto finished = co_await run_move_job(*manager, folders, std::move(finish));
            settled = finished.has_value();
            if (!finished) {
                // The download is where the row says, but the old file did not go: that is said,
                // not reported as a clean move.
                result = std::unexpected(Error(
                    "the download is in " + folder +
                    " now, but its old file was not removed: " + finished.error().one_line()));
            }
        } else if (recorded == Recorded::refused && any_copied(work->placed)) {
            // The row may have landed though the store says it did not: both copies stay, whole,
            // and the entry with them; the next start keeps the one the row names.
            settled = false;
            result = std::unexpected(std::move(*refused).context(
                "the new folder could not be recorded, so the download stays in " + move.from_dir +
                " (the copy in " + folder + " goes at the next start)"));
        } else {
            // Not recorded (refused, or the download was removed meanwhile: its deletion, or
            // the person keeping its files, looks for them in the old place): back they go.
            FileJob undo = [work] {
                return undo_file_move(work->move, work->folders, work->placed);
            };
            auto back = co_await run_move_job(*manager, folders, std::move(undo));
            // A refused row may have landed: the entry stays, and the next start points the
            // row back at the old place the files are in.
            settled = back.has_value() && recorded == Recorded::removed;
            if (recorded == Recorded::removed) {
                result = std::unexpected(
                    Error(back ? "the download was removed while it moved; its files stay in " +
                                     move.from_dir
                               : "the download was removed while it moved, and moving its files "
                                 "back failed (" +
                                     back.error().one_line() + "); they are in " + folder));
                files_moved = !back;
            } else if (back) {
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
    if (settled) {
        auto db = manager->db.lock();
        // Refused, the entry stays: the next start finds files and row agreeing and drops it.
        (void)delete_file_move(*db, id);
    }

    {
        auto st = manager->state.lock();
        auto work_entry = st->work.extract(id);
        st->names_in_work.release(id);
        if (work_entry && work_entry.mapped().pending_removal) {
            // Removed with its files during the move.
            auto& removed = *work_entry.mapped().pending_removal;
            if (files_moved) {
                removed.save_dir = move.to_dir;
                removed.file_name = move.to_name;
            }
            FinishedFiles saved;
            saved.emplace(id, SavedFile{.mark = files_moved && moved_mark(move)
                                                    ? moved_mark(move)
                                                    : work_entry.mapped().removed_mark});
            post_deletion(manager, plan_deletion(*st, std::span(&removed, 1), &saved), {id});
            if (!result && !files_moved) {
                result = Result<void>{};  // removed with its files, as asked
            }
        }
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
    co_return result;
}

std::vector<NotedFileMove> load_interrupted_moves(sqlite::Connection& db) {
    if (!prepare_file_moves(db)) {
        return {};
    }
    auto noted = load_file_moves(db);
    if (!noted) {
        return {};
    }
    return std::move(*noted);
}

void settle_interrupted_move(const std::weak_ptr<Manager>& weak, const NotedFileMove& entry,
                             DownloadRecords& records) {
    const std::int64_t id = entry.move.id;
    // The row is the word on how far the move came; the marks on which files are its own.
    const Recovery recovery = recover_file_move(entry.move, entry.recorded);
    const auto manager = weak.lock();
    if (!manager) {
        return;  // the entry stays: the next start settles it again
    }
    {
        auto st = manager->state.lock();
        DownloadRecord* record = nullptr;
        if (const auto it = st->records.find(id); it != st->records.end()) {
            record = &it->second;
        }
        {
            auto db = manager->db.lock();
            switch (recovery) {
                case Recovery::settled:
                    (void)delete_file_move(*db, id);
                    break;
                case Recovery::point_back:
                    // A row write that failed and landed all the same, the files put back. When
                    // the row cannot be pointed back now the entry stays for the next start;
                    // until then this run finds the files where they are, and the next write of
                    // the row records the place.
                    (void)point_row_back(*db, id, entry.move.from_dir, entry.move.from_name);
                    if (record != nullptr) {
                        record->save_dir = entry.move.from_dir;
                        record->file_name = entry.move.from_name;
                        st->names.note(*record);
                    }
                    if (const auto pending = st->pending_rows.find(id);
                        pending != st->pending_rows.end()) {
                        pending->second.record.save_dir = entry.move.from_dir;
                        pending->second.record.file_name = entry.move.from_name;
                    }
                    if (const auto copy = records.find(id); copy != records.end()) {
                        copy->second.save_dir = entry.move.from_dir;
                        copy->second.file_name = entry.move.from_name;
                    }
                    break;
                case Recovery::unsettled:
                    break;
            }
            // A finished file the move brought to the place the row names carries the mark
            // the move gave it.
            if (record != nullptr && record->status == DownloadStatus::completed &&
                entry.move.marked && moved_mark(entry.move) &&
                record->save_dir == entry.move.to_dir && record->file_name == entry.move.to_name) {
                st->download_state[id].finished_mark = moved_mark(entry.move);
                (void)save_finished_mark(*db, id, *moved_mark(entry.move));
            }
        }
        auto work = st->work.extract(id);
        st->names_in_work.release(id);
        if (work && work.mapped().pending_removal) {
            // Removed with its files while it was held: they go from where they are now.
            auto& removed = *work.mapped().pending_removal;
            if (recovery == Recovery::point_back) {
                removed.save_dir = entry.move.from_dir;
                removed.file_name = entry.move.from_name;
            }
            // Where the move left the file, the mark it gave it; else the one it had.
            const bool moved = removed.save_dir == entry.move.to_dir &&
                               removed.file_name == entry.move.to_name && entry.move.marked;
            FinishedFiles saved;
            saved.emplace(id, SavedFile{.mark = moved && moved_mark(entry.move)
                                                    ? moved_mark(entry.move)
                                                    : work.mapped().removed_mark});
            post_deletion(manager, plan_deletion(*st, std::span(&removed, 1), &saved), {id});
        }
    }
    pump_queue(*manager);
    manager->notify_downloads_changed();
}

}  // namespace quillmar::engine
