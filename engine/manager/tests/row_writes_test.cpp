// Rows the database refuses while downloads finish: another program holding the database, a
// full disk. The engine keeps answering, keeps the finished run's resume state, and writes the
// rows once the database takes them again, so that a restart finds the download completed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/async/clock.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/download_list.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/shutdown.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::DatabaseHold;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::new_download;
using test::raw_column;
using test::wait_for_state;

constexpr std::uint64_t kSize = 256 * 1024;

// Polls a one-column query until it gives `expected` or `limit` passes; the last answer.
std::string wait_for_row(const fs::path& db, const std::string& sql, const std::string& expected,
                         std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string found = raw_column(db, sql);
    while (found != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        found = raw_column(db, sql);
    }
    return found;
}

// A small file system of its own, filled up until the database can no longer write to it.
class FullDisk {
  public:
    explicit FullDisk(const fs::path& at) : at_(at) {
        fs::create_directories(at_);
        mounted_ =
            std::system(
                ("mount -t tmpfs -o size=2m tmpfs '" + at_.string() + "' 2>/dev/null").c_str()) ==
            0;
    }
    ~FullDisk() {
        if (mounted_) {
            (void)std::system(
                ("umount '" + at_.string() + "' || umount -l '" + at_.string() + "'").c_str());
        }
    }
    bool mounted() const { return mounted_; }
    // Fills the disk until a row write to `db` is refused. Room the database's log already has
    // would take a row without the disk: the log is emptied first, and a write that still goes
    // through fills a little more before the next try.
    void fill_until_refused(const fs::path& db) {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
        sqlite3_busy_timeout(handle, 5000);
        int emptied = SQLITE_BUSY;
        for (int tries = 0; tries < 1000 && emptied != SQLITE_OK; ++tries) {
            int log = -1;
            int copied = -1;
            emptied = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log,
                                                &copied);
        }
        EXPECT_EQ(emptied, SQLITE_OK) << sqlite3_errmsg(handle);
        // A row of a table of its own, as much as a download's row takes in the log.
        int written =
            sqlite3_exec(handle, "CREATE TABLE room_probe (row BLOB)", nullptr, nullptr, nullptr);
        EXPECT_EQ(written, SQLITE_OK) << sqlite3_errmsg(handle);
        for (int n = 0; written == SQLITE_OK && n < 1000; ++n) {
            fill(n);
            written = sqlite3_exec(handle, "INSERT INTO room_probe VALUES (zeroblob(512))", nullptr,
                                   nullptr, nullptr);
        }
        EXPECT_EQ(written & 0xff, SQLITE_FULL) << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
    void make_room() {
        for (const auto& entry : fs::directory_iterator(at_)) {
            if (entry.path().filename().string().starts_with("filler")) {
                fs::remove(entry.path());
            }
        }
    }

