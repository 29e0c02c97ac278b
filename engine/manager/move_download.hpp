#pragma once
// Moving a download that is not running to another folder, with its finished file or its
// side files, and recording the new folder and name.
//
// Every move is noted in the store's journal (engine/store/file_moves.hpp) before its files
// change: the files are placed under the new names (copies keep the old files), the row takes
// the new place, the old copied files go, and the note goes. A crash anywhere in between is
// finished or undone at the next start, by what the row says.
//
// A task on the engine runtime; the file work runs as one job on the blocking pool. Takes the
// manager's state lock itself, twice, never across the file job.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/manager/manager.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// Moves download `id` into `folder` (trimmed; stored as trimmed, not normalised), under a
// free name there. Errors: "choose a folder", "the folder \"<folder>\" is not a full path",
// "pause the download before moving it" (running or already moving), "no download <id>",
// "recording the move" with the store's error, and those of open_move_folders,
// prepare_file_move and place_moved_files (a link another user could have placed in the way,
// an old file that is not the download's). A folder that is the same by same_path changes
// nothing. While the files move, its work entry says `moving`: the queue pump skips it and a
// second move is refused.
//
// The outcome reported is what the row says. When the row write fails it may still have landed:
// copies then stay in both folders with the journal's entry, renamed files go back, and the move
// fails with the store's error; the next start settles it by what the row then says. An old file
// that cannot be deleted after the row took the new place leaves the move done, the file noted
// for the next start. A download removed (keeping its files) while it moved has its files put
// back and the move fails: "the download was removed while it moved; its files stay in <old>".
asio::awaitable<Result<void>> move_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                            std::string folder);

// At the start, from the database alone: every move or rename that the journal still notes,
// with what the download's row (or a removal's pending deletion) says. Creates the journal's
// table when missing. None when the journal cannot be read: its entries stay for the next start.
std::vector<NotedFileMove> load_interrupted_moves(sqlite::Connection& db);

// After the list is open, on the start-up's own thread (blocking for as long as a folder does
// not answer), one entry of load_interrupted_moves, whose download the start has held back as
// moving: its files are finished when the row names the new place and undone otherwise,
// touching only files that carry the marks the journal recorded; a download removed with its
// files (no row) has its files where its pending deletion looks for them. A row that names the
// new place while the files are whole only in the old one (a row write reported failed that
// landed) is pointed back at the old place, in the row and in the record. The entry goes once
// its files are settled and flushed; one that cannot be settled now stays for the next start.
// Then the download is released (and its files deleted when it was removed with them
// meanwhile) and the list told. `records`, the start's copy, follows the record. Nothing is
// recorded when the manager has gone meanwhile.
void settle_interrupted_move(const std::weak_ptr<Manager>& manager, const NotedFileMove& entry,
                             DownloadRecords& records);

}  // namespace quillmar::engine
