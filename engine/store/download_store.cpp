/*
 * Creates and upgrades the `downloads` table, turns request headers into a JSON pair array that is
 * protected before it is stored, writes single rows with prepared statements and loads the whole
 * table at start-up. The load reads every row in id order, skips and lists rows whose columns
 * cannot be read, then in one transaction rewrites headers found in the clear and turns queued or
 * downloading rows into paused ones. Failures from SQLite, JSON encoding or writes come back as
 * `Error` values in `std::expected`; header decoding instead falls back to an empty list.
 */
#include "engine/store/download_store.hpp"

#include "base/ascii.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace quillmar::engine {

namespace {

// IF NOT EXISTS lets the batch run on every open. The CREATE lacks `headers`, `speed_limit` and
// `kind`, so a new file also gets them through the upgrade loop.
constexpr std::string_view kSchemaBatch =
    "PRAGMA journal_mode = WAL;\n"
    "CREATE TABLE IF NOT EXISTS downloads (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    url TEXT NOT NULL,\n"
    "    file_name TEXT NOT NULL,\n"
    "    save_dir TEXT NOT NULL,\n"
    "    category TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    downloaded INTEGER NOT NULL DEFAULT 0,\n"
    "    total INTEGER,\n"
    "    resumable INTEGER NOT NULL DEFAULT 0,\n"
    "    error TEXT,\n"
    "    added_at INTEGER NOT NULL,\n"
    "    completed_at INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL\n"
    ");\n";

struct UpgradeColumn {
    std::string_view name;
    std::string_view declaration;
};
// Added in this order by `prepare_database`. SQLite refuses ADD COLUMN of a NOT NULL column
// without a non-NULL default, which is why both NOT NULL entries carry one.
constexpr UpgradeColumn kUpgradeColumns[] = {
    {"headers", "TEXT"},
    {"speed_limit", "INTEGER NOT NULL DEFAULT 0"},
    {"kind", "TEXT NOT NULL DEFAULT 'file'"},
};

// Yields a row only when `table` has a column named `column`; `add_missing_column` reads that as
// true from `step`.
constexpr std::string_view kColumnExists = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";

// ?1 is the id, and the placeholder numbers match the bind indexes in `update_download_row`;
// `added_at`, `kind` and `headers` are left untouched.
constexpr std::string_view kUpdateRow =
    "UPDATE downloads SET url = ?2, file_name = ?3, save_dir = ?4, category = ?5, status = ?6, "
    "downloaded = ?7, total = ?8, resumable = ?9, error = ?10, completed_at = ?11, "
    "speed_limit = ?12 WHERE id = ?1";

constexpr std::string_view kUpdateHeaders = "UPDATE downloads SET headers = ?2 WHERE id = ?1";

// The id is left out so AUTOINCREMENT assigns it; the 14 placeholders match the bind indexes in
// `insert_download`.
constexpr std::string_view kInsert =
    "INSERT INTO downloads (url, file_name, save_dir, category, status, downloaded, total, "
    "resumable, error, added_at, completed_at, speed_limit, kind, headers) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kDelete = "DELETE FROM downloads WHERE id = ?1";

// `read_download_row` reads these columns by position 0 to 14, so changing the list means changing
// those indexes too.
constexpr std::string_view kSelectAll =
    "SELECT id, url, file_name, save_dir, category, status, downloaded, total, resumable, "
    "error, added_at, completed_at, speed_limit, kind, headers FROM downloads ORDER BY id";

// Binds in order and fails with the first error.
template <typename... Steps>
std::expected<void, Error> all_of(Steps&&... steps) {
    // The && fold stops at the first step that fails, so `result` holds either that step's error
    // or the last success. If bind 3 fails, binds 4 onward and `run` are never called.
    std::expected<void, Error> result;
    ((result = steps(), result.has_value()) && ...);
    return result;
}

}  // namespace