  private:
    void fill(int n) {
        std::ofstream out(at_ / ("filler-" + std::to_string(n)), std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }

    fs::path at_;
    bool mounted_ = false;
};

class RowWritesTest : public ::testing::Test {
  protected:
    void open(const fs::path& data) {
        data_ = data;
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, data, downloads()));
    }
    void close() {
        // The start's look posts file jobs from a thread of its own: it ends before the runtime.
        if (opened_.manager) {
            (void)test::wait_for_start_checks(*opened_.manager);
        }
        // The runtime goes first: no task may outlive it.
        opened_.runtime.reset();
        opened_.manager.reset();
    }
    void TearDown() override { close(); }
    Manager& manager() { return *opened_.manager; }
    fs::path downloads() const { return dir_ / "downloads"; }
    fs::path db_path() const { return data_ / "quillmar.db"; }

    // A download that takes about half a second, queued when this returns.
    std::int64_t enter_download(const std::string& name) {
        server_.serve_generated("/" + name, kSize, 7);
        server_.add_fault("/" + name, {.throttle_bytes_per_second = 512 * 1024});
        const auto id =
            enter_new_download(manager(), new_download(server_.url("/" + name), name, downloads()),
                               {{"Cookie", "k=v"}});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    // Queued downloads wait until start_queued: a test takes the database first, so that they
    // finish while it is held however slowly this machine runs.
    void no_starts() {
        auto state = manager().state.lock();
        parallel_ = std::exchange(state->settings.max_parallel, 0);
    }
    void start_queued() {
        manager().state.lock()->settings.max_parallel = parallel_;
        pump_queue(manager());
    }
    // Refused rows are written again only with the next row the engine saves, or at shutdown:
    // no retry task lands them at a moment of its own.
    void no_row_writer() { manager().state.lock()->row_writer_armed = true; }
    bool pending(std::int64_t id) { return manager().state.lock()->pending_rows.contains(id); }
    bool completed_in_memory(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id).status == DownloadStatus::completed && !state->is_running(id);
    }
    // After a restart: what the next start reads.
    void expect_completed_after_restart(std::int64_t id) {
        close();
        ASSERT_NO_FATAL_FAILURE(open(data_));
        auto state = manager().state.lock();
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::completed);
        EXPECT_EQ(state->records.at(id).downloaded, static_cast<std::int64_t>(kSize));
    }

    std::uint32_t parallel_ = 3;
    TempDir dir_{"quillmar-rows-"};
    // Unmounted after TearDown has closed the database on it.
    std::optional<FullDisk> disk_;
    fs::path data_;
    TestServer server_;
    OpenedManager opened_;
};

TEST_F(RowWritesTest, CompletionRefusedByAHeldDatabaseLandsOnceItIsFree) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    no_starts();
    const auto id = enter_download("a.bin");
    const auto state_file = downloads() / "a.bin.qmstate";
    {
        DatabaseHold hold(db_path());
        start_queued();
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (!completed_in_memory(id) && std::chrono::steady_clock::now() < until) {
            (void)snapshot_downloads(manager());
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(completed_in_memory(id));
        // Rows are written with the state lock held, so a write that waited for the held
        // database (SQLite's own wait is 5 s) would stall the list as long: it must be refused
        // at once instead.
        {
            auto db = manager().db.lock();
            auto timeout = db->prepare("PRAGMA busy_timeout");
            ASSERT_TRUE(timeout && timeout->step().value_or(false));
            EXPECT_EQ(timeout->column_int64(0).value_or(-1), 0);
        }
        EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "queued");
        EXPECT_TRUE(fs::exists(state_file)) << "kept until the row says completed";
        EXPECT_TRUE(raw_column(db_path(), "SELECT headers FROM downloads").starts_with("dpapi:"));
    }
    EXPECT_EQ(wait_for_row(db_path(),
                           "SELECT status || ' ' || downloaded || ' ' || "
                           "ifnull(headers, 'none') FROM downloads",
                           "completed 262144 none"),
              "completed 262144 none");
    EXPECT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& s) { return !s.leftovers_pending.contains(id); }));
    EXPECT_FALSE(fs::exists(state_file));
    expect_completed_after_restart(id);
}

// Several finished downloads wait for the database together: every row lands at once, and each
// download's resume state goes only then.
TEST_F(RowWritesTest, SeveralRefusedCompletionsLandTogether) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    no_starts();
    std::vector<std::int64_t> ids;
    for (const auto& name : names) {
        ids.push_back(enter_download(name));
    }
    {
        DatabaseHold hold(db_path());
        start_queued();
        ASSERT_TRUE(wait_for_state(
            manager(),
            [&](ManagerState& s) {
                return s.running_count() == 0 && s.pending_rows.size() == ids.size();
            },
            15s));
        EXPECT_EQ(
            raw_column(db_path(), "SELECT count(*) FROM downloads WHERE status = 'completed'"),
            "0");
        for (const auto& name : names) {
            EXPECT_TRUE(fs::exists(downloads() / (name + ".qmstate"))) << name;
        }
    }
    EXPECT_EQ(wait_for_row(db_path(),
                           "SELECT count(*) FROM downloads WHERE status = 'completed' AND "
                           "downloaded = 262144 AND headers IS NULL",
                           "3"),
              "3");
    EXPECT_TRUE(manager().state.lock()->pending_rows.empty());
    // The resume states go after the rows, off the state lock.
    EXPECT_TRUE(
        wait_for_state(manager(), [](ManagerState& s) { return s.leftovers_pending.empty(); }));
    for (const auto& name : names) {
        EXPECT_FALSE(fs::exists(downloads() / (name + ".qmstate"))) << name;
    }
    for (const auto id : ids) {
        ASSERT_NO_FATAL_FAILURE(expect_completed_after_restart(id));
    }
}

