// Moves, checksums, folders and the shutdown on a real manager with real downloads from the
// loopback test server.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/files/disk_of.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/checksum.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/shutdown.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::work_of;

namespace fs = std::filesystem;
using quillmar::test::Fault;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;
using test::new_download;
using test::raw_column;
using test::small_runtime;
using test::wait_for_state;

// Each test gets a fresh temporary folder and a manager opened on its "data" folder that saves
// into its "Downloads" folder. The friend declaration lets MoveHeldBeforeRow reach the fixture's
// runtime to post its own jobs.
class ManagerOps : public ::testing::Test {
    friend class MoveHeldBeforeRow;

  protected:
    // open_test_manager fails fatally when the manager cannot be opened, and googletest then skips
    // the test body.
    void SetUp() override { test::open_test_manager(opened_, dir_ / "data", dir_ / "Downloads"); }
    void TearDown() override {
        // The runtime goes first: no task may outlive it.
        opened_.runtime.reset();
        // The fixture's own reference to the manager is released only after the runtime, and the
        // tasks it ran, are gone.
        opened_.manager.reset();
    }

    // Dereferenced without a check: valid only between SetUp and TearDown.
    Manager& manager() { return *opened_.manager; }
    // The coroutine operations here (move, checksum, shutdown) are handed a shared owner of the
    // manager rather than a reference.
    std::shared_ptr<Manager> shared() { return opened_.manager; }
    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the test thread until the awaitable has finished on the runtime, then returns its
        // value.
        return opened_.runtime->block_on(std::move(task));
    }
    // The database the manager keeps under its data folder. The raw SQL helpers open their own
    // connection to it, so they see what was written to disk, not the in-memory state.
    fs::path db_path() const { return dir_ / "data" / "quillmar.db"; }

    std::int64_t add(DownloadRecord record) {
        // The empty braces pass default options for the new download.
        auto id = enter_new_download(manager(), std::move(record), {});
        // A refused add is a non-fatal failure that returns -1. Later lookups through records.at
        // then throw for that id.
        EXPECT_TRUE(id.has_value()) << id.error().engine_error_text();
        return id.value_or(-1);
    }
    // A copy taken under the state lock, so later changes by the engine do not reach it. The lock
    // is released at the end of the statement.
    DownloadRecord record(std::int64_t id) { return manager().state.lock()->records.at(id); }
    // Builds "<kind> <status>, <bytes> bytes, error: <text or none>" from the in-memory record,
    // for the messages of failed waits.
    std::string describe(std::int64_t id) {
        const auto r = record(id);
        return std::string(download_kind_text(r.kind)) + " " +
               std::string(download_status_text(r.status)) + ", " + std::to_string(r.downloaded) +
               " bytes, error: " + r.error.value_or("none");
    }
    // A column of the download's row in file_moves, or an empty string when there is no such row.
    // The column and id are spliced into the SQL, so only test constants go in.
    std::string row_of_move(std::int64_t id, const char* column) {
        return raw_column(db_path(), std::string("SELECT ") + column +
                                         " FROM file_moves WHERE id = " + std::to_string(id));
    }
    // The stored row of downloads. Comparing it with record() shows whether a change reached the
    // database as well as memory.
    std::string row(std::int64_t id, const char* column) {
        return raw_column(db_path(), std::string("SELECT ") + column +
                                         " FROM downloads WHERE id = " + std::to_string(id));
    }
    void set_max_parallel(std::uint32_t n) {
        // Copies the current settings and changes only max_parallel before writing them back.
        auto settings = snapshot_settings(manager());
        settings.max_parallel = n;
        // A fatal assertion here returns only from this helper, so the calling test goes on.
        ASSERT_TRUE(update_settings(manager(), settings).has_value());
    }

    // Members are destroyed in reverse order, so opened_ goes before the folder it uses is
    // removed.
    TempDir dir_{"quillmar-files-"};
    // Holds both the runtime and the manager that SetUp opened.
    OpenedManager opened_;
};

