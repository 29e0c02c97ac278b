#pragma once
// The table `file_moves` of quillmar.db: the journal of a download's files on their way from
// one folder or name to another (a move, a rename). An entry is written before the first file
// changes and dropped once the files and the row agree; in between, the download's row itself
// says how far the change came: while it names the old place the change is undone, once it
// names the new place it is finished. The next start does either for what a crash cut short.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// What tells one file the move handles from any other that takes its name later: its inode
// number, length and modification time to the nanosecond. The device number is left out: some
// file systems (btrfs) get another one at each mount; a mark is only ever compared with a file
// found in the folder it was taken in, or in one on the same file system.
struct FileMark {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileMark&) const = default;
};
using FileMarks = std::array<std::optional<FileMark>, 2>;

// One download's files going from `from_dir`/`from_name` to `to_dir`/`to_name`: the finished
// file itself (`whole_file`) or the side files "<name>.qmpart" and "<name>.qmstate". Copies
// across file systems are made under a temporary name in the new folder that `token` makes
// unguessable; a change without copies (a rename) has an empty token.
//
// `sources` are the marks of the old files (the finished file, or the partial data then the
// resume state) taken before any of them changed, `copies` those of the copies the move made
// under their temporary names; `marked` says they were recorded. Recovery acts only on files
// that carry these marks: a file someone else put under one of the names is left alone.
// Entries of earlier versions, and those written before the files were looked at, have none.
struct FileMove {
    std::int64_t id = 0;
    std::string from_dir;
    std::string from_name;
    std::string to_dir;
    std::string to_name;
    bool whole_file = false;
    std::string token;
    bool marked = false;
    FileMarks sources{};
    FileMarks copies{};

    bool operator==(const FileMove&) const = default;
};

// An entry as the next start finds it.
struct NotedFileMove {
    FileMove move;
    // The download's row names the new place: the change was recorded and is finished, not
    // undone. For a download removed with its files (no row), its pending deletion names the
    // new place. False when neither names it.
    bool recorded = false;
};

// Creates the table when missing, and gives a table of an earlier version the mark columns.
std::expected<void, Error> prepare_file_moves(sqlite::Connection& db);

// Notes the change before its files are touched; replaces an earlier entry of the download.
std::expected<void, Error> insert_file_move(sqlite::Connection& db, const FileMove& move);

// Records the marks of `move` (its sources and copies) in its entry, before any file under a
// new name is made from them.
std::expected<void, Error> mark_file_move(sqlite::Connection& db, const FileMove& move);

// Points the row of download `id` back at `dir`/`name` and drops its entry, in one transaction.
std::expected<void, Error> point_row_back(sqlite::Connection& db, std::int64_t id,
                                          const std::string& dir, const std::string& name);

// The files and the row agree: the entry goes. An id without an entry is no error.
std::expected<void, Error> delete_file_move(sqlite::Connection& db, std::int64_t id);

// Every entry in id order, with what the download's row says. Needs the tables `downloads` and
// `pending_deletions`.
std::expected<std::vector<NotedFileMove>, Error> load_file_moves(sqlite::Connection& db);

}  // namespace quillmar::engine