std::expected<void, Error> add_missing_column(sqlite::Connection& db, std::string_view table,
                                              std::string_view column,
                                              std::string_view declaration) {
    bool exists = false;
    {
        // The query sits in its own block, so the statement is gone before the ALTER runs.
        auto query = db.prepare(kColumnExists);
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        if (auto bound = query->bind(1, table); !bound) {
            return bound;
        }
        if (auto bound = query->bind(2, column); !bound) {
            return bound;
        }
        auto row = query->step();
        if (!row) {
            return std::unexpected(std::move(row.error()));
        }
        exists = *row;
    }
    if (exists) {
        return {};
    }
    // For example "ALTER TABLE downloads ADD COLUMN speed_limit INTEGER NOT NULL DEFAULT 0"; the
    // names are spliced in as text because they cannot be bound as parameters.
    return db.execute_batch("ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                            std::string(column) + " " + std::string(declaration));
}

std::expected<void, Error> prepare_database(sqlite::Connection& db) {
    if (auto batch = db.execute_batch(kSchemaBatch); !batch) {
        return batch;
    }
    // Stops at the first failure; columns added before it stay.
    for (const auto& column : kUpgradeColumns) {
        if (auto added = add_missing_column(db, "downloads", column.name, column.declaration);
            !added) {
            return added;
        }
    }
    return {};
}

std::expected<std::string, Error> headers_to_json(const std::vector<HttpHeader>& headers) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& header : headers) {
        pairs.push_back(nlohmann::json::array({header.name, header.value}));
    }
    try {
        // `dump` throws on invalid UTF-8, which is turned into an `Error` here.
        return pairs.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error(error.what()));
    }
}

std::optional<std::vector<HttpHeader>> headers_from_json(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return std::nullopt;
    }
    std::vector<HttpHeader> headers;
    headers.reserve(parsed.size());
    for (const auto& pair : parsed) {
        // One malformed element rejects the whole list; no pair is dropped on its own.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return std::nullopt;
        }
        headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    return headers;
}

std::expected<HeaderColumn, Error> protect_headers(const std::vector<HttpHeader>& headers,
                                                   const HeaderProtection& protection) {
    // An empty list is stored as NULL and is never counted as withheld.
    if (headers.empty()) {
        return HeaderColumn{};
    }
    auto json = headers_to_json(headers);
    if (!json) {
        return std::unexpected(std::move(json.error()));
    }
    auto sealed = protect_text(*json, protection);
    if (!sealed) {
        // Browser cookies never reach the disk in the clear.
        return HeaderColumn{.value = std::nullopt, .withheld = true};
    }
    return HeaderColumn{.value = std::move(*sealed)};
}

DecodedHeaders decode_headers(const std::optional<std::string>& stored,
                              const HeaderProtection& protection) {
    // NULL gives an empty list that is not marked as stored in the clear.
    if (!stored) {
        return {};
    }
    const std::string_view text = *stored;
    // Unprotected text is marked as stored in the clear even when it is not valid JSON. At load it
    // is rewritten with the empty list, which `protect_headers` turns into NULL, so unreadable
    // clear text is replaced.
    if (!text.starts_with(protected_prefix)) {
        return {.headers = headers_from_json(text).value_or(std::vector<HttpHeader>{}),
                .stored_in_clear = true};
    }
    // A value that cannot be unprotected gives an empty list that is not marked as in the clear,
    // so the load leaves the stored value in place.
    const auto json = unprotect_text(text, protection);
    if (!json) {
        return {};
    }
    return {.headers = headers_from_json(*json).value_or(std::vector<HttpHeader>{})};
}

std::expected<void, Error> update_download_row(sqlite::Connection& db,
                                               const DownloadRecord& record) {
    const StoredDownload row = stored_download(record);
    auto statement = db.prepare(kUpdateRow);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto& s = *statement;
    // Binds 1 to 12 follow the placeholders of `kUpdateRow`; `all_of` stops at the first failed
    // bind.
    auto bound = all_of(
        [&] { return s.bind(1, row.id); }, [&] { return s.bind(2, std::string_view(row.url)); },
        [&] { return s.bind(3, std::string_view(row.file_name)); },
        [&] { return s.bind(4, std::string_view(row.save_dir)); },
        [&] { return s.bind(5, std::string_view(row.category)); },
        [&] { return s.bind(6, std::string_view(row.status)); },
        [&] { return s.bind(7, row.downloaded); }, [&] { return s.bind(8, row.total); },
        [&] { return s.bind(9, std::int64_t{row.resumable ? 1 : 0}); },
        [&] { return s.bind(10, row.error); }, [&] { return s.bind(11, row.completed_at); },
        [&] { return s.bind(12, row.speed_limit); });
    if (!bound) {
        return bound;
    }
    return s.run();
}