// Gates a thread pool's threads: each thread a hold takes waits until the gate opens.
struct Gate {
    // Set at most once. A second set_value would throw std::future_error, which `released`
    // prevents.
    std::promise<void> release;
    // Declared after `release`, so the promise already exists when its future is taken. Sharing
    // the future lets every held job keep its own copy to wait on.
    std::shared_future<void> opened = release.get_future().share();
    bool released = false;
    ~Gate() { open(); }  // a failed assertion leaves no thread waiting
    // std::exchange makes open idempotent, so an explicit open followed by the destructor sets the
    // promise once.
    void open() {
        if (!std::exchange(released, true)) {
            release.set_value();
        }
    }
    // Posts `threads` jobs that block until the gate opens. With as many jobs as the pool has
    // threads, anything posted to the pool afterwards waits for the gate.
    void hold(const asio::any_io_executor& on, int threads) {
        for (int i = 0; i < threads; ++i) {
            // Each job copies the shared future, so it does not depend on the Gate's lifetime
            // while waiting.
            asio::post(on, [opened = opened] { opened.wait(); });
        }
    }
    // The same for the jobs of one disk on a disk queue: they run in the order posted, so a job
    // posted after the holds waits for the gate whatever the number of threads.
    void hold(core::DiskQueue& queue, const std::string& disk, int jobs) {
        // Jobs of one disk run one after another in posting order, so a single waiting job would
        // already hold the rest. Posting `jobs` of them keeps the disk held even if earlier ones
        // are taken out of turn.
        for (int i = 0; i < jobs; ++i) {
            queue.post(disk, [opened = opened] { opened.wait(); });
        }
    }
};

// A move of download `id` into `folder`, held once its file `name` is there and before its
// row is written: its file jobs wait behind jobs of the test's own on the queue of their disk
// at chosen points. The move runs on one of the runtime's threads, each of which serves
// a queue of its own, so its steps there and the test's posts run in the order they were posted.
class MoveHeldBeforeRow {
  public:
    // disk_ is computed from the member folder_, which is declared before it and so already holds
    // the moved-in path.
    MoveHeldBeforeRow(ManagerOps& test, std::int64_t id, fs::path folder, std::string name)
        : test_(test)
        , id_(id)
        , folder_(std::move(folder))
        , name_(std::move(name))
        , runtime_(test.opened_.runtime->executor_in_turn())
        , disk_(disk_of(folder_.string())) {}

