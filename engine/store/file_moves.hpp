#pragma once
// The table `file_moves` of quillmar.db: the journal of a download's files on their way from
// one folder or name to another (a move, a rename). An entry is written before the first file
// changes and dropped once the files and the row agree; in between, the download's row itself
// says how far the change came: while it names the old place the change is undone, once it
// names the new place it is finished. The next start does either for what a crash cut short.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// One download's files going from `from_dir`/`from_name` to `to_dir`/`to_name`: the finished
// file itself (`whole_file`) or the side files "<name>.qmpart" and "<name>.qmstate". Copies
// across file systems are made under a temporary name in the new folder that `token` makes
// unguessable; a change without copies (a rename) has an empty token.
struct FileMove {
    std::int64_t id = 0;
    std::string from_dir;
    std::string from_name;
    std::string to_dir;
    std::string to_name;
    bool whole_file = false;
    std::string token;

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

// Creates the table when missing.
std::expected<void, Error> prepare_file_moves(sqlite::Connection& db);

// Notes the change before its files are touched; replaces an earlier entry of the download.
std::expected<void, Error> insert_file_move(sqlite::Connection& db, const FileMove& move);

// The files and the row agree: the entry goes. An id without an entry is no error.
std::expected<void, Error> delete_file_move(sqlite::Connection& db, std::int64_t id);

// Every entry in id order, with what the download's row says. Needs the tables `downloads` and
// `pending_deletions`.
std::expected<std::vector<NotedFileMove>, Error> load_file_moves(sqlite::Connection& db);

}  // namespace quillmar::engine