// A finished download whose completed row still waits for the database is restarted: a restart
// refused by the held database deletes nothing, and one that lands wins over the waiting row,
// which must never land after it and take the restarted download's resume state.
TEST_F(RowWritesTest, RestartWinsOverAWaitingCompletion) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    no_starts();
    no_row_writer();
    const auto id = enter_download("a.bin");
    const auto state_file = downloads() / "a.bin.qmstate";
    {
        DatabaseHold hold(db_path());
        start_queued();
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return s.records.at(id).status == DownloadStatus::completed && !s.is_running(id);
        }));
        EXPECT_FALSE(restart_download(manager(), id).has_value()) << "the database is held";
        EXPECT_TRUE(completed_in_memory(id));
        EXPECT_TRUE(fs::exists(state_file)) << "a refused restart deletes nothing";
        EXPECT_TRUE(fs::exists(downloads() / "a.bin"));
        EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "queued");
        no_starts();
    }
    ASSERT_TRUE(pending(id));
    ASSERT_TRUE(restart_download(manager(), id).has_value());
    EXPECT_EQ(raw_column(db_path(), "SELECT status || ' ' || downloaded FROM downloads"),
              "queued 0");
    EXPECT_FALSE(pending(id)) << "the completed row is gone";
    close();
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "queued");
}

// A finished download whose completed row waits for the database is removed with its files,
// and a new download of the same name runs and is paused while the database is held again.
// The removed download's row goes with it: when the database frees, nothing of it lands, and
// the new download's resume state stays, so that it goes on where it stopped.
TEST_F(RowWritesTest, RemovedDownloadsWaitingRowLeavesANewDownloadOfItsNameAlone) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    no_starts();
    no_row_writer();
    const auto old_id = enter_download("a.bin");
    {
        DatabaseHold hold(db_path());
        start_queued();
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return s.records.at(old_id).status == DownloadStatus::completed &&
                   !s.is_running(old_id);
        }));
        no_starts();
    }
    ASSERT_TRUE(pending(old_id));
    ASSERT_TRUE(remove_download(manager(), old_id, true).has_value());
    ASSERT_TRUE(test::wait_for_file_jobs(manager()));
    EXPECT_FALSE(fs::exists(downloads() / "a.bin"));
    EXPECT_FALSE(fs::exists(downloads() / "a.bin.qmstate"));

    // The new download stops after a quarter of its bytes until it is paused.
    constexpr std::uint64_t kStallAt = kSize / 4;
    server_.serve_generated("/new.bin", kSize, 8);
    server_.add_fault("/new.bin", {.stall_for = 120s, .stall_after_bytes = kStallAt});
    const auto entered = enter_new_download(
        manager(), new_download(server_.url("/new.bin"), "a.bin", downloads()), {});
    ASSERT_TRUE(entered.has_value());
    const std::int64_t new_id = *entered;
    ASSERT_EQ(manager().state.lock()->records.at(new_id).file_name, "a.bin");
    {
        DatabaseHold hold(db_path());
        start_queued();
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return s.records.at(new_id).downloaded >= static_cast<std::int64_t>(kStallAt);
        }));
        ASSERT_TRUE(pause_download(manager(), new_id).has_value());
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return !s.is_running(new_id) && s.records.at(new_id).status == DownloadStatus::paused;
        }));
        ASSERT_TRUE(fs::exists(downloads() / "a.bin.qmstate"));
    }
    // The shutdown writes what waits.
    opened_.runtime->block_on(shutdown(opened_.manager));
    EXPECT_EQ(raw_column(db_path(), "SELECT id || ' ' || status FROM downloads"),
              std::to_string(new_id) + " paused");
    EXPECT_TRUE(fs::exists(downloads() / "a.bin.qmstate"));

    close();
    ASSERT_NO_FATAL_FAILURE(open(data_));
    server_.clear_faults("/new.bin");
    const auto sent_before = server_.body_bytes_sent();
    ASSERT_TRUE(resume_download(manager(), new_id).has_value());
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(new_id).status == DownloadStatus::completed && !s.is_running(new_id);
    }));
    // Going on where it stopped fetches about three quarters (a probe may ask for a byte more);
    // starting over fetches everything.
    EXPECT_LT(server_.body_bytes_sent() - sent_before, kSize - kStallAt / 2) << "fetched again";
    EXPECT_EQ(quillmar::test::read_file(downloads() / "a.bin"),
              quillmar::test::content_string(8, 0, kSize));
}

