#pragma once
// The file work of moving a download to another folder or name, in the steps its journal
// (engine/store/file_moves.hpp) can finish or undo after a crash:
//
//   open_move_folders   both folders, held from the first step to the last (the new one made)
//   prepare_file_move   the old files are looked at and marked; where the folders are on
//                       different file systems each is copied under a temporary name
//   (the caller records the marks in the journal)
//   place_moved_files   the files take their new names; copied old files stay
//   (the caller writes the row with the new place)
//   finish_file_move    the old files that were copied go
//   undo_file_move      instead of finishing: the new names go, the old ones stay or return
//
// Every name is reached through the held folders with the `*at` calls, so a folder on the way
// that someone swaps for a link later changes nothing; the walk that opens them refuses a link
// another user could have put there (FileErrc::unsafe_link). Each step flushes the folders it
// changed and fails when a flush fails: what the caller records next must not rest on entries a
// power cut takes.
//
// A copy never shows under its final name before it is whole: it is written to a temporary
// file created only for it in the new folder, checked for its length, flushed to the disk, and
// only then renamed to the final name (never replacing a file). The holes of a partial file
// are not written, so a move needs only the room of what was fetched.
//
// Recovery acts only on files carrying the marks the journal recorded: a file that someone
// else put under one of the names, however alike, is never deleted or moved.
//
// Blocking: run on the runtime's blocking pool (or at the start, before anything runs).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/held_folder.hpp"
#include "base/os_error.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"

struct stat;

namespace quillmar::engine {

// The mark of the file `st` describes (inode, length, modification time to the nanosecond).
FileMark mark_of(const struct stat& st);

// An unguessable token for the temporary names of one move's copies.
std::string new_move_token();

// How each of a move's files (the finished file, or the partial data then the resume state)
// reached its new name.
enum class Placed { absent, renamed, copied };
using Placements = std::array<Placed, 2>;

// The two folders of one move, held from its first step to its last.
struct MoveFolders {
    base::HeldFolder from;
    base::HeldFolder to;
    bool one_file_system = true;  // renames; else copies
    bool one_folder = false;      // the same folder: one flush covers both
};

// Opens the old folder and the new one (made when missing, 0755). Error: "<folder>: <reason>",
// a link on the way that another user could have placed among the reasons.
std::expected<MoveFolders, Error> open_move_folders(const FileMove& move);

// Looks at the old files through `folders`: each that exists must be a regular file of this
// user with one link (see base::owned_by_user); their marks go to `move.sources`. Across file
// systems each is copied (and flushed) under its temporary name in the new folder, its mark in
// `move.copies`. On failure the copies made go. Errors: "moving to <target>" (one file system)
// or "copying to <target>" with the reason: an old file that is a folder, a link, a FIFO,
// another user's file or one with another link, a failed copy (a full disk among them);
// "<target> already exists". With `saved`, a finished file (`whole_file`) must be the one the
// download saved (is_saved_file with `*saved`, its folder given: its times, length and links are
// the person's to change), else: "the file at <old file> is not the one this download saved",
// for a link, FIFO, socket or folder at the name too. `finished_size` is no longer consulted. An
// unfinished download with no file yet needs a new folder it can make files in: "moving to
// <target>" with the reason otherwise.
std::expected<void, Error> prepare_file_move(FileMove& move, MoveFolders& folders,
                                             std::optional<std::uint64_t> finished_size,
                                             const std::optional<FileMark>* saved = nullptr);

// Brings each prepared file to its new name without replacing anything, then flushes the folders.
// Each new name is looked at after its rename: another file that took the old name between the
// look and the rename (another user's hand in a folder they can write) goes back, and the move
// fails. Errors: "<target> already exists"; "<old file> changed while it was moved"; a rename
// that cannot cross (`needs_copy`: prepare again with copies); a failed flush. On failure what
// the call placed is put back.
struct PlaceFailure {
    Error error;
    bool needs_copy = false;
};
std::expected<Placements, PlaceFailure> place_moved_files(const FileMove& move,
                                                          const MoveFolders& folders);

// After the new place was recorded: deletes the old files that were copied, each only while it
// is the marked file, by what it is (remove_identified_at: another user's file swapped in at the
// name is never deleted), and flushes the old folder. Errors: "removing <old file>" with the
// reason; "<old file> changed while it was moved" when the marked file is no longer at its name
// (it stays wherever it went); `removed_any` tells whether an old file went before it.
struct FinishFailure {
    Error error;
    bool removed_any = false;
};
std::expected<void, FinishFailure> finish_file_move(const FileMove& move,
                                                    const MoveFolders& folders,
                                                    const Placements& placed);

// Instead of finishing: deletes the temporary copies and the marked copies under the new names,
// renames back what was renamed, and flushes both folders. Error: the first thing that could not
// be put back (the files then stay where they are), e.g. "<old file> already exists".
std::expected<void, Error> undo_file_move(const FileMove& move, const MoveFolders& folders,
                                          const Placements& placed);

// What the next start does with a journal entry: `recorded` is whether the row names the new
// place. Finishes or undoes by the marks. `point_back`: the row names the new place, the files
// are whole only in the old one; the row is to name the old place again. `unsettled`: a folder
// or file could not be looked at, changed or flushed; the entry stays for the next start.
enum class Recovery { settled, point_back, unsettled };
Recovery recover_file_move(const FileMove& move, bool recorded);

// Moves one file: the steps above without a journal. Errors as those steps, and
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
