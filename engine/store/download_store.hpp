#pragma once
// The table `downloads` of quillmar.db: schema and column upgrades, the protected form of the
// stored request headers, the start-up load and the statements that write a row.
//
// Every call takes the one connection; the caller holds the manager's `db` mutex (taken after
// `state` when both are held). Errors carry SQLite's message.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime_api/error.hpp"
#include "engine/store/header_protection.hpp"
#include "engine/store/records.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::engine {

// Runs the schema batch (WAL, both tables) and adds the columns `headers`, `speed_limit` and
// `kind`, in that order, to a table made before they existed.
std::expected<void, Error> prepare_database(sqlite::Connection& db);

// Adds `column` (of `declaration`) to `table` when an older file lacks it. `table` and the
// column are the program's own names, never outside input.
std::expected<void, Error> add_missing_column(sqlite::Connection& db, std::string_view table,
                                              std::string_view column,
                                              std::string_view declaration);

// The `headers` column for a list. `value` is none for an empty list, else "dpapi:" followed
// by the protected JSON in lowercase hex. When protection fails the headers are not written
// in the clear: `value` is none and `withheld` is true, so the caller keeps them in memory
// and writes them again later.
struct HeaderColumn {
    std::optional<std::string> value;
    bool withheld = false;
};
std::expected<HeaderColumn, Error> protect_headers(const std::vector<HttpHeader>& headers,
                                                   const HeaderProtection& protection);

// Decodes a stored `headers` value. Never fails: anything undecodable is an empty list.
// `stored_in_clear` is true for a value that is not in the protected "dpapi:" form.
struct DecodedHeaders {
    std::vector<HttpHeader> headers;
    bool stored_in_clear = false;
};
DecodedHeaders decode_headers(const std::optional<std::string>& stored,
                              const HeaderProtection& protection);

// Compact JSON pair form: [["Referer","https://a/"],["Cookie","x=1"]]. Fails only on text
// that JSON cannot carry (invalid UTF-8).
std::expected<std::string, Error> headers_to_json(const std::vector<HttpHeader>& headers);
// None unless the text is an array of two-string arrays and nothing else.
std::optional<std::vector<HttpHeader>> headers_from_json(std::string_view text);

// UPDATE of every stored column except added_at, kind and headers; a missing id is no error.
std::expected<void, Error> update_download_row(sqlite::Connection& db,
                                               const DownloadRecord& record);
// Rewrites the `headers` column (NULL for an empty list). Returns whether the headers were
// withheld because they could not be protected.
std::expected<bool, Error> update_download_headers(sqlite::Connection& db, std::int64_t id,
                                                   const std::vector<HttpHeader>& headers,
                                                   const HeaderProtection& protection);

// INSERT of a new row (the record's id is ignored). Returns the new id and whether the headers
// were withheld.
struct InsertedDownload {
    std::int64_t id = 0;
    bool headers_withheld = false;
};
std::expected<InsertedDownload, Error> insert_download(sqlite::Connection& db,
                                                       const DownloadRecord& record,
                                                       const std::vector<HttpHeader>& headers,
                                                       const HeaderProtection& protection);
std::expected<void, Error> delete_download_row(sqlite::Connection& db, std::int64_t id);

// One row of the start-up query.
struct LoadedRow {
    DownloadRecord record;
    std::vector<HttpHeader> headers;
    bool headers_stored_in_clear = false;
};
std::expected<LoadedRow, Error> read_download_row(const sqlite::Statement& row,
                                                  const HeaderProtection& protection);

// A row the load left out because a column could not be read as its type; the row stays as
// it is in the table.
struct SkippedRow {
    std::int64_t id = 0;
    std::string reason;
};

// The start-up load: every row in id order; headers stored in the clear rewritten protected
// (or NULL); queued and downloading rows turned paused and rewritten. A row that cannot be
// read is skipped and listed; any other failure ends the load.
struct LoadedDownloads {
    std::map<std::int64_t, DownloadRecord> records;
    std::map<std::int64_t, std::vector<HttpHeader>> headers;
    // Ids whose non-empty headers could not be protected and are held in memory only.
    std::set<std::int64_t> headers_withheld;
    std::vector<SkippedRow> skipped;
};
std::expected<LoadedDownloads, Error> load_download_table(sqlite::Connection& db,
                                                          const HeaderProtection& protection);

}  // namespace quillmar::engine