    // Drives the move through three holds in turn: before its preparation on the disk queue,
    // before the files are placed, and before its row is written. start returns once the file
    // `name` exists in the new folder.
    void start() {
        // The move is spawned on the single runtime thread chosen in the constructor. Its
        // completion handler passes the Result on through moved_.
        asio::co_spawn(runtime_, move_download(test_.shared(), id_, folder_.string()),
                       [this](std::exception_ptr, Result<void> result) {
                           moved_.set_value(std::move(result));
                       });
        // Run on the move's thread after the spawn, so these four disk jobs are queued before any
        // disk job the move posts next.
        in_order([&] { before_prepare_.hold(disk_jobs(), disk_, 4); });
        // The move has set its `moving` flag in the manager's state by now, so it has passed the
        // refusal checks seen in MoveRefusals.
        ASSERT_TRUE(wait_for_state(test_.manager(),
                                   [&](ManagerState& st) { return work_of(st, id_).moving; }));
        // Posted while the preparation is still held, so whatever the move posts to the disk after
        // these four waits for before_place_.
        in_order([&] { before_place_.hold(disk_jobs(), disk_, 4); });
        // Lets the queued preparation run. It ends with the file_moves row marked as "1".
        before_prepare_.open();
        // Polls every 10 ms for at most about 10 seconds. raw_column yields the integer 1 as the
        // text "1".
        for (int i = 0; i < 1000 && test_.row_of_move(id_, "marked") != "1"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(test_.row_of_move(id_, "marked"), "1");
        // Occupies the move's own thread, so the step after the files are placed cannot run there
        // until before_row_ opens.
        in_order([&] { before_row_.hold(runtime_, 1); });
        // Lets the placement run. The files appear in folder_ while the row write stays held.
        before_place_.open();
        // Polls every 10 ms for at most about 5 seconds for the watched file in the new folder.
        for (int i = 0; i < 500 && !fs::exists(folder_ / name_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(folder_ / name_));
    }
    // Lets the move go on and returns its outcome.
    Result<void> finish() {
        // Must follow start. get_future can be called only once, so finish is called at most once
        // per object.
        before_row_.open();
        return moved_.get_future().get();
    }

  private:
    // The runtime's per-disk job queue, the one the move's file steps run on.
    core::DiskQueue& disk_jobs() { return test_.opened_.runtime->disk_jobs(); }
    // Runs `step` on the move's thread, after whatever was posted there before.
    void in_order(const std::function<void()>& step) {
        // `step` and `done` are captured by reference. They stay in scope because this call waits
        // until the posted job has run.
        std::promise<void> done;
        asio::post(runtime_, [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    ManagerOps& test_;
    std::int64_t id_;
    fs::path folder_;
    std::string name_;
    asio::any_io_executor runtime_;
    std::string disk_;  // the move's folders are on the one disk of the test's folder
    std::promise<Result<void>> moved_;
    // The gates are destroyed in reverse order: before_prepare_, then before_place_, then
    // before_row_. An early return therefore releases every hold in the order the move needs.
    Gate before_row_;
    Gate before_place_;
    Gate before_prepare_;
};

// With sorting on, the category folder is the download folder (which ends in "/") plus the
// category's name, e.g. dl + "Documents". With sorting off, it is the download folder itself.
TEST_F(ManagerOps, CategoryFolderFollowsTheSettings) {
    auto settings = snapshot_settings(manager());
    const std::string dl = (dir_ / "dl").string() + "/";
    settings.download_dir = dl;
    settings.sort_by_category = true;
    ASSERT_TRUE(update_settings(manager(), settings).has_value());
    EXPECT_EQ(category_save_dir(manager(), Category::documents), dl + "Documents");
    EXPECT_EQ(category_save_dir(manager(), Category::other), dl + "Other");
    settings.sort_by_category = false;
    ASSERT_TRUE(update_settings(manager(), settings).has_value());
    EXPECT_EQ(category_save_dir(manager(), Category::video), dl);
    // Naming the category folder does not create it.
    EXPECT_FALSE(fs::exists(dir_ / "dl" / "Documents"));
}

// Covers each refusal the move makes before touching any file: no folder, unknown id, relative
// path, a move already running, and a running download.
TEST_F(ManagerOps, MoveRefusals) {
    const auto id =
        add(new_download("http://127.0.0.1:1/a", "a.bin", dir_ / "in", DownloadStatus::paused));
    // Only blanks and a tab: taken as no folder at all.
    auto result = run(move_download(shared(), id, " \t "));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "choose a folder");
    result = run(move_download(shared(), 4242, (dir_ / "out").string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "no download 4242");
    // Not a full path: it would be taken from the program's current folder.
    for (const auto& [typed, shown] : std::vector<std::pair<std::string, std::string>>{
             {"out", "out"}, {" out/deep ", "out/deep"}, {"~/out", "~/out"}}) {
        result = run(move_download(shared(), id, typed));
        ASSERT_FALSE(result.has_value()) << typed;
        EXPECT_EQ(result.error().message(), "the folder \"" + shown + "\" is not a full path");
    }
    EXPECT_EQ(record(id).save_dir, (dir_ / "in").string());

    // work[id] creates the entry and sets only the flag, as a running move would.
    manager().state.lock()->work[id].moving = true;
    result = run(move_download(shared(), id, (dir_ / "out").string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "the download's files are being moved; try again when that ends");
    {
        auto st = manager().state.lock();
        // Erasing first drops the moving flag. The fresh entry then carries only a run token,
        // which is what makes the download count as running.
        st->work.erase(id);
        st->work[id].run = core::CancellationToken();
    }
    result = run(move_download(shared(), id, (dir_ / "out").string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "pause the download before moving it");
    // Removes the entry again, so no pretend run is left in the state.
    manager().state.lock()->work.erase(id);
    // None of the refused moves created the target folder.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Removed with its files while they move: the files go wherever the move left them.
TEST_F(ManagerOps, RemovalWithFilesDuringAMoveDeletesThemAtTheirNewPlace) {
    fs::create_directories(dir_ / "in");
    const auto id =
        add(new_download("http://127.0.0.1:1/m.bin", "m.bin", dir_ / "in", DownloadStatus::paused));
    write_file(dir_ / "in" / "m.bin.qmpart", "partial");
    write_file(dir_ / "in" / "m.bin.qmstate", "{}");

    // Holds the move after m.bin.qmstate is in out/ but before the row names out/. The removal
    // below then arrives in the middle of the move.
    MoveHeldBeforeRow held(*this, id, dir_ / "out", "m.bin.qmstate");
    ASSERT_NO_FATAL_FAILURE(held.start());
    // The `true` asks for the files to be deleted too.
    ASSERT_TRUE(remove_download(manager(), id, true).has_value());
    // The move still reports success after the removal that came during it.
    auto result = held.finish();
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    // The files go on the blocking pool once the move has ended.
    ASSERT_TRUE(
        wait_for_state(manager(), [](ManagerState& st) { return st.reserved_names.empty(); }));

    // Neither the old folder nor the new one keeps the partial data or the resume state.
    for (const char* name : {"m.bin.qmpart", "m.bin.qmstate"}) {
        EXPECT_FALSE(fs::exists(dir_ / "in" / name)) << name;
        EXPECT_FALSE(fs::exists(dir_ / "out" / name)) << name;
    }
    EXPECT_TRUE(manager().state.lock()->work.empty());
    // The download's row is gone from the database, not only from memory.
    EXPECT_EQ(raw_column(db_path(), "SELECT count(*) FROM downloads"), "0");
}

TEST_F(ManagerOps, MoveToTheSameFolderSpelledDifferentlyChangesNothing) {
    fs::create_directories(dir_ / "In");
    const auto id =
        add(new_download("http://127.0.0.1:1/a", "a.bin", dir_ / "In", DownloadStatus::paused));
    write_file(dir_ / "In" / "a.bin.qmpart", "x");
    const auto before = record(id);
    // Surrounding blanks and doubled or trailing slashes still name the same folder, so the whole
    // record stays equal and the file stays in place.
    const auto result = run(move_download(shared(), id, "  " + (dir_ / "In").string() + "//"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(record(id), before);
    EXPECT_TRUE(fs::exists(dir_ / "In" / "a.bin.qmpart"));

    // Letter case names another folder here: the files move.
    ASSERT_TRUE(run(move_download(shared(), id, (dir_ / "in").string())).has_value());
    // The new folder is stored exactly as given.
    EXPECT_EQ(record(id).save_dir, (dir_ / "in").string());
    EXPECT_TRUE(fs::exists(dir_ / "in" / "a.bin.qmpart"));
    EXPECT_FALSE(fs::exists(dir_ / "In" / "a.bin.qmpart"));
}

// "file.zip" is taken in out/ by another file, so the moved one gets the first free name, "file
// (1).zip". The new name reaches both the record and the row.
TEST_F(ManagerOps, CompletedDownloadArrivesUnderAFreeNameAndTheRowFollows) {
    fs::create_directories(dir_ / "in");
    const auto id = add(new_download("http://127.0.0.1:1/file.zip", "file.zip", dir_ / "in",
                                     DownloadStatus::completed));
    write_file(dir_ / "in" / "file.zip", "zip bytes");
    fs::create_directories(dir_ / "out");
    write_file(dir_ / "out" / "file.zip", "someone else's");
    // Blanks around the folder are trimmed before it is used.
    const std::string target = "  " + (dir_ / "out").string() + " ";
    const auto result = run(move_download(shared(), id, target));
    ASSERT_TRUE(result.has_value()) << result.error().engine_error_text();
    EXPECT_EQ(read_file(dir_ / "out" / "file (1).zip"), "zip bytes");
    EXPECT_EQ(read_file(dir_ / "out" / "file.zip"), "someone else's");
    EXPECT_FALSE(fs::exists(dir_ / "in" / "file.zip"));
    EXPECT_EQ(record(id).save_dir, (dir_ / "out").string());
    EXPECT_EQ(record(id).file_name, "file (1).zip");
    EXPECT_EQ(row(id, "save_dir"), (dir_ / "out").string());
    EXPECT_EQ(row(id, "file_name"), "file (1).zip");
    // A finished move leaves no work entry behind.
    EXPECT_TRUE(manager().state.lock()->work.empty());

    // The person deleted the file: the move still records the new place.
    fs::remove(dir_ / "out" / "file (1).zip");
    // The deep target folder is created even though there is no file to put into it.
    ASSERT_TRUE(run(move_download(shared(), id, (dir_ / "new" / "deep").string())).has_value());
    EXPECT_EQ(row(id, "save_dir"), (dir_ / "new" / "deep").string());
    EXPECT_EQ(row(id, "file_name"), "file (1).zip");
    EXPECT_TRUE(fs::is_directory(dir_ / "new" / "deep"));
}

// A folder in the state file's place makes the move fail. Afterwards both files are again in in/,
// untouched, and neither record nor row has changed.
TEST_F(ManagerOps, FailedSideFileMoveKeepsRecordAndFilesTogether) {
    fs::create_directories(dir_ / "in");
    const auto id =
        add(new_download("http://127.0.0.1:1/m.mkv", "m.mkv", dir_ / "in", DownloadStatus::paused));
    write_file(dir_ / "in" / "m.mkv.qmpart", "partial");
    write_file(dir_ / "in" / "m.mkv.qmstate", "{}");
    // A non-empty folder at the state file's name, so it cannot simply be replaced.
    fs::create_directories(dir_ / "out" / "m.mkv.qmstate" / "x");  // in the state file's way
    const auto result = run(move_download(shared(), id, (dir_ / "out").string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              (dir_ / "out" / "m.mkv.qmstate").string() + " already exists");
    EXPECT_EQ(record(id).save_dir, (dir_ / "in").string());
    EXPECT_EQ(row(id, "save_dir"), (dir_ / "in").string());
    EXPECT_EQ(read_file(dir_ / "in" / "m.mkv.qmpart"), "partial");
    EXPECT_EQ(read_file(dir_ / "in" / "m.mkv.qmstate"), "{}");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "m.mkv.qmpart"));
    EXPECT_TRUE(manager().state.lock()->work.empty());
}

// The row of a moved download cannot be written: the next start would look for the files in
// the old folder, so they go back there and the move fails.
TEST_F(ManagerOps, MoveWhoseRowIsRefusedPutsTheFilesBack) {
    fs::create_directories(dir_ / "in");
    const auto id =
        add(new_download("http://127.0.0.1:1/m.bin", "m.bin", dir_ / "in", DownloadStatus::paused));
    write_file(dir_ / "in" / "m.bin.qmpart", "partial");
    write_file(dir_ / "in" / "m.bin.qmstate", "{}");
    // Every UPDATE of downloads now fails with that text. The add above happened before the
    // trigger existed.
    test::raw_sql(db_path(),
                  "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN "
                  "SELECT RAISE(ABORT, 'the disk refused'); END;");
    const auto result = run(move_download(shared(), id, (dir_ / "out").string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "the new folder could not be recorded, so the files were moved back to " +
                  (dir_ / "in").string());
    // The trigger's text comes through as the error's cause, below the program's own message.
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"the disk refused"});
    EXPECT_EQ(record(id).save_dir, (dir_ / "in").string());
    EXPECT_EQ(row(id, "save_dir"), (dir_ / "in").string());
    EXPECT_EQ(read_file(dir_ / "in" / "m.bin.qmpart"), "partial");
    EXPECT_EQ(read_file(dir_ / "in" / "m.bin.qmstate"), "{}");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "m.bin.qmpart"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "m.bin.qmstate"));
    EXPECT_TRUE(manager().state.lock()->work.empty());
}

// Neither the row nor the way back works: the error says where the files are, and the record
// follows them, so this run still finds them and the next row write stores the place.
TEST_F(ManagerOps, MoveWhoseRowAndWayBackFailSaysWhereTheFilesAre) {
    fs::create_directories(dir_ / "in");
    const auto id = add(
        new_download("http://127.0.0.1:1/f.zip", "f.zip", dir_ / "in", DownloadStatus::completed));
    write_file(dir_ / "in" / "f.zip", "zip bytes");
    test::raw_sql(db_path(),
                  "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN "
                  "SELECT RAISE(ABORT, 'the disk refused'); END;");

    // Held after f.zip has arrived in out/ but before its row is written, which the trigger will
    // then refuse.
    MoveHeldBeforeRow held(*this, id, dir_ / "out", "f.zip");
    ASSERT_NO_FATAL_FAILURE(held.start());
    // Taking the old name while the move is held makes the way back fail.
    write_file(dir_ / "in" / "f.zip", "someone else's");
    const auto result = held.finish();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "the new folder could not be recorded, and moving the files back failed (" +
                  (dir_ / "in" / "f.zip").string() + " already exists); they are in " +
                  (dir_ / "out").string());
    EXPECT_EQ(read_file(dir_ / "out" / "f.zip"), "zip bytes");
    EXPECT_EQ(read_file(dir_ / "in" / "f.zip"), "someone else's");
    // The in-memory record names out/ even though its row could not be written.
    EXPECT_EQ(record(id).save_dir, (dir_ / "out").string());
    EXPECT_TRUE(manager().state.lock()->work.empty());

    test::raw_sql(db_path(), "DROP TRIGGER refuse;");
    // Any row write now stores the in-memory folder. A speed limit change is used to cause one.
    ASSERT_TRUE(set_speed_limit(manager(), id, 1).has_value());
    EXPECT_EQ(row(id, "save_dir"), (dir_ / "out").string());
}

// 6 MiB served at 512 KiB/s takes about 12 seconds, so a pause after the first 512 KiB leaves most
// of the file to fetch after the move.
TEST_F(ManagerOps, UnfinishedDownloadMovedThenResumedFinishesFromItsProgress) {
    TestServer server;
    constexpr std::uint64_t kSize = 6 * 1024 * 1024;
    // The same number 21 names the generated content in content_sha256 below.
    server.serve_generated("/big.bin", kSize, 21);
    server.add_fault("/big.bin", Fault{.throttle_bytes_per_second = 512 * 1024});
    const auto id = add(new_download(server.url("/big.bin"), "big.bin", dir_ / "in"));
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& st) {
        return st.records.at(id).downloaded >= 512 * 1024;
    })) << describe(id);
    // The pause is asked for; the wait below sees the task end and the status become paused.
    ASSERT_TRUE(pause_download(manager(), id).has_value());
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& st) {
        return !st.is_running(id) && st.records.at(id).status == DownloadStatus::paused;
    }));
    const auto downloaded = record(id).downloaded;
    ASSERT_GT(downloaded, 0);
    ASSERT_TRUE(fs::exists(dir_ / "in" / "big.bin.qmpart"));
    ASSERT_TRUE(fs::exists(dir_ / "in" / "big.bin.qmstate"));

    const auto moved = run(move_download(shared(), id, (dir_ / "out").string()));
    ASSERT_TRUE(moved.has_value()) << moved.error().engine_error_text();
    EXPECT_FALSE(fs::exists(dir_ / "in" / "big.bin.qmpart"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "big.bin.qmstate"));

    // Faults and recorded requests are cleared, so the requests checked below come from the
    // resumed run only.
    server.clear_faults("/big.bin");
    server.reset_records();
    ASSERT_TRUE(resume_download(manager(), id).has_value());
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& st) {
        return st.records.at(id).status == DownloadStatus::completed ||
               st.records.at(id).status == DownloadStatus::failed;
    }));
    ASSERT_EQ(record(id).status, DownloadStatus::completed) << record(id).error.value_or("");
    EXPECT_EQ(quillmar::test::sha256_file(dir_ / "out" / "big.bin"),
              quillmar::test::content_sha256(21, kSize));
    // The resumed run asked only for what was missing: nothing from byte 0 again.
    for (const auto& request : server.requests_for("/big.bin")) {
        // Every request of the resumed run carried a Range header, and none of them asked for the
        // whole file.
        ASSERT_TRUE(request.range.has_value());
        EXPECT_NE(*request.range, "bytes=0-" + std::to_string(kSize - 1));
    }
    // Once finished, only the completed file is left in out/.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "big.bin.qmpart"));
}

