#pragma once
// The file work of moving a download to another folder or name, in the steps its journal
// (engine/store/file_moves.hpp) can finish or undo after a crash:
//
//   place_moved_files   the files arrive under their new names; the old ones stay where a
//                       copy was needed (another file system)
//   (the caller writes the row with the new place)
//   finish_file_move    the old files that were copied go
//   undo_file_move      instead of finishing: the new names go, the old ones stay or return
//
// A copy never shows under its final name before it is whole: it is written to a temporary
// file created only for it in the new folder, checked for its length, flushed to the disk, and
// only then renamed to the final name (never replacing a file). The holes of a partial file
// are not written, so a move needs only the room of what was fetched.
//
// Blocking: run on the runtime's blocking pool (or at the start, before anything runs).
#include <array>
#include <expected>
#include <filesystem>
#include <string>

#include "base/os_error.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"

namespace quillmar::engine {

// An unguessable token for the temporary names of one move's copies.
std::string new_move_token();

// How each of a move's files (the finished file, or the partial data then the resume state)
// reached its new name.
enum class Placed { absent, renamed, copied };
using Placements = std::array<Placed, 2>;

// Creates the new folder, then brings each of the move's files that exists to its new name:
// a rename, or a copy (the old file stays) where the rename cannot cross file systems.
// Errors: the folder's creation error as it is; "<target> already exists"; a failed copy with
// the context "copying to <target>" and the reason (a full disk among them). On failure what
// the call placed is put back.
std::expected<Placements, Error> place_moved_files(const FileMove& move);

// After the new place was recorded: deletes the old files that were copied and any temporary
// copy left. Without `placed` (the next start after a crash), an old file goes only when the
// file under the new name is a whole copy of it (another file of the same length and time),
// not something that took the name since. Error: "removing <old file>" with the reason;
// `removed_any` tells whether an old file went before it.
struct FinishFailure {
    Error error;
    bool removed_any = false;
};
std::expected<void, FinishFailure> finish_file_move(const FileMove& move,
                                                    const Placements* placed = nullptr);

// Instead of finishing: deletes temporary copies and the copies under the new names, and
// renames back what was renamed. Without `placed`, judged from what is there: a whole copy
// under the new name goes while the old file is there; a new name without the old one is
// renamed back. Error: the first thing that could not be put back (the files then stay where
// they are), e.g. "<old file> already exists".
std::expected<void, Error> undo_file_move(const FileMove& move, const Placements* placed = nullptr);

// Moves one file: the steps above without a journal. Errors as place_moved_files, and
// "removing <source>" when the source cannot be deleted after the copy (the copy goes again).
std::expected<void, Error> move_file(const std::filesystem::path& source,
                                     const std::filesystem::path& target);

// Moves a download's files from the path `source` to the path `target` (both the folder joined
// with the file name) without a journal: the finished file when `completed`, else
// "<path>.qmpart" and "<path>.qmstate"; a missing one is skipped. Both side files arrive or
// neither does.
std::expected<void, Error> move_download_files(const std::filesystem::path& source,
                                               const std::filesystem::path& target, bool completed);

// Callers of the moves describe system errors the same way.
using base::os_error_text;

}  // namespace quillmar::engine
