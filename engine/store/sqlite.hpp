#pragma once
// Thin RAII wrapper around the SQLite C API: the only file pair that calls sqlite3_*.
//
// A `Connection` owns one database handle and a cache of prepared statements keyed by their
// SQL text; `Connection::prepare` hands out a `Statement` bound to the cached handle, which is
// reset and cleared again when the `Statement` goes away, so one cached statement serves every
// call with that text. Parameters are numbered (?1, ?2, ...) as in the SQL text.
//
// Thread affinity: a connection is opened without SQLite's own locking, so it must be used by
// one thread at a time; the manager keeps it behind its `db` mutex.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime_api/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmar::engine::sqlite {

class Statement;

class Connection {
  public:
    // Opens read-write, creating the file when missing, URI file names allowed, no SQLite-side
    // mutex, busy time-out 5000 ms. The error carries SQLite's message.
    static std::expected<Connection, Error> open(const std::filesystem::path& path);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs a batch of statements separated by semicolons (no parameters).
    std::expected<void, Error> execute_batch(std::string_view sql);
    // A statement for `sql`, prepared on first use and cached for the connection's life.
    std::expected<Statement, Error> prepare(std::string_view sql);

    // How long a statement waits for another connection's lock before failing busy.
    void set_busy_timeout(std::chrono::milliseconds timeout);
    // Copies the write-ahead log into the database and empties it.
    std::expected<void, Error> checkpoint_truncate();

    // Closing leaves the files as they are: no checkpoint of the log into the database, and the
    // log is not deleted (for a file that may be damaged, kept for the person).
    void keep_files_on_close();
    // A transaction is open on this connection.
    bool in_transaction() const;

    std::int64_t last_insert_rowid() const;
    // SQLite's message for the last failure on this connection.
    std::string last_message() const;

  private:
    explicit Connection(sqlite3* handle);
    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite3* handle_ = nullptr;
    std::map<std::string, std::unique_ptr<sqlite3_stmt, StatementDeleter>, std::less<>> cache_;
};

// One use of a cached statement: bind, step, read columns. Reset on destruction.
class Statement {
  public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    std::expected<void, Error> bind(int index, std::int64_t value);
    std::expected<void, Error> bind(int index, std::string_view value);
    std::expected<void, Error> bind_null(int index);
    std::expected<void, Error> bind(int index, const std::optional<std::int64_t>& value);
    std::expected<void, Error> bind(int index, const std::optional<std::string>& value);

    // Advances: true when a row is ready, false when the statement is done.
    std::expected<bool, Error> step();
    // Steps to completion, discarding rows.
    std::expected<void, Error> run();

    // Column readers with strict storage types: a value of another type (NULL included, for
    // the non-optional readers) is an error naming the column. A REAL that holds a whole number
    // reads as that integer.
    std::expected<std::int64_t, Error> column_int64(int index) const;
    std::expected<std::optional<std::int64_t>, Error> column_optional_int64(int index) const;
    std::expected<std::string, Error> column_text(int index) const;
    std::expected<std::optional<std::string>, Error> column_optional_text(int index) const;
    std::expected<bool, Error> column_bool(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Error failure() const;
    Error wrong_type(int index, int found) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// What a file that failed to load is, judged by SQLite's own check of it read-only.
enum class FileHealth {
    sound,    // it reads and checks as a database: the failure lies elsewhere
    damaged,  // malformed, or not a database at all
    unknown,  // it could not be checked (busy, no permission, I/O error)
};
FileHealth check_file(const std::filesystem::path& path);

// Runs `sql`, whose one parameter ?1 is a row's id (the deletion of one row).
std::expected<void, Error> run_for_id(Connection& db, std::string_view sql, std::int64_t id);

// Runs `body` (returning std::expected<void, Error>) inside one transaction: committed when it
// succeeds, rolled back when it or the commit fails, so that either every write of the body
// lands or none does, also when the process dies in between.
template <class Body>
std::expected<void, Error> in_transaction(Connection& db, Body&& body) {
    if (auto begun = db.execute_batch("BEGIN IMMEDIATE"); !begun) {
        return begun;
    }
    std::expected<void, Error> done = body();
    if (done) {
        done = db.execute_batch("COMMIT");
    }
    if (!done) {
        (void)db.execute_batch("ROLLBACK");
    }
    return done;
}

// Runs `body` inside a savepoint: released when it succeeds, rolled back when it or the release
// fails. A savepoint, not BEGIN, so that it also nests inside a caller's transaction.
template <class Body>
std::expected<void, Error> in_savepoint(Connection& db, Body&& body) {
    const bool outermost = !db.in_transaction();
    if (auto begun = db.execute_batch("SAVEPOINT in_savepoint"); !begun) {
        return begun;
    }
    std::expected<void, Error> done = body();
    if (done) {
        done = db.execute_batch("RELEASE in_savepoint");
    }
    if (!done) {
        (void)db.execute_batch("ROLLBACK TO in_savepoint; RELEASE in_savepoint");
        // A failed commit may leave the transaction open, and every later write would go into
        // it unseen.
        if (outermost && db.in_transaction()) {
            (void)db.execute_batch("ROLLBACK");
        }
    }
    return done;
}

}  // namespace quillmar::engine::sqlite