std::expected<bool, Error> update_download_headers(sqlite::Connection& db, std::int64_t id,
                                                   const std::vector<HttpHeader>& headers,
                                                   const HeaderProtection& protection) {
    // When protection fails, `value` is none, so the column is set to NULL and any earlier stored
    // value is cleared; the call still succeeds and returns true.
    auto column = protect_headers(headers, protection);
    if (!column) {
        return std::unexpected(std::move(column.error()));
    }
    auto statement = db.prepare(kUpdateHeaders);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto& s = *statement;
    // `run` is the fold's last step and runs only if both binds succeeded.
    auto done = all_of([&] { return s.bind(1, id); }, [&] { return s.bind(2, column->value); },
                       [&] { return s.run(); });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return column->withheld;
}

std::expected<InsertedDownload, Error> insert_download(sqlite::Connection& db,
                                                       const DownloadRecord& record,
                                                       const std::vector<HttpHeader>& headers,
                                                       const HeaderProtection& protection) {
    auto column = protect_headers(headers, protection);
    if (!column) {
        return std::unexpected(std::move(column.error()));
    }
    const StoredDownload row = stored_download(record);
    auto statement = db.prepare(kInsert);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    auto& s = *statement;
    auto done = all_of(
        [&] { return s.bind(1, std::string_view(row.url)); },
        [&] { return s.bind(2, std::string_view(row.file_name)); },
        [&] { return s.bind(3, std::string_view(row.save_dir)); },
        [&] { return s.bind(4, std::string_view(row.category)); },
        [&] { return s.bind(5, std::string_view(row.status)); },
        [&] { return s.bind(6, row.downloaded); }, [&] { return s.bind(7, row.total); },
        [&] { return s.bind(8, std::int64_t{row.resumable ? 1 : 0}); },
        [&] { return s.bind(9, row.error); }, [&] { return s.bind(10, row.added_at); },
        [&] { return s.bind(11, row.completed_at); }, [&] { return s.bind(12, row.speed_limit); },
        [&] { return s.bind(13, std::string_view(row.kind)); },
        [&] { return s.bind(14, column->value); }, [&] { return s.run(); });
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    // The rowid is read straight after the insert on the same connection.
    return InsertedDownload{.id = db.last_insert_rowid(), .headers_withheld = column->withheld};
}

std::expected<void, Error> delete_download_row(sqlite::Connection& db, std::int64_t id) {
    return sqlite::run_for_id(db, kDelete, id);
}

std::expected<LoadedRow, Error> read_download_row(const sqlite::Statement& row,
                                                  const HeaderProtection& protection) {
    LoadedRow loaded;
    StoredDownload r;
    std::optional<std::string> stored_headers;
    std::expected<void, Error> failure;
    // `failure` starts as success; once a column fails, later calls do nothing, so the error is
    // the first bad column's.
    auto take = [&failure](auto result, auto& into) {
        if (!failure) {
            return;
        }
        if (!result) {
            failure = std::unexpected(std::move(result.error()));
            return;
        }
        into = std::move(*result);
    };
    // The indexes follow the column order of `kSelectAll`.
    take(row.column_int64(0), r.id);
    take(row.column_text(1), r.url);
    take(row.column_text(2), r.file_name);
    take(row.column_text(3), r.save_dir);
    take(row.column_text(4), r.category);
    take(row.column_text(5), r.status);
    take(row.column_int64(6), r.downloaded);
    take(row.column_optional_int64(7), r.total);
    take(row.column_bool(8), r.resumable);
    take(row.column_optional_text(9), r.error);
    take(row.column_int64(10), r.added_at);
    take(row.column_optional_int64(11), r.completed_at);
    take(row.column_int64(12), r.speed_limit);
    take(row.column_text(13), r.kind);
    take(row.column_optional_text(14), stored_headers);
    if (!failure) {
        return std::unexpected(std::move(failure.error()));
    }
    loaded.record = download_record(std::move(r));
    // Header decoding cannot fail, so only a column read can make a row fail.
    auto decoded = decode_headers(stored_headers, protection);
    loaded.headers = std::move(decoded.headers);
    loaded.headers_stored_in_clear = decoded.stored_in_clear;
    return loaded;
}

