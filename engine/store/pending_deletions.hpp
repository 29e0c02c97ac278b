#pragma once
// The table `pending_deletions` of quillmar.db: the files of removed downloads that are still to
// be deleted. A removal with files writes its entries in the transaction that deletes the rows,
// and drops each once its files are gone; the next start finishes what a crash cut short.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/store/records.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// Creates the table when missing.
std::expected<void, Error> prepare_pending_deletions(sqlite::Connection& db);

// Notes that the files of the removed download are to be deleted: its folder, name, kind and
// status (a finished file goes only with a completed download). Replaces an earlier entry.
std::expected<void, Error> insert_pending_deletion(sqlite::Connection& db,
                                                   const DownloadRecord& record);

// The downloads' files are gone: their entries go. Ids without an entry are no error.
std::expected<void, Error> delete_pending_deletions(sqlite::Connection& db,
                                                    std::span<const std::int64_t> ids);

// Every entry in id order, as records holding only what the deletion needs (id, save_dir,
// file_name, kind, status).
std::expected<std::vector<DownloadRecord>, Error> load_pending_deletions(sqlite::Connection& db);

}  // namespace quillmar::engine
