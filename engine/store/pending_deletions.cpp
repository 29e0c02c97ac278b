/*
 * Keeps in SQLite the removed downloads whose files are still to be deleted, one entry per id.
 * insert_pending_deletion writes the download's place, kind and status, plus the mark of its
 * finished file when given. delete_pending_deletions drops entries once their files are gone.
 * load_pending_deletions reads entries back in id order and turns the stored numbers into either a
 * mark or, for older entries, a device-and-inode identity.
 */
#include "engine/store/pending_deletions.hpp"

#include "engine/store/download_store.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quillmar::engine {

namespace {

// New tables get the four identity columns as nullable, matching what prepare_pending_deletions
// adds to older tables.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS pending_deletions ("
    "id INTEGER PRIMARY KEY, save_dir TEXT NOT NULL, file_name TEXT NOT NULL, "
    "kind TEXT NOT NULL, status TEXT NOT NULL, "
    "file_device INTEGER, file_inode INTEGER, file_size INTEGER, file_mtime_ns INTEGER)";
// Columns that tables of earlier versions lack; NULL in their entries.
constexpr std::string_view kIdentityColumns[] = {"file_device", "file_inode", "file_size",
                                                 "file_mtime_ns"};
// file_device is always written as NULL: a new entry carries a mark, read back from inode, size
// and mtime, never an identity.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO pending_deletions (id, save_dir, file_name, kind, status, "
    "file_device, file_inode, file_size, file_mtime_ns) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, "
    "?7, ?8)";
constexpr std::string_view kDelete = "DELETE FROM pending_deletions WHERE id = ?1";
constexpr std::string_view kSelect =
    "SELECT id, save_dir, file_name, kind, status, file_device, file_inode, file_size, "
    "file_mtime_ns "
    "FROM pending_deletions ORDER BY id";

// The columns hold the mark's unsigned numbers bit for bit.
std::optional<std::int64_t> stored(const std::optional<FileMark>& mark,
                                   std::uint64_t FileMark::*field) {
    // Picks inode or size through the member pointer; mtime_ns is signed, so
    // insert_pending_deletion binds it separately. Example: a size above INT64_MAX is stored as a
    // negative number and cast back on load.
    if (!mark) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>((*mark).*field);
}

}  // namespace

std::expected<void, Error> prepare_pending_deletions(sqlite::Connection& db) {
    if (auto created = db.execute_batch(kCreate); !created) {
        return created;
    }
    for (const std::string_view column : kIdentityColumns) {
        // Each missing column is added as a plain nullable INTEGER, so older entries read NULL
        // there; the first failure is returned and the rest are not tried.
        if (auto added = add_missing_column(db, "pending_deletions", column, "INTEGER"); !added) {
            return added;
        }
    }
    return {};
}

std::expected<void, Error> insert_pending_deletion(sqlite::Connection& db,
                                                   const DownloadRecord& record,
                                                   const std::optional<FileMark>& finished_mark) {
    auto statement = db.prepare(kInsert);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::expected<void, Error> bound = statement->bind(1, record.id);
    if (bound) {
        bound = statement->bind(2, std::string_view(record.save_dir));
    }
    if (bound) {
        bound = statement->bind(3, std::string_view(record.file_name));
    }
    if (bound) {
        // Kind and status are stored as the texts from records.cpp and are read back through the
        // parse functions with their fallbacks.
        bound = statement->bind(4, download_kind_text(record.kind));
    }
    if (bound) {
        bound = statement->bind(5, download_status_text(record.status));
    }
    if (bound) {
        bound = statement->bind(6, stored(finished_mark, &FileMark::inode));
    }
    if (bound) {
        bound = statement->bind(7, stored(finished_mark, &FileMark::size));
    }
    if (bound) {
        bound = statement->bind(
            8, finished_mark ? std::optional<std::int64_t>(finished_mark->mtime_ns) : std::nullopt);
    }
    if (!bound) {
        return bound;
    }
    return statement->run();
}

std::expected<void, Error> delete_pending_deletions(sqlite::Connection& db,
                                                    std::span<const std::int64_t> ids) {
    for (const std::int64_t id : ids) {
        if (auto ran = sqlite::run_for_id(db, kDelete, id); !ran) {
            return ran;
        }
    }
    return {};
}

std::expected<std::vector<PendingDeletion>, Error> load_pending_deletions(sqlite::Connection& db) {
    auto statement = db.prepare(kSelect);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<PendingDeletion> pending;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            // A failed step ends the load with its error.
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return pending;
        }
        auto id = statement->column_int64(0);
        auto save_dir = statement->column_text(1);
        auto file_name = statement->column_text(2);
        auto kind = statement->column_text(3);
        auto status = statement->column_text(4);
        // An entry that does not read is skipped: it only ever costs files left behind.
        if (!id || !save_dir || !file_name || !kind || !status) {
            continue;
        }
        PendingDeletion entry;
        entry.record.id = *id;
        entry.record.save_dir = std::move(*save_dir);
        entry.record.file_name = std::move(*file_name);
        // Unknown texts fall back: kind to file, status to paused.
        entry.record.kind = parse_download_kind(*kind);
        entry.record.status = parse_download_status(*status);
        // Without a whole mark or identity the finished file is not known, and stays.
        auto device = statement->column_optional_int64(5);
        auto inode = statement->column_optional_int64(6);
        auto size = statement->column_optional_int64(7);
        auto mtime = statement->column_optional_int64(8);
        // A mark needs all three columns present and non-zero, and it wins over an identity.
        // Example: inode 9, size 100, mtime 0 and device NULL give neither; device 5, inode 9,
        // size 100 and mtime NULL give the identity {5, 9, 100}.
        if (mtime && inode && size && *mtime && *inode && *size) {
            entry.finished_mark = FileMark{.inode = static_cast<std::uint64_t>(**inode),
                                           .size = static_cast<std::uint64_t>(**size),
                                           .mtime_ns = **mtime};
        } else if (device && inode && size && *device && *inode && *size) {
            entry.finished_file = FileIdentity{.device = static_cast<std::uint64_t>(**device),
                                               .inode = static_cast<std::uint64_t>(**inode),
                                               .size = static_cast<std::uint64_t>(**size)};
        }
        pending.push_back(std::move(entry));
    }
}

}  // namespace quillmar::engine