TEST_F(ManagerOps, ChecksumOfAFinishedDownload) {
    fs::create_directories(dir_ / "in");
    const auto done = add(
        new_download("http://127.0.0.1:1/c.bin", "c.bin", dir_ / "in", DownloadStatus::completed));
    // The checksum of the finished file must match the one of the generated content of that size.
    quillmar::test::write_content_file(dir_ / "in" / "c.bin", 9, 3 * 1024 * 1024 + 5);
    const auto digest = run(file_checksum(shared(), done, ChecksumKind::sha256));
    ASSERT_TRUE(digest.has_value()) << digest.error().engine_error_text();
    EXPECT_EQ(*digest, quillmar::test::content_sha256(9, 3 * 1024 * 1024 + 5));

    const auto paused =
        add(new_download("http://127.0.0.1:1/p.bin", "p.bin", dir_ / "in", DownloadStatus::paused));
    // A file at the name does not help: a download that is not completed is refused.
    write_file(dir_ / "in" / "p.bin", "a part of it");
    auto refused = run(file_checksum(shared(), paused, ChecksumKind::md5));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the download has not finished");
    refused = run(file_checksum(shared(), 42, ChecksumKind::md5));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "no download 42");

    fs::remove(dir_ / "in" / "c.bin");
    refused = run(file_checksum(shared(), done, ChecksumKind::sha1));
    ASSERT_FALSE(refused.has_value());
    // The missing file is reported with the path that was opened.
    EXPECT_EQ(refused.error().message(), "opening " + (dir_ / "in" / "c.bin").string());
}

