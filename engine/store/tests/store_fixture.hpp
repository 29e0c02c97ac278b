#pragma once
// Temporary folders and helpers shared by the store tests.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>

#include "engine/store/header_protection.hpp"
#include "engine/store/tests/raw_sql.hpp"

namespace quillmar::engine::test {

// A fresh folder below the system's temporary folder, removed with the fixture.
class TempDir {
  public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("quillmar-store-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1)));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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