// Removed from the list but kept on disk while its completion waits: the file stays whole and
// the resume state beside it, which no row will ever clear now, goes with the removal.
TEST_F(RowWritesTest, RemovedWithoutFilesWhileItsCompletionWaitsLeavesNoResumeState) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    no_starts();
    no_row_writer();
    const auto id = enter_download("a.bin");
    {
        DatabaseHold hold(db_path());
        start_queued();
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return s.records.at(id).status == DownloadStatus::completed && !s.is_running(id);
        }));
    }
    ASSERT_TRUE(pending(id));
    ASSERT_TRUE(fs::exists(downloads() / "a.bin.qmstate"));
    ASSERT_TRUE(remove_download(manager(), id, false).has_value());
    // By a file job of its folder's disk, after the removal has answered.
    EXPECT_TRUE(wait_for_state(
        manager(), [&](ManagerState&) { return !fs::exists(downloads() / "a.bin.qmstate"); }));
    EXPECT_EQ(quillmar::test::read_file(downloads() / "a.bin"),
              quillmar::test::content_string(7, 0, kSize));
    close();
    ASSERT_NO_FATAL_FAILURE(open(data_));
    EXPECT_TRUE(manager().state.lock()->records.empty());
    EXPECT_FALSE(fs::exists(downloads() / "a.bin.qmstate"));
}

TEST_F(RowWritesTest, CompletionRefusedByAFullDiskLandsOnceThereIsRoom) {
    auto& disk = disk_.emplace(dir_ / "disk");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "disk" / "data"));
    no_starts();
    const auto id = enter_download("a.bin");
    ASSERT_NO_FATAL_FAILURE(disk.fill_until_refused(db_path()));
    start_queued();
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(id).status == DownloadStatus::completed && !s.is_running(id);
    }));
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "queued");
    EXPECT_TRUE(fs::exists(downloads() / "a.bin.qmstate"));

    disk.make_room();
    EXPECT_EQ(wait_for_row(db_path(), "SELECT status FROM downloads", "completed"), "completed");
    // The row lands first; the resume state goes after it, off the state lock.
    EXPECT_FALSE(pending(id));
    EXPECT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& s) { return !s.leftovers_pending.contains(id); }));
    EXPECT_FALSE(fs::exists(downloads() / "a.bin.qmstate"));
    expect_completed_after_restart(id);
}

TEST_F(RowWritesTest, ShutdownLeavesNoWriteAheadLogBehind) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    std::vector<NewDownload> many;
    for (int n = 0; n < 500; ++n) {
        many.push_back({.record = new_download("http://127.0.0.1:1/" + std::to_string(n),
                                               std::to_string(n) + ".bin", downloads(),
                                               DownloadStatus::paused)});
    }
    (void)enter_new_downloads(manager(), std::move(many));
    const fs::path log = db_path().string() + "-wal";
    ASSERT_GT(fs::file_size(log), 0u);
    opened_.runtime->block_on(shutdown(opened_.manager));
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(raw_column(db_path(), "SELECT count(*) FROM downloads"), "500");
}

}  // namespace
}  // namespace quillmar::engine
