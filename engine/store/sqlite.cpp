/*
 * Wraps SQLite's C interface in two types: a Connection that owns the database handle and a cache
 * of prepared statements keyed by SQL text, and a Statement that borrows one cached statement to
 * bind, step and read columns. prepare compiles a text once and returns a view on the cached
 * statement. The view's destructor resets that statement and clears its bindings, so the next
 * prepare of the same text starts clean; the connection finalises all cached statements before
 * closing its handle. Every failure comes back as an Error carrying SQLite's message, and
 * check_file opens a file read-only on its own to judge whether it is a sound database.
 */
#include "engine/store/sqlite.hpp"

#include <sqlite3.h>

#include <cmath>
#include <utility>

namespace quillmar::engine::sqlite {

namespace {

// Wait up to five seconds for a lock held by another connection before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// With a handle, the connection's latest message is more specific; without one, only the result
// code can be described.
Error error_of(sqlite3* db, int code) {
    if (db != nullptr) {
        return Error(sqlite3_errmsg(db));
    }
    return Error(sqlite3_errstr(code));
}

// Names for the column-type error message; SQLITE_NULL and any unknown code read as "Null".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

// A REAL column read as an integer: only a whole number in the 64-bit range.
std::optional<std::int64_t> whole_number(sqlite3_stmt* statement, int index) {
    const double value = sqlite3_column_double(statement, index);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // 2^63 itself does not fit in int64, hence >= here, while -2^63 is allowed; e.g. 3.0 gives 3,
    // while 3.5, 1e19, NaN and infinities give none.
    if (!std::isfinite(value) || value != std::trunc(value) || value < -kLimit || value >= kLimit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

FileHealth check_file(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    // Read-only without CREATE, so judging a file never creates or changes it.
    int rc =
        sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Stays unknown when the check could not run for a reason other than damage, e.g. a missing
    // file or a lock held past the timeout.
    FileHealth health = FileHealth::unknown;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(handle, 1);
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement);
            // quick_check yields the single row "ok" for a sound file; any other first row reports
            // a problem.
            if (rc == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(statement, 0);
                const bool ok = text != nullptr &&
                                std::string_view(reinterpret_cast<const char*>(text)) == "ok";
                health = ok ? FileHealth::sound : FileHealth::damaged;
            }
        }
        // statement is null when prepare failed, and sqlite3_finalize accepts null.
        sqlite3_finalize(statement);
    }
    // Extended codes keep the primary code in the low byte, so e.g. SQLITE_CORRUPT_INDEX is caught
    // too; a failed open, prepare or step with either code means damage.
    if ((rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB) {
        health = FileHealth::damaged;
    }
    // The handle is closed even when the open failed, since SQLite may still allocate one.
    sqlite3_close_v2(handle);
    return health;
}

// --- Connection --------------------------------------------------------------------------

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message is taken from the handle before the handle is closed.
        Error error = error_of(handle, rc);
        sqlite3_close_v2(handle);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    return Connection(handle);
}

Connection::Connection(sqlite3* handle) : handle_(handle) {}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

// Cached statements are finalised before the old handle closes, as in the destructor.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        cache_.clear();
        if (handle_ != nullptr) {
            sqlite3_close_v2(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    cache_.clear();  // statements are finalised before the handle closes
    if (handle_ != nullptr) {
        sqlite3_close_v2(handle_);
    }
}

// Owns each cached statement; finalising happens only when the cache drops it.
void Connection::StatementDeleter::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

std::expected<void, Error> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated text and runs each statement in it, one after another.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        Error error(message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc)));
        // The message is allocated by SQLite and must be freed with sqlite3_free; freeing null
        // does nothing.
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    // Cache hit: the statement compiled earlier is reused as it is.
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        sqlite3_stmt* raw = nullptr;
        // The length is passed, so sql need not end in NUL; PERSISTENT tells SQLite the statement
        // is kept for a long time.
        const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            return std::unexpected(error_of(handle_, rc));
        }
        found =
            cache_.emplace(std::string(sql), std::unique_ptr<sqlite3_stmt, StatementDeleter>(raw))
                .first;
    }
    // The Statement only borrows the cached pointer, so it must not outlive the connection, and
    // two live Statements for the same text share one compiled statement.
    return Statement(handle_, found->second.get());
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(handle_, static_cast<int>(timeout.count()));
}

