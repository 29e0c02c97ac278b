#pragma once
// The table `pending_deletions` of quillmar.db: the files of removed downloads that are still to
// be deleted. A removal with files writes its entries in the transaction that deletes the rows,
// and drops each once its files are gone; the next start finishes what a crash cut short.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/records.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// Which file a path named when it was looked at: another file saved under the name since then
// differs in its device and inode, or, with an inode number handed out again, in its size.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A noted deletion: what the deletion needs of the removed download (id, save_dir, file_name,
// kind, status), and the mark its finished file carried when it was saved. Entries of earlier
// versions hold the file's identity when it was removed instead, or neither.
struct PendingDeletion {
    DownloadRecord record;
    std::optional<FileIdentity> finished_file;
    std::optional<FileMark> finished_mark;
};

// Creates the table when missing, and gives a table of an earlier version the identity columns.
std::expected<void, Error> prepare_pending_deletions(sqlite::Connection& db);

// Notes that the files of the removed download are to be deleted: its folder, name, kind and
// status (a finished file goes only with a completed download, and only while it carries
// `finished_mark`). Replaces an earlier entry.
std::expected<void, Error> insert_pending_deletion(
    sqlite::Connection& db, const DownloadRecord& record,
    const std::optional<FileMark>& finished_mark = std::nullopt);

// The downloads' files are gone: their entries go. Ids without an entry are no error.
std::expected<void, Error> delete_pending_deletions(sqlite::Connection& db,
                                                    std::span<const std::int64_t> ids);

// Every entry in id order.
std::expected<std::vector<PendingDeletion>, Error> load_pending_deletions(sqlite::Connection& db);

}  // namespace quillmar::engine