// A socket or a folder at a download's name is no more its file than a link or a FIFO: each
// step that meets one says so in the program's own words, not with the system's error of opening
// it, and nothing moves.
TEST_F(ManagerOps, ASocketOrAFolderAtTheNameIsRefusedInTheProgramsWords) {
    const fs::path in = dir_ / "in";
    fs::create_directories(in);
    // Binds a Unix socket at `at`, which leaves a socket file there. The fatal assertions return
    // only from the lambda, hence ASSERT_NO_FATAL_FAILURE around its call.
    const auto plant_socket = [](const fs::path& at) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path needs room for the terminating NUL byte, so the path must be strictly shorter
        // than it.
        ASSERT_LT(at.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, at.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
        ::close(fd);  // the socket file stays
    };
    struct Case {
        const char* what;
        const char* name;
        DownloadStatus status;
        const char* planted;  // the name the thing is planted at
        bool socket;
    };
    // Completed cases plant at the finished name, paused ones at the ".qmpart" partial data, so
    // each step meets the thing where it looks.
    const Case cases[] = {
        {"a socket at a finished file", "s.iso", DownloadStatus::completed, "s.iso", true},
        {"a folder at a finished file", "d.iso", DownloadStatus::completed, "d.iso", false},
        {"a socket at the partial data", "sp.iso", DownloadStatus::paused, "sp.iso.qmpart", true},
        {"a folder at the partial data", "dp.iso", DownloadStatus::paused, "dp.iso.qmpart", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id =
            add(new_download(std::string("http://127.0.0.1:1/") + c.name, c.name, in, c.status));
        if (c.socket) {
            ASSERT_NO_FATAL_FAILURE(plant_socket(in / c.planted));
        } else {
            fs::create_directory(in / c.planted);
        }
        const auto moved = run(move_download(shared(), id, (dir_ / "out").string()));
        ASSERT_FALSE(moved.has_value());
        // For a completed download, the move and the checksum refuse with the same sentence.
        if (c.status == DownloadStatus::completed) {
            const std::string refusal =
                "the file at " + (in / c.name).string() + " is not the one this download saved";
            EXPECT_EQ(moved.error().one_line(), refusal);
            const auto digest = run(file_checksum(shared(), id, ChecksumKind::md5));
            ASSERT_FALSE(digest.has_value());
            EXPECT_EQ(digest.error().one_line(), refusal);
        } else {
            // The refusal names the target path in out/, though nothing is made there.
            EXPECT_EQ(moved.error().one_line(), "moving to " + (dir_ / "out" / c.planted).string() +
                                                    ": not a regular file of this user");
        }
        EXPECT_EQ(record(id).save_dir, in.string());
        // symlink_status looks at the planted thing itself, which must still be where and what it
        // was.
        EXPECT_EQ(fs::is_socket(fs::symlink_status(in / c.planted)), c.socket);
        EXPECT_EQ(fs::is_directory(fs::symlink_status(in / c.planted)), !c.socket);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "out" / c.planted)));
    }
}