// For a statement whose only parameter, ?1, is the row id.
std::expected<void, Error> run_for_id(Connection& db, std::string_view sql, std::int64_t id) {
    auto statement = db.prepare(sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind(1, id); !bound) {
        return bound;
    }
    return statement->run();
}

std::expected<void, Error> Connection::checkpoint_truncate() {
    // A null schema checkpoints every attached database; TRUNCATE also empties the write-ahead log
    // file.
    const int rc =
        sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return std::unexpected(error_of(handle_, rc));
    }
    return {};
}

void Connection::keep_files_on_close() {
    // After this, closing the last connection skips its checkpoint, so the write-ahead log files
    // stay on disk.
    sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool Connection::in_transaction() const {
    // Autocommit is off exactly while an explicit transaction is open.
    return sqlite3_get_autocommit(handle_) == 0;
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(handle_);
}

std::string Connection::last_message() const {
    return sqlite3_errmsg(handle_);
}

// --- Statement ---------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() {
    // A moved-from Statement holds null and leaves the cached statement alone; otherwise it resets
    // rather than finalises, because the connection's cache owns the statement and hands it out
    // again.
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
}

Error Statement::failure() const {
    return Error(sqlite3_errmsg(db_));
}

Error Statement::wrong_type(int index, int found) const {
    const char* name = sqlite3_column_name(statement_, index);
    return Error("Invalid column type " + std::string(type_name(found)) + " at index: " +
                 std::to_string(index) + ", name: " + (name != nullptr ? name : "?"));
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        return std::unexpected(failure());
    }
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call; the
    // explicit length lets a text without a trailing NUL be bound.
    if (sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
        return std::unexpected(failure());
    }
    return {};
}

std::expected<void, Error> Statement::bind_null(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) {
        return std::unexpected(failure());
    }
    return {};
}

std::expected<void, Error> Statement::bind(int index, const std::optional<std::int64_t>& value) {
    // An empty optional binds SQL NULL.
    return value ? bind(index, *value) : bind_null(index);
}

std::expected<void, Error> Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

std::expected<bool, Error> Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The message is taken before the reset, and the reset lets the cached statement run again on
    // the next prepare.
    Error error = failure();
    sqlite3_reset(statement_);
    return std::unexpected(std::move(error));
}

std::expected<void, Error> Statement::run() {
    // Steps until done and drops any rows, for statements run only for their effect.
    for (;;) {
        auto more = step();
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            return {};
        }
    }
}

std::expected<std::int64_t, Error> Statement::column_int64(int index) const {
    const int type = sqlite3_column_type(statement_, index);
    // A REAL holding a whole number, such as 42.0, is read as 42; 42.5 falls through and is
    // refused as "Real"; texts are never converted.
    if (type == SQLITE_FLOAT) {
        if (auto whole = whole_number(statement_, index)) {
            return *whole;
        }
    }
    if (type != SQLITE_INTEGER) {
        return std::unexpected(wrong_type(index, type));
    }
    return sqlite3_column_int64(statement_, index);
}

std::expected<std::optional<std::int64_t>, Error> Statement::column_optional_int64(
    int index) const {
    const int type = sqlite3_column_type(statement_, index);
    if (type == SQLITE_NULL) {
        return std::optional<std::int64_t>();
    }
    auto value = column_int64(index);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return std::optional<std::int64_t>(*value);
}

std::expected<std::string, Error> Statement::column_text(int index) const {
    const int type = sqlite3_column_type(statement_, index);
    if (type != SQLITE_TEXT) {
        return std::unexpected(wrong_type(index, type));
    }
    // The text is fetched before its byte count, and the count keeps any embedded NUL bytes in the
    // result.
    const auto* bytes = sqlite3_column_text(statement_, index);
    const int length = sqlite3_column_bytes(statement_, index);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::expected<std::optional<std::string>, Error> Statement::column_optional_text(int index) const {
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
        return std::optional<std::string>();
    }
    auto text = column_text(index);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

std::expected<bool, Error> Statement::column_bool(int index) const {
    auto value = column_int64(index);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Any nonzero value is true, e.g. 2, or 1.0 read as a whole number.
    return *value != 0;
}

}  // namespace quillmar::engine::sqlite
