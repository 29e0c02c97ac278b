#include "engine/store/pending_deletions.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quillmar::engine {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS pending_deletions ("
    "id INTEGER PRIMARY KEY, save_dir TEXT NOT NULL, file_name TEXT NOT NULL, "
    "kind TEXT NOT NULL, status TEXT NOT NULL)";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO pending_deletions (id, save_dir, file_name, kind, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kDelete = "DELETE FROM pending_deletions WHERE id = ?1";
constexpr std::string_view kSelect =
    "SELECT id, save_dir, file_name, kind, status FROM pending_deletions ORDER BY id";

}  // namespace

std::expected<void, Error> prepare_pending_deletions(sqlite::Connection& db) {
    return db.execute_batch(kCreate);
}

std::expected<void, Error> insert_pending_deletion(sqlite::Connection& db,
                                                   const DownloadRecord& record) {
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
        bound = statement->bind(4, download_kind_text(record.kind));
    }
    if (bound) {
        bound = statement->bind(5, download_status_text(record.status));
    }
    if (!bound) {
        return bound;
    }
    return statement->run();
}

std::expected<void, Error> delete_pending_deletions(sqlite::Connection& db,
                                                    std::span<const std::int64_t> ids) {
    for (const std::int64_t id : ids) {
        auto statement = db.prepare(kDelete);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        if (auto bound = statement->bind(1, id); !bound) {
            return bound;
        }
        if (auto ran = statement->run(); !ran) {
            return ran;
        }
    }
    return {};
}

std::expected<std::vector<DownloadRecord>, Error> load_pending_deletions(sqlite::Connection& db) {
    auto statement = db.prepare(kSelect);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<DownloadRecord> pending;
    for (;;) {
        auto row = statement->step();
        if (!row) {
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
        DownloadRecord record;
        record.id = *id;
        record.save_dir = std::move(*save_dir);
        record.file_name = std::move(*file_name);
        record.kind = parse_download_kind(*kind);
        record.status = parse_download_status(*status);
        pending.push_back(std::move(record));
    }
}

}  // namespace quillmar::engine