namespace {

// The start-up's writes: headers stored in the clear protected, queued and downloading rows
// paused; the records and headers go into `loaded`.
std::expected<void, Error> write_back(sqlite::Connection& db, const HeaderProtection& protection,
                                      std::vector<LoadedRow>& rows, LoadedDownloads& loaded) {
    // Must run before the second loop, which moves `row.headers` out.
    for (const auto& row : rows) {
        if (!row.headers_stored_in_clear) {
            continue;
        }
        auto withheld = update_download_headers(db, row.record.id, row.headers, protection);
        if (!withheld) {
            return std::unexpected(std::move(withheld.error()));
        }
        // A withheld id keeps its headers in memory: the second loop still puts them in
        // `loaded.headers` when they are not empty.
        if (*withheld) {
            loaded.headers_withheld.insert(row.record.id);
        }
    }
    for (auto& row : rows) {
        const std::int64_t id = row.record.id;
        if (!row.headers.empty()) {
            loaded.headers.emplace(id, std::move(row.headers));
        }
        // Only queued and downloading rows are rewritten, as paused; rows with other statuses are
        // not written.
        if (row.record.status == DownloadStatus::queued ||
            row.record.status == DownloadStatus::downloading) {
            // A running download's error text says why nothing arrived then; that run is over.
            if (row.record.status == DownloadStatus::downloading) {
                row.record.error.reset();
            }
            row.record.status = DownloadStatus::paused;
            if (auto written = update_download_row(db, row.record); !written) {
                return std::unexpected(std::move(written.error()));
            }
        }
        loaded.records.emplace(id, std::move(row.record));
    }
    return {};
}

}  // namespace

std::expected<LoadedDownloads, Error> load_download_table(sqlite::Connection& db,
                                                          const HeaderProtection& protection) {
    std::vector<LoadedRow> rows;
    std::vector<SkippedRow> skipped;
    {
        auto query = db.prepare(kSelectAll);
        if (!query) {
            return std::unexpected(std::move(query.error()));
        }
        // A step error ends the whole load; false means no rows are left.
        for (;;) {
            auto more = query->step();
            if (!more) {
                return std::unexpected(std::move(more.error()));
            }
            if (!*more) {
                break;
            }
            auto row = read_download_row(*query, protection);
            if (!row) {
                // One unreadable row must not cost the person every other download.
                skipped.push_back(
                    {.id = query->column_int64(0).value_or(0), .reason = row.error().one_line()});
                continue;
            }
            rows.push_back(std::move(*row));
        }
    }

    // Everything written back goes in one transaction: after a crash with many downloads left
    // queued, one commit instead of one per row.
    if (auto begun = db.execute_batch("BEGIN"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    LoadedDownloads loaded;
    loaded.skipped = std::move(skipped);
    // A failure here does not return at once: COMMIT is still tried, so rows written before the
    // failure are kept.
    auto written = write_back(db, protection, rows, loaded);
    // What was written before a failure stays, as it would have row by row.
    auto committed = db.execute_batch("COMMIT");
    // ROLLBACK is tried only when COMMIT fails, and its own outcome is ignored.
    if (!committed) {
        (void)db.execute_batch("ROLLBACK");
    }
    // When both the writes and the commit failed, the write error is the one returned.
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    if (!committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return loaded;
}

}  // namespace quillmar::engine
