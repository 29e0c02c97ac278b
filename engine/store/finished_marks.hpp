#pragma once
// The table `finished_marks` of quillmar.db: the mark of each completed download's file as the
// download saved it (see FileMark). A checksum, rename, move or removal acts on the file at the
// download's name only while it carries this mark. Written when a download completes and when
// a move gives its file another identity, dropped by a restart and by the removal; a download
// completed by a version that kept no marks has none here until the start-up's look at its
// folder takes one.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex.
#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// Creates the table when missing; databases of earlier versions simply have none.
std::expected<void, Error> prepare_finished_marks(sqlite::Connection& db);

// Records (or replaces) the mark of download `id`'s finished file.
std::expected<void, Error> save_finished_mark(sqlite::Connection& db, std::int64_t id,
                                              const FileMark& mark);

// Drops the marks of `ids`; ids without one are no error.
std::expected<void, Error> delete_finished_marks(sqlite::Connection& db,
                                                 std::span<const std::int64_t> ids);

// Every mark by download id.
std::expected<std::map<std::int64_t, FileMark>, Error> load_finished_marks(sqlite::Connection& db);

}  // namespace quillmar::engine
