#pragma once
// Helpers shared by the store tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "engine/store/header_protection.hpp"
#include "engine/store/tests/raw_sql.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::test {

// One text cell of a query (NULL as "<null>").
inline std::string raw_text(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    std::string value = "<no row>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return value;
}

// A protection that always refuses, as when the per-user key cannot be read or written.
inline HeaderProtection refusing_protection() {
    return HeaderProtection{
        .protect = [](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
            return std::nullopt;
        },
        .unprotect = [](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
            return std::nullopt;
        },
    };
}

}  // namespace quillmar::engine::test