// A read-only view of a folder of the test's own, gone at the end: a folder the program cannot
// make files in, even as root.
class ReadOnlyFolder {
  public:
    // Bind-mounts the folder onto itself, then remounts that view read-only. Both need mount
    // rights; when either is refused, why_ says which, and ready() is false.
    explicit ReadOnlyFolder(fs::path path) : path_(std::move(path)) {
        fs::create_directories(path_);
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        // Set once the bind exists, so a failed read-only remount is still undone by the
        // destructor.
        mounted_ = true;
        if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
            why_ = std::string("read-only remount: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    // Not copyable, so exactly one object unmounts the view.
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    bool ready() const { return mounted_ && why_.empty(); }
    const std::string& why() const { return why_; }

  private:
    fs::path path_;
    bool mounted_ = false;
    std::string why_;
};

// A download with nothing on the disk yet, moved into a folder the program cannot write: the
// move says so at once, as it does for a download with files, instead of the next start failing
// there.
TEST_F(ManagerOps, MoveOfADownloadWithNoFilesChecksTheNewFolder) {
    // Where mounting is not allowed, the test is skipped instead of failing.
    ReadOnlyFolder locked(dir_ / "locked");
    if (!locked.ready()) {
        GTEST_SKIP() << "no read-only mount: " << locked.why();
    }
    fs::create_directories(dir_ / "in");
    const auto fresh =
        add(new_download("http://127.0.0.1:1/n.bin", "n.bin", dir_ / "in", DownloadStatus::paused));
    const auto video = add(new_download("http://127.0.0.1:1/v", "v.mp4", dir_ / "in",
                                        DownloadStatus::scheduled, DownloadKind::ytdlp));
    const auto with_files =
        add(new_download("http://127.0.0.1:1/f.bin", "f.bin", dir_ / "in", DownloadStatus::paused));
    write_file(dir_ / "in" / "f.bin.qmpart", "partial");
    const std::string reason = ": Read-only file system (os error 30)";
    // Covers a download with no files, a scheduled ytdlp one, and one with partial data. Each
    // names the file it would make in the locked folder.
    for (const auto& [id, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {fresh, "n.bin"}, {video, "v.mp4"}, {with_files, "f.bin.qmpart"}}) {
        SCOPED_TRACE(name);
        const auto moved = run(move_download(shared(), id, (dir_ / "locked").string()));
        ASSERT_FALSE(moved.has_value()) << "moved into a read-only folder";
        const std::string said = moved.error().one_line();
        // Either wording is accepted for the refusal.
        EXPECT_TRUE(said == "moving to " + (dir_ / "locked" / name).string() + reason ||
                    said == "copying to " + (dir_ / "locked" / name).string() + reason)
            << said;
        EXPECT_EQ(record(id).save_dir, (dir_ / "in").string());
        EXPECT_EQ(row(id, "save_dir"), (dir_ / "in").string());
    }
    EXPECT_EQ(read_file(dir_ / "in" / "f.bin.qmpart"), "partial");
    EXPECT_TRUE(fs::is_empty(dir_ / "locked"));
    // The refused moves left no row in file_moves.
    EXPECT_EQ(raw_column(db_path(), "SELECT count(*) FROM file_moves"), "0");

    // Into a folder it can write, the download with nothing yet moves as before.
    ASSERT_TRUE(run(move_download(shared(), fresh, (dir_ / "open").string())).has_value());
    EXPECT_EQ(row(fresh, "save_dir"), (dir_ / "open").string());
    // A download with no files only changes its folder: nothing is created in it.
    EXPECT_TRUE(fs::is_empty(dir_ / "open"));
}

TEST_F(ManagerOps, ShutdownWithNothingRunningReturnsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    run(shutdown(shared()));
    // Far from the wait limit: nothing made it poll.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownWaitLimit / 2);
    // Even with nothing to stop, shutdown marks the manager as shutting down.
    EXPECT_TRUE(manager().state.lock()->shutting_down);
}

// A download whose task does not end when told to stop (stuck in a file system call, say)
// holds the quit up for the wait limit only. Time runs ten times faster here.
TEST(ShutdownBound, GivesUpOnADownloadThatDoesNotEndAfterTheWaitLimit) {
    // Lets the test change how fast the core clock runs; set back to normal speed below.
    core::ClockOverride clock;
    TempDir dir("quillmar-shutdown-");
    OpenedManager opened;
    test::open_test_manager(opened, dir / "data", dir / "Downloads");
    const auto id = enter_new_download(*opened.manager,
                                       new_download("http://127.0.0.1:1/stuck.bin", "stuck.bin",
                                                    dir / "in", DownloadStatus::paused),
                                       {});
    ASSERT_TRUE(id.has_value());
    // A token that no task watches. Shutdown cancels it, but nothing ever ends the entry, so
    // shutdown waits out its limit.
    const core::CancellationToken token;
    opened.manager->state.lock()->work[*id].run = token;

    clock.set_scale(10.0);
    const core::SteadyTime start = core::steady_now();
    opened.runtime->block_on(shutdown(opened.manager));
    const core::Duration waited = core::steady_now() - start;
    clock.set_scale(1.0);

    EXPECT_TRUE(token.is_cancelled());
    // Measured on the core clock: at least the wait limit, but less than twice it.
    EXPECT_GE(waited, kShutdownWaitLimit);
    EXPECT_LT(waited, 2 * kShutdownWaitLimit);
    // Still running as far as the manager knows: shutdown does not clear the entry itself.
    EXPECT_EQ(opened.manager->state.lock()->running_count(), 1u);
    // The pretend entry is removed, and the runtime is reset before the manager goes at the end of
    // the scope.
    opened.manager->state.lock()->work.erase(*id);
    opened.runtime.reset();
}

TEST_F(ManagerOps, ShutdownStopsRunningDownloadsAndStartsNoQueuedOne) {
    // Two slots for three downloads, so the third stays queued.
    set_max_parallel(2);
    TestServer server;
    for (const char* path : {"/one.bin", "/two.bin", "/three.bin"}) {
        // 8 MiB at 256 KiB/s takes about 32 seconds each, so the first two are still running when
        // shutdown comes.
        server.serve_generated(path, 8 * 1024 * 1024, 3);
        server.add_fault(path, Fault{.throttle_bytes_per_second = 256 * 1024});
    }
    const auto one = add(new_download(server.url("/one.bin"), "one.bin", dir_ / "in"));
    const auto two = add(new_download(server.url("/two.bin"), "two.bin", dir_ / "in"));
    const auto three = add(new_download(server.url("/three.bin"), "three.bin", dir_ / "in"));
    ASSERT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& st) {
                                   return st.records.at(one).downloaded > 0 &&
                                          st.records.at(two).downloaded > 0;
                               }))
        << describe(one) << "; " << describe(two);
    ASSERT_EQ(record(three).status, DownloadStatus::queued);

    run(shutdown(shared()));

    // One lock held across the in-memory checks; released below before the server and the database
    // are read.
    auto st = manager().state.lock();
    EXPECT_EQ(st->running_count(), 0u);
    EXPECT_EQ(st->records.at(one).status, DownloadStatus::paused);
    EXPECT_EQ(st->records.at(two).status, DownloadStatus::paused);
    // The freed slots did not start the queued download.
    EXPECT_EQ(st->records.at(three).status, DownloadStatus::queued);
    st.unlock();
    EXPECT_EQ(server.request_count("/three.bin"), 0u);
    // The statuses were also written to the rows, so the next start sees paused and queued.
    EXPECT_EQ(row(one, "status"), "paused");
    EXPECT_EQ(row(two, "status"), "paused");
    EXPECT_EQ(row(three, "status"), "queued");
    // The stopped download keeps its resume state for the next start.
    EXPECT_TRUE(fs::exists(dir_ / "in" / "one.bin.qmstate"));
}

}  // namespace
}  // namespace quillmar::engine
