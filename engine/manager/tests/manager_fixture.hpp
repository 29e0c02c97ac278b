#pragma once
// Helpers shared by the manager tests: a manager on a temporary data folder, raw SQL on its
// database, and bounded waits for a condition on the manager's state.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/state_probe.hpp"
#include "engine/store/tests/raw_sql.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::test {

// Rows of a one-column query joined by ",", NULL as "<null>".
inline std::string raw_column(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // The engine may be writing (a start still settles in the background): wait for it.
    sqlite3_busy_timeout(handle, 30000);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    std::string joined;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!joined.empty())
            joined += ",";
        const auto* text = sqlite3_column_text(statement, 0);
        joined += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return joined;
}

// Another connection holding the database's write lock, as a backup tool or a second program
// would, until released.
class DatabaseHold {
  public:
    explicit DatabaseHold(const std::filesystem::path& db) {
        EXPECT_EQ(sqlite3_open(db.c_str(), &handle_), SQLITE_OK);
        sqlite3_busy_timeout(handle_, 5000);
        EXPECT_EQ(sqlite3_exec(handle_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle_);
    }
    ~DatabaseHold() { release(); }
    void release() {
        if (handle_ != nullptr) {
            sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(handle_);
            handle_ = nullptr;
        }
    }

  private:
    sqlite3* handle_ = nullptr;
};

// Polls `condition` under the state lock until it holds or `limit` (real time) passes.
inline bool wait_for_state(Manager& manager, const std::function<bool(ManagerState&)>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        {
            auto state = manager.state.lock();
            if (condition(*state)) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until the start-up has settled the moves the last run cut short and looked at the
// loaded downloads' folders (in the background).
inline bool wait_for_start_checks(Manager& manager,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for_state(
        manager, [](ManagerState& state) { return state.folders_checked; }, limit);
}

// Waits until the file jobs the engine keeps track of have run: a finished run's leftovers (its
// resume state, the .ts of a conversion), a restart's drop of old data and a removal's deletions.
// They run on the disk queue after the call or the row's change that asked for them, so a check
// of the files right after that call races them.
inline bool wait_for_file_jobs(Manager& manager,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for_state(
        manager,
        [](ManagerState& state) {
            for (const auto& [id, work] : state.work) {
                if (work.dropping) {
                    return false;
                }
            }
            return state.leftovers_pending.empty() && state.reserved_names.empty();
        },
        limit);
}

inline ManagerOptions small_runtime() {
    ManagerOptions options;
    options.runtime.worker_threads = 2;
    options.runtime.blocking_threads = 4;
    return options;
}

// Opens a manager on `data` that saves into `downloads`, into `out`. A failure fails the test
// fatally; a caller that goes on afterwards wraps the call in ASSERT_NO_FATAL_FAILURE.
inline void open_test_manager(OpenedManager& out, const std::filesystem::path& data,
                              const std::filesystem::path& downloads,
                              ManagerOptions options = small_runtime()) {
    auto opened = open_manager(data.string(), downloads.string(), std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    out = std::move(*opened);
}

// A download decided by the caller, as the API's add would hand it over.
inline DownloadRecord new_download(std::string url, std::string file_name,
                                   const std::filesystem::path& folder,
                                   DownloadStatus status = DownloadStatus::queued,
                                   DownloadKind kind = DownloadKind::file) {
    DownloadRecord record;
    record.url = std::move(url);
    record.file_name = std::move(file_name);
    record.save_dir = folder.string();
    record.category = Category::other;
    record.kind = kind;
    record.status = status;
    return record;
}

// An HLS stream of 1-second .ts segments made by ffmpeg at test time (two of 160x120 by
// default).
inline void make_hls_stream(const std::filesystem::path& folder, int seconds = 2,
                            const std::string& size = "160x120") {
    std::filesystem::create_directories(folder);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=duration=" +
        std::to_string(seconds) + ":size=" + size +
        ":rate=10 -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename '" +
        (folder / "seg%d.ts").string() + "' '" + (folder / "index.m3u8").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    quillmar::test::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace quillmar::engine::test
