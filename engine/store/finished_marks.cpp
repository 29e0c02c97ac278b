/*
 * Stores one FileMark per download id in SQLite. save_finished_mark writes or replaces it,
 * delete_finished_marks drops marks by id, and load_finished_marks reads them all into a map keyed
 * by id.
 */
#include "engine/store/finished_marks.hpp"

#include <string_view>
#include <utility>

namespace quillmar::engine {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS finished_marks ("
    "id INTEGER PRIMARY KEY, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL)";
// INSERT OR REPLACE on the primary key keeps one mark per download; saving again overwrites it.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO finished_marks (id, inode, size, mtime_ns) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDelete = "DELETE FROM finished_marks WHERE id = ?1";
constexpr std::string_view kSelect = "SELECT id, inode, size, mtime_ns FROM finished_marks";

}  // namespace

std::expected<void, Error> prepare_finished_marks(sqlite::Connection& db) {
    return db.execute_batch(kCreate);
}

std::expected<void, Error> save_finished_mark(sqlite::Connection& db, std::int64_t id,
                                              const FileMark& mark) {
    auto statement = db.prepare(kInsert);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // The unsigned numbers are kept bit for bit.
    std::expected<void, Error> bound = statement->bind(1, id);
    if (bound) {
        // Example: an inode of 2^63 is stored as -2^63, and load_finished_marks casts it back to
        // 2^63.
        bound = statement->bind(2, static_cast<std::int64_t>(mark.inode));
    }
    if (bound) {
        bound = statement->bind(3, static_cast<std::int64_t>(mark.size));
    }
    if (bound) {
        bound = statement->bind(4, mark.mtime_ns);
    }
    if (!bound) {
        return bound;
    }
    return statement->run();
}

std::expected<void, Error> delete_finished_marks(sqlite::Connection& db,
                                                 std::span<const std::int64_t> ids) {
    // Ids are deleted one at a time; the first failure is returned and the later ids are not
    // tried.
    for (const std::int64_t id : ids) {
        if (auto ran = sqlite::run_for_id(db, kDelete, id); !ran) {
            return ran;
        }
    }
    return {};
}

std::expected<std::map<std::int64_t, FileMark>, Error> load_finished_marks(sqlite::Connection& db) {
    auto statement = db.prepare(kSelect);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::map<std::int64_t, FileMark> marks;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            // A failed step returns its error and none of the marks read so far.
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return marks;
        }
        auto id = statement->column_int64(0);
        auto inode = statement->column_int64(1);
        auto size = statement->column_int64(2);
        auto mtime = statement->column_int64(3);
        // A mark that does not read is left out: its file is then looked at as an older
        // version's would be.
        if (id && inode && size && mtime) {
            // Zero numbers are kept here; only missing or unreadable columns leave a mark out. The
            // primary key means emplace never meets an id twice.
            marks.emplace(*id, FileMark{.inode = static_cast<std::uint64_t>(*inode),
                                        .size = static_cast<std::uint64_t>(*size),
                                        .mtime_ns = *mtime});
        }
    }
}

}  // namespace quillmar::engine
