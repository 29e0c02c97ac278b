#include "engine/store/file_moves.hpp"

#include <string_view>
#include <utility>

namespace quillmar::engine {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS file_moves ("
    "id INTEGER PRIMARY KEY, from_dir TEXT NOT NULL, from_name TEXT NOT NULL, "
    "to_dir TEXT NOT NULL, to_name TEXT NOT NULL, whole_file INTEGER NOT NULL, "
    "token TEXT NOT NULL)";
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO file_moves (id, from_dir, from_name, to_dir, to_name, whole_file, "
    "token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDelete = "DELETE FROM file_moves WHERE id = ?1";
// A download removed with its files has no row; its pending deletion names the place where
// the removal saw its files.
constexpr std::string_view kSelect =
    "SELECT m.id, m.from_dir, m.from_name, m.to_dir, m.to_name, m.whole_file, m.token, "
    "CASE WHEN d.id IS NOT NULL THEN d.save_dir IS m.to_dir AND d.file_name IS m.to_name "
    "ELSE p.save_dir IS m.to_dir AND p.file_name IS m.to_name END "
    "FROM file_moves m LEFT JOIN downloads d ON d.id = m.id "
    "LEFT JOIN pending_deletions p ON p.id = m.id ORDER BY m.id";

}  // namespace

std::expected<void, Error> prepare_file_moves(sqlite::Connection& db) {
    return db.execute_batch(kCreate);
}

std::expected<void, Error> insert_file_move(sqlite::Connection& db, const FileMove& move) {
    auto statement = db.prepare(kInsert);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::expected<void, Error> bound = statement->bind(1, move.id);
    const std::string_view texts[] = {move.from_dir, move.from_name, move.to_dir, move.to_name};
    for (int at = 0; at < 4 && bound; ++at) {
        bound = statement->bind(2 + at, texts[at]);
    }
    if (bound) {
        bound = statement->bind(6, std::int64_t{move.whole_file ? 1 : 0});
    }
    if (bound) {
        bound = statement->bind(7, std::string_view(move.token));
    }
    if (!bound) {
        return bound;
    }
    return statement->run();
}

std::expected<void, Error> delete_file_move(sqlite::Connection& db, std::int64_t id) {
    return sqlite::run_for_id(db, kDelete, id);
}

std::expected<std::vector<NotedFileMove>, Error> load_file_moves(sqlite::Connection& db) {
    auto statement = db.prepare(kSelect);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<NotedFileMove> noted;
    for (;;) {
        auto row = statement->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        if (!*row) {
            return noted;
        }
        auto id = statement->column_int64(0);
        auto from_dir = statement->column_text(1);
        auto from_name = statement->column_text(2);
        auto to_dir = statement->column_text(3);
        auto to_name = statement->column_text(4);
        auto whole_file = statement->column_bool(5);
        auto token = statement->column_text(6);
        auto recorded = statement->column_bool(7);
        // An entry that does not read cannot be acted on; it stays for a later version.
        if (!id || !from_dir || !from_name || !to_dir || !to_name || !whole_file || !token ||
            !recorded) {
            continue;
        }
        noted.push_back(NotedFileMove{.move = FileMove{.id = *id,
                                                       .from_dir = std::move(*from_dir),
                                                       .from_name = std::move(*from_name),
                                                       .to_dir = std::move(*to_dir),
                                                       .to_name = std::move(*to_name),
                                                       .whole_file = *whole_file,
                                                       .token = std::move(*token)},
                                      .recorded = *recorded});
    }
}

}  // namespace quillmar::engine
