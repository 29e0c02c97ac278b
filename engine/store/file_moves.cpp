/*
 * Keeps the journal of file moves in SQLite, with one entry per download id. insert_file_move
 * writes an entry before any file changes. mark_file_move then adds the marks of the old files and
 * of the copies. An entry is dropped by delete_file_move once the move is done, or by
 * point_row_back, which also points the download's row back at the old place. Marks travel as
 * text, built by marks_text and read back by marks_of. load_file_moves joins every entry with
 * downloads and pending_deletions to tell whether the change was already recorded.
 */
#include "engine/store/file_moves.hpp"

#include <charconv>
#include <string_view>
#include <utility>

#include "engine/store/download_store.hpp"

namespace quillmar::engine {

namespace {

// The id is the download's id and the primary key, so a download has at most one entry at a time.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS file_moves ("
    "id INTEGER PRIMARY KEY, from_dir TEXT NOT NULL, from_name TEXT NOT NULL, "
    "to_dir TEXT NOT NULL, to_name TEXT NOT NULL, whole_file INTEGER NOT NULL, "
    "token TEXT NOT NULL)";
// A replaced row is deleted and inserted anew, so the mark columns, not named here, go back to
// their defaults: inserting again for a download forgets marks an earlier mark_file_move recorded.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO file_moves (id, from_dir, from_name, to_dir, to_name, whole_file, "
    "token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDelete = "DELETE FROM file_moves WHERE id = ?1";
// Columns added since the first version; entries written before have no marks.
constexpr std::string_view kMarkColumns[][2] = {
    {"marked", "INTEGER NOT NULL DEFAULT 0"},
    {"sources", "TEXT NOT NULL DEFAULT ''"},
    {"copies", "TEXT NOT NULL DEFAULT ''"},
};
constexpr std::string_view kMark =
    "UPDATE file_moves SET marked = 1, sources = ?2, copies = ?3 WHERE id = ?1";
// Changes only the download's row; point_row_back drops the journal entry in a separate statement.
constexpr std::string_view kPointBack =
    "UPDATE downloads SET save_dir = ?2, file_name = ?3 WHERE id = ?1";
// A download removed with its files has no row; its pending deletion names the place where
// the removal saw its files.
constexpr std::string_view kSelect =
    "SELECT m.id, m.from_dir, m.from_name, m.to_dir, m.to_name, m.whole_file, m.token, "
    "m.marked, m.sources, m.copies, CASE WHEN d.id IS NOT NULL THEN d.save_dir IS m.to_dir AND "
    "d.file_name IS m.to_name "
    "ELSE p.save_dir IS m.to_dir AND p.file_name IS m.to_name END "
    "FROM file_moves m LEFT JOIN downloads d ON d.id = m.id "
    "LEFT JOIN pending_deletions p ON p.id = m.id ORDER BY m.id";

// "<inode>:<size>:<mtime_ns>" for each file, "-" for none, separated by blanks.
std::string marks_text(const FileMarks& marks) {
    // Example: marks {inode 12, size 345, mtime 678} and none give "12:345:678 -"; two empty slots
    // give "- -".
    std::string text;
    for (const auto& mark : marks) {
        if (!text.empty()) {
            text += ' ';
        }
        if (!mark) {
            text += '-';
            continue;
        }
        text += std::to_string(mark->inode) + ':' + std::to_string(mark->size) + ':' +
                std::to_string(mark->mtime_ns);
    }
    return text;
}

// Parses one decimal number from the front of text and, on success, moves text past its digits. On
// failure text is left unchanged and false is returned, also when text is empty or starts with a
// blank.
template <typename Number>
bool read_number(std::string_view& text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Reads exactly the two slots of FileMarks. A slot given as "-" stays empty, and a slot that is
// neither a dash nor three numbers joined by colons makes the whole text unreadable. Example: "-
// 7:8:9" gives none then {7, 8, 9}, while "7:8" fails at the missing second colon.
std::optional<FileMarks> marks_of(std::string_view text) {
    FileMarks marks{};
    for (auto& mark : marks) {
        // Blanks between slots are skipped; with nothing left to read, the next slot fails at its
        // first number.
        while (!text.empty() && text.front() == ' ') {
            text.remove_prefix(1);
        }
        if (text.starts_with('-')) {
            text.remove_prefix(1);
            continue;
        }
        FileMark read;
        if (!read_number(text, read.inode) || !text.starts_with(':')) {
            return std::nullopt;
        }
        text.remove_prefix(1);
        if (!read_number(text, read.size) || !text.starts_with(':')) {
            return std::nullopt;
        }
        text.remove_prefix(1);
        if (!read_number(text, read.mtime_ns)) {
            return std::nullopt;
        }
        mark = read;
    }
    // Anything after the second slot is ignored.
    return marks;
}

}  // namespace

// The table is created first so the column additions have a table to act on; the first failure is
// returned and the remaining columns are not tried.
std::expected<void, Error> prepare_file_moves(sqlite::Connection& db) {
    if (auto made = db.execute_batch(kCreate); !made) {
        return made;
    }
    for (const auto& [column, declaration] : kMarkColumns) {
        if (auto added = add_missing_column(db, "file_moves", column, declaration); !added) {
            return added;
        }
    }
    return {};
}

std::expected<void, Error> mark_file_move(sqlite::Connection& db, const FileMove& move) {
    auto statement = db.prepare(kMark);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    // The texts are locals that live until run returns, so the views bound to them stay valid for
    // the whole statement.
    const std::string sources = marks_text(move.sources);
    const std::string copies = marks_text(move.copies);
    std::expected<void, Error> bound = statement->bind(1, move.id);
    if (bound) {
        bound = statement->bind(2, std::string_view(sources));
    }
    if (bound) {
        bound = statement->bind(3, std::string_view(copies));
    }
    if (!bound) {
        return bound;
    }
    return statement->run();
}

// Both statements run inside in_transaction's callback. The entry is dropped only after the row
// update ran, and any failure is returned from the callback as it is.
std::expected<void, Error> point_row_back(sqlite::Connection& db, std::int64_t id,
                                          const std::string& dir, const std::string& name) {
    return sqlite::in_transaction(db, [&]() -> std::expected<void, Error> {
        auto statement = db.prepare(kPointBack);
        if (!statement) {
            return std::unexpected(std::move(statement.error()));
        }
        std::expected<void, Error> bound = statement->bind(1, id);
        if (bound) {
            bound = statement->bind(2, std::string_view(dir));
        }
        if (bound) {
            bound = statement->bind(3, std::string_view(name));
        }
        if (!bound) {
            return bound;
        }
        if (auto ran = statement->run(); !ran) {
            return ran;
        }
        return delete_file_move(db, id);
    });
}

std::expected<void, Error> insert_file_move(sqlite::Connection& db, const FileMove& move) {
    auto statement = db.prepare(kInsert);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::expected<void, Error> bound = statement->bind(1, move.id);
    const std::string_view texts[] = {move.from_dir, move.from_name, move.to_dir, move.to_name};
    // Binds parameters 2 to 5 in the order from_dir, from_name, to_dir, to_name, stopping at the
    // first failed bind.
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
    // The last column says whether the change is recorded. With a download row, it tests whether
    // save_dir and file_name equal to_dir and to_name; without one, it makes the same test on the
    // pending deletion of that id. With neither row, the NULL columns compare false under IS, so
    // recorded is false.
    auto statement = db.prepare(kSelect);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    std::vector<NotedFileMove> noted;
    for (;;) {
        auto row = statement->step();
        // A failed step ends the load with its error, and the entries gathered so far are not
        // returned.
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
        auto marked = statement->column_bool(7);
        auto sources = statement->column_text(8);
        auto copies = statement->column_text(9);
        auto recorded = statement->column_bool(10);
        // An entry that does not read cannot be acted on; it stays for a later version.
        if (!id || !from_dir || !from_name || !to_dir || !to_name || !whole_file || !token ||
            !marked || !sources || !copies || !recorded) {
            continue;
        }
        const auto source_marks = marks_of(*sources);
        const auto copy_marks = marks_of(*copies);
        // Marks are required only of marked entries; an unmarked entry is kept whatever its texts
        // hold and gets empty marks below.
        if (*marked && (!source_marks || !copy_marks)) {
            continue;
        }
        noted.push_back(
            NotedFileMove{.move = FileMove{.id = *id,
                                           .from_dir = std::move(*from_dir),
                                           .from_name = std::move(*from_name),
                                           .to_dir = std::move(*to_dir),
                                           .to_name = std::move(*to_name),
                                           .whole_file = *whole_file,
                                           .token = std::move(*token),
                                           .marked = *marked,
                                           .sources = source_marks.value_or(FileMarks{}),
                                           .copies = copy_marks.value_or(FileMarks{})},
                          .recorded = *recorded});
    }
}

}  // namespace quillmar::engine
