#pragma once
// Raw SQL through the SQLite C API, independently of the wrapper under test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace quillmar::engine::test {

inline void raw_sql(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // The engine may be writing (a start still settles in the background): wait for it.
    sqlite3_busy_timeout(handle, 30000);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

}  // namespace quillmar::engine::test
