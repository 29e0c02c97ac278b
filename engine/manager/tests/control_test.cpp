// The operations the engine API calls, on a manager whose queue starts nothing (max_parallel 0),
// so each status change can be looked at on its own.
#include "engine/manager/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "core/http/http_client.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "engine/store/settings.hpp"

namespace quillmar::engine {
namespace {

using test::state_of;

using quillmar::test::TempDir;
using test::new_download;
using test::raw_column;

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override { open(test::small_runtime()); }
    void TearDown() override {
        // The runtime is shut down only if one was opened, since a failed open in SetUp can leave
        // it empty.
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
    }
    // ASSERT_NO_FATAL_FAILURE makes a failed open stop SetUp itself. Setting max_parallel to 0
    // under the state lock means no queued download is ever started, so each status stays as a
    // test leaves it.
    void open(ManagerOptions options) {
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened_, dir_ / "data", dir_ / "dl", std::move(options)));
        auto state = manager().state.lock();
        state->settings.max_parallel = 0;  // nothing starts
    }
    Manager& manager() { return *opened_.manager; }
    std::filesystem::path db_path() const { return dir_ / "data" / "quillmar.db"; }

    // Every call uses the same URL, file name and folder, so the second call in one test is given
    // a free name instead ("f (1).bin", as a later test checks). A failed entry is recorded as a
    // non-fatal failure and yields id 0, so the test carries on.
    std::int64_t add(DownloadStatus status, std::vector<HttpHeader> headers = {}) {
        auto id = enter_new_download(
            manager(), new_download("http://127.0.0.1:9/f.bin", "f.bin", dir_ / "dl", status),
            std::move(headers));
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
        return id.value_or(0);
    }
    // Returns a copy taken under the state lock. at() throws for an id the manager does not hold.
    DownloadRecord record(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id);
    }
    // Reads the status column straight from the database file, bypassing the manager, so tests
    // compare memory with what the next start would read.
    std::string row_status(std::int64_t id) {
        return raw_column(db_path(),
                          "SELECT status FROM downloads WHERE id = " + std::to_string(id));
    }

    TempDir dir_{"quillmar-control-"};
    OpenedManager opened_;
};

// Table-driven. Each case enters a fresh download, seeds an error text and two retry attempts,
// plus a retry deadline when retry_pending is set. It then checks the status in memory and in the
// row, and whether the deadline and the attempt count are still held.
TEST_F(ControlTest, StatusChangesOfEachOperation) {
    enum class Op { pause, resume, schedule, unschedule, restart };
    struct Case {
        Op op;
        DownloadStatus before;
        bool retry_pending;
        DownloadStatus after;
        bool deadline_after;
        bool count_after;
    };
    using S = DownloadStatus;
    // Reading the table: pausing a failed download with a pending retry makes it paused, drops the
    // deadline and keeps the count. Pausing one without a pending retry leaves it failed. Resume
    // and restart drop both. A completed download is untouched by pause, resume and schedule; only
    // restart queues it again.
    const Case cases[] = {
        {Op::pause, S::queued, false, S::paused, false, true},
        {Op::pause, S::scheduled, false, S::paused, false, true},
        {Op::pause, S::failed, true, S::paused, false, true},
        {Op::pause, S::failed, false, S::failed, false, true},
        {Op::pause, S::completed, false, S::completed, false, true},
        {Op::resume, S::paused, false, S::queued, false, false},
        {Op::resume, S::failed, true, S::queued, false, false},
        {Op::resume, S::scheduled, false, S::queued, false, false},
        {Op::resume, S::completed, false, S::completed, false, true},
        {Op::schedule, S::failed, true, S::scheduled, false, true},
        {Op::schedule, S::paused, false, S::scheduled, false, true},
        {Op::schedule, S::completed, false, S::completed, false, true},
        {Op::unschedule, S::scheduled, false, S::paused, false, true},
        {Op::unschedule, S::paused, false, S::paused, false, true},
        {Op::restart, S::completed, false, S::queued, false, false},
        {Op::restart, S::failed, true, S::queued, false, false},
    };
    // Each case has its own download, so what one case leaves behind never feeds the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " from "
                                          << download_status_text(c.before));
        const auto id = add(c.before);
        {
            auto state = manager().state.lock();
            state->records.at(id).error = "old failure";
            state->download_state[id].retry_attempts = 2;
            if (c.retry_pending) {
                state->download_state[id].retry_deadline = 123;
            }
        }
        // A default-constructed expected holds a value. Every Op in the switch assigns it, so no
        // case is judged on that default.
        std::expected<void, Error> done;
        switch (c.op) {
            case Op::pause:
                done = pause_download(manager(), id);
                break;
            case Op::resume:
                done = resume_download(manager(), id);
                break;
            case Op::schedule:
                done = set_scheduled(manager(), id, true);
                break;
            case Op::unschedule:
                done = set_scheduled(manager(), id, false);
                break;
            case Op::restart:
                done = restart_download(manager(), id);
                break;
        }
        ASSERT_TRUE(done.has_value()) << done.error().message();
        const auto after = record(id);
        EXPECT_EQ(after.status, c.after);
        EXPECT_EQ(row_status(id), download_status_text(c.after));
        // The lock is held through the retry checks, so the state read is the one the operation
        // left.
        auto state = manager().state.lock();
        EXPECT_EQ(state_of(*state, id).retry_deadline.has_value(), c.deadline_after);
        EXPECT_EQ(state_of(*state, id).retry_attempts.has_value(), c.count_after);
        // Only downloads that moved to queued or scheduled must have lost the old error. A
        // download left failed or completed may keep it.
        if (c.after == S::queued || c.after == S::scheduled) {
            EXPECT_FALSE(after.error.has_value());
        }
    }
}

// The store refuses the row write, as a full or failing disk would: the operation fails with
// the store's error and changes nothing, so what the list shows is what the next start reads.
TEST_F(ControlTest, ARefusedRowWriteChangesNothing) {
    using S = DownloadStatus;
    // Each case pairs a starting status the operation accepts with the call, so a refusal can only
    // come from the store.
    struct Case {
        const char* name;
        S status;
        std::function<std::expected<void, Error>(Manager&, std::int64_t)> op;
    };
    // Every control operation that writes the row is covered, including a speed limit change on a
    // paused download.
    const Case cases[] = {
        {"pause queued", S::queued,
         [](Manager& m, std::int64_t id) {
             return pause_download(m, id);
         }},
        {"pause failed with a pending retry", S::failed,
         [](Manager& m, std::int64_t id) {
             return pause_download(m, id);
         }},
        {"resume failed", S::failed,
         [](Manager& m, std::int64_t id) {
             return resume_download(m, id);
         }},
        {"restart paused", S::paused,
         [](Manager& m, std::int64_t id) {
             return restart_download(m, id);
         }},
        {"schedule paused", S::paused,
         [](Manager& m, std::int64_t id) {
             return set_scheduled(m, id, true);
         }},
        {"unschedule scheduled", S::scheduled,
         [](Manager& m, std::int64_t id) {
             return set_scheduled(m, id, false);
         }},
        {"speed limit", S::paused,
         [](Manager& m, std::int64_t id) {
             return set_speed_limit(m, id, 4096);
         }},
    };
    // Partial and state files are written so the test shows a refused write leaves them. A restart
    // that goes through deletes them, as the restart test below checks.
    const auto folder = dir_ / "dl";
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = add(c.status);
        const std::string file_name = record(id).file_name;
        for (const char* extension : {".qmpart", ".qmstate"}) {
            quillmar::test::write_file(folder / (file_name + extension), "partial");
        }
        {
            // Seeding downloaded, error and retry data makes the record comparison at 474 cover
            // fields an operation would reset.
            auto state = manager().state.lock();
            auto& r = state->records.at(id);
            r.error = "old failure";
            r.downloaded = 7;
            state->download_state[id].retry_attempts = 2;
            state->download_state[id].retry_deadline = 123;
        }
        const DownloadRecord before = record(id);
        // The trigger aborts every UPDATE on the downloads table. Its message reaches the caller
        // unchanged, as 473 checks.
        test::raw_sql(db_path(),
                      "CREATE TRIGGER refuse BEFORE UPDATE ON downloads BEGIN "
                      "SELECT RAISE(ABORT, 'the disk refused'); END;");
        // Subscribing before the call means any announcement the failed call made would be seen.
        auto changes = manager().downloads_changed.subscribe();
        const auto done = c.op(manager(), id);
        // The trigger is dropped before the assertions, so a failing ASSERT cannot leave it in
        // place for the next case or the retry at 486.
        test::raw_sql(db_path(), "DROP TRIGGER refuse;");

        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(), "the disk refused");
        EXPECT_EQ(record(id), before);
        EXPECT_EQ(row_status(id), download_status_text(c.status));
        EXPECT_FALSE(changes.has_changed()) << "nothing changed, so nothing is announced";
        {
            auto state = manager().state.lock();
            EXPECT_EQ(state_of(*state, id).retry_attempts, 2u);
            EXPECT_EQ(state_of(*state, id).retry_deadline, 123);
        }
        EXPECT_TRUE(std::filesystem::exists(folder / (file_name + ".qmpart")));
        EXPECT_TRUE(std::filesystem::exists(folder / (file_name + ".qmstate")));

        // The same call goes through once the store takes writes again.
        ASSERT_TRUE(c.op(manager(), id).has_value());
        EXPECT_NE(record(id), before);
    }
}

// Scheduling, unscheduling and limiting many downloads is one change: the statuses each one
// allows move, one announcement follows, and a row the store refuses leaves every download of
// the batch as it was, in memory and in its row.
TEST_F(ControlTest, SchedulingAndLimitingManyIsOneChange) {
    // Six downloads, two of them paused, so the batch holds duplicates of a status. The completed
    // one must stay completed when the batch is scheduled.
    const std::vector<DownloadStatus> statuses{DownloadStatus::queued,    DownloadStatus::paused,
                                               DownloadStatus::failed,    DownloadStatus::completed,
                                               DownloadStatus::scheduled, DownloadStatus::paused};
    std::vector<std::int64_t> ids;
    for (const DownloadStatus status : statuses) {
        ids.push_back(add(status));
    }
    // Besides returning the statuses, this checks that every row matches memory, so any divergence
    // fails where it happens.
    const auto statuses_now = [&] {
        std::vector<DownloadStatus> now;
        for (const std::int64_t id : ids) {
            now.push_back(record(id).status);
            EXPECT_EQ(row_status(id), download_status_text(now.back()));
        }
        return now;
    };
    using enum DownloadStatus;
    auto changes = manager().downloads_changed.subscribe();
    ASSERT_TRUE(set_scheduled_downloads(manager(), ids, true).has_value());
    EXPECT_EQ(statuses_now(),
              (std::vector{scheduled, scheduled, scheduled, completed, scheduled, scheduled}));
    EXPECT_TRUE(changes.has_changed());
    changes.mark_seen();

    // The last row is refused: none of the batch changes, and nothing is announced.
    test::raw_sql(db_path(), "CREATE TRIGGER refuse BEFORE UPDATE ON downloads WHEN OLD.id = " +
                                 std::to_string(ids.back()) +
                                 " BEGIN SELECT RAISE(ABORT, 'the disk refused'); END;");
    EXPECT_FALSE(set_scheduled_downloads(manager(), ids, false).has_value());
    // The speed limit batch meets the same trigger, so every limit stays at its initial 0.
    EXPECT_FALSE(set_speed_limits(manager(), ids, 4096).has_value());
    EXPECT_EQ(statuses_now(),
              (std::vector{scheduled, scheduled, scheduled, completed, scheduled, scheduled}));
    for (const std::int64_t id : ids) {
        EXPECT_EQ(record(id).speed_limit, 0);
        EXPECT_EQ(raw_column(db_path(),
                             "SELECT speed_limit FROM downloads WHERE id = " + std::to_string(id)),
                  "0");
    }
    EXPECT_FALSE(changes.has_changed());
    test::raw_sql(db_path(), "DROP TRIGGER refuse;");

    ASSERT_TRUE(set_scheduled_downloads(manager(), ids, false).has_value());
    // Unscheduling moves scheduled downloads to paused, not queued; the completed one is left as
    // it is.
    EXPECT_EQ(statuses_now(), (std::vector{paused, paused, paused, completed, paused, paused}));
    ASSERT_TRUE(set_speed_limits(manager(), ids, 4096).has_value());
    for (const std::int64_t id : ids) {
        EXPECT_EQ(record(id).speed_limit, 4096);
    }
    // Unknown ids are skipped: the list the person acted on may be a moment old.
    EXPECT_TRUE(
        set_speed_limits(manager(), std::vector<std::int64_t>{ids[0], 999}, -5).has_value());
    EXPECT_EQ(record(ids[0]).speed_limit, 0);
}

TEST_F(ControlTest, UnknownIdsRunningDownloadsAndRestartFiles) {
    // Unknown ids give "no download N" for control calls, while removing an unknown id is accepted
    // and does nothing.
    EXPECT_EQ(pause_download(manager(), 42).error().message(), "no download 42");
    EXPECT_EQ(resume_download(manager(), -3).error().message(), "no download -3");
    EXPECT_EQ(set_speed_limit(manager(), 42, 1).error().message(), "no download 42");
    EXPECT_TRUE(remove_download(manager(), 42, true).has_value()) << "ignored";

    const auto id = add(DownloadStatus::completed);
    const auto folder = dir_ / "dl";
    std::filesystem::create_directories(folder);
    for (const char* name : {"f.bin", "f.bin.qmpart", "f.bin.qmstate"}) {
        quillmar::test::write_file(folder / name, "x");
    }
    {
        auto state = manager().state.lock();
        // A cancellation token in the work entry makes the manager treat the download as running.
        // Restart is then refused, and the retry count is kept.
        state->work[id].run = core::CancellationToken();
        state->download_state[id].retry_attempts = 4;
    }
    EXPECT_EQ(restart_download(manager(), id).error().message(),
              "pause the download before restarting it");
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state_of(*state, id).retry_attempts.value(), 4u);
        // Erasing the work entry makes the download no longer running, so the next restart is
        // allowed.
        state->work.erase(id);
    }
    ASSERT_TRUE(restart_download(manager(), id).has_value());
    // The partial and state files are not gone when restart returns. The test waits until the id
    // leaves leftovers_pending before looking at the folder.
    ASSERT_TRUE(test::wait_for_state(
        manager(), [&](ManagerState& state) { return !state.leftovers_pending.contains(id); }));
    const auto restarted = record(id);
    EXPECT_EQ(restarted.downloaded, 0);
    EXPECT_FALSE(restarted.completed_at.has_value());
    EXPECT_TRUE(std::filesystem::exists(folder / "f.bin")) << "the finished file stays";
    EXPECT_FALSE(std::filesystem::exists(folder / "f.bin.qmpart"));
    EXPECT_FALSE(std::filesystem::exists(folder / "f.bin.qmstate"));

    // A negative limit is stored as 0.
    ASSERT_TRUE(set_speed_limit(manager(), id, -5).has_value());
    EXPECT_EQ(record(id).speed_limit, 0);
    ASSERT_TRUE(set_speed_limit(manager(), id, 4096).has_value());
    // No WHERE clause is needed: this test's table holds this one row.
    EXPECT_EQ(raw_column(db_path(), "SELECT speed_limit FROM downloads"), "4096");
}

TEST_F(ControlTest, NewDownloadsTakeFreeNamesAndRemovalDeletesTheRow) {
    // Relative, home-prefixed, space-prefixed and empty folders are all refused, with the folder
    // quoted exactly as given. No row is written for any of them.
    for (const char* folder : {"relative/dir", "~/x", " /tmp", ""}) {
        auto refused = enter_new_download(
            manager(), new_download("http://127.0.0.1:9/r.bin", "r.bin", folder), {});
        ASSERT_FALSE(refused.has_value()) << folder;
        EXPECT_EQ(refused.error().message(),
                  "the folder \"" + std::string(folder) + "\" is not a full path");
    }
    EXPECT_TRUE(snapshot_downloads(manager()).empty());
    EXPECT_EQ(raw_column(db_path(), "SELECT count(*) FROM downloads"), "0");

    // Both downloads are named f.bin in the same folder. The second gets " (1)" before the
    // extension.
    const auto first = add(DownloadStatus::paused);
    const auto second = add(DownloadStatus::paused);
    EXPECT_EQ(record(first).file_name, "f.bin");
    EXPECT_EQ(record(second).file_name, "f (1).bin");
    EXPECT_GT(record(second).added_at, 0);
    // With false, only the row goes. The query shows the second download's row is the one left.
    ASSERT_TRUE(remove_download(manager(), first, false).has_value());
    EXPECT_EQ(raw_column(db_path(), "SELECT id FROM downloads"), std::to_string(second));
    const auto items = snapshot_downloads(manager());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, second);
}

// Worked normalisation: 0 connections become 1, 50 parallel become 10, and a limit of -1 with
// limiting on becomes 1024. Start minute 1500 becomes 60 and stop minute 1440 becomes 0, days 255
// is cut to 127, a blank proxy becomes empty, and the ffmpeg path is trimmed. The download folder
// is kept with its trailing space.
TEST_F(ControlTest, SettingsUpdateNormalisesRefusesAndApplies) {
    Settings s = snapshot_settings(manager());
    s.max_connections = 0;
    s.max_parallel = 50;
    s.speed_limit = -1;
    s.limit_speed = true;
    s.schedule.start_minute = 1500;
    s.schedule.stop_minute = 1440;
    s.schedule.days = 255;
    s.proxy = "  ";
    s.ffmpeg_path = " /usr/bin/ffmpeg ";
    const std::string folder = (dir_ / "new dl").string() + " ";
    s.download_dir = folder;
    ASSERT_TRUE(update_settings(manager(), s).has_value());
    const Settings stored = snapshot_settings(manager());
    EXPECT_EQ(stored.max_connections, 1u);
    EXPECT_EQ(stored.max_parallel, 10u);
    EXPECT_EQ(stored.speed_limit, 1024);
    EXPECT_EQ(stored.schedule.start_minute, 60u);
    EXPECT_EQ(stored.schedule.stop_minute, 0u);
    EXPECT_EQ(stored.schedule.days, 127u);
    EXPECT_EQ(stored.proxy, "");
    EXPECT_EQ(stored.ffmpeg_path, "/usr/bin/ffmpeg");
    EXPECT_EQ(stored.download_dir, folder) << "stored as it came";
    // The stored JSON is parsed back and must equal the snapshot, so memory and database agree.
    EXPECT_EQ(settings_from_json(raw_column(db_path(), "SELECT value FROM settings")), stored);
    // The shared limiter takes its rate from the normalised limit, 1024, not the -1 that was sent.
    EXPECT_EQ(manager().limiter->rate(), 1024u);

    // A folder of only whitespace is refused, and the error names the download_dir setting.
    Settings empty_folder = stored;
    empty_folder.download_dir = " \t";
    EXPECT_EQ(update_settings(manager(), empty_folder).error().message(),
              "download folder cannot be empty");
    EXPECT_EQ(update_settings(manager(), empty_folder).error().setting(), "download_dir");
    // A folder that is not a full path would be taken from the program's current folder.
    for (const char* folder : {"relative/dir", "~/x", " /data/dl", "Downloads"}) {
        Settings relative = stored;
        relative.download_dir = folder;
        // max_parallel is changed as well, so the comparison at 653 would catch a refusal that
        // still applied other fields.
        relative.max_parallel = 5;
        const auto refused = update_settings(manager(), relative);
        ASSERT_FALSE(refused.has_value()) << folder;
        EXPECT_EQ(refused.error().message(),
                  "the download folder \"" + std::string(folder) + "\" is not a full path");
        EXPECT_EQ(refused.error().setting(), "download_dir");
    }
    EXPECT_EQ(snapshot_settings(manager()), stored) << "nothing changed";
    // An unclosed bracket, and schemes the transfers could not go through (each download would
    // fail and be retried instead).
    for (const char* proxy : {"http://[::1", "socks9://h:1", "ftp://h:1"}) {
        Settings bad_proxy = stored;
        bad_proxy.proxy = proxy;
        // max_connections is changed along with the bad proxy, so a partly applied update would
        // show in the comparison at 665.
        bad_proxy.max_connections = 5;
        auto refused = update_settings(manager(), bad_proxy);
        ASSERT_FALSE(refused.has_value()) << proxy;
        EXPECT_TRUE(refused.error().message().starts_with("proxy is not valid: network error: "))
            << refused.error().message();
        EXPECT_EQ(refused.error().setting(), "proxy");
        EXPECT_EQ(snapshot_settings(manager()), stored) << "nothing changed";
    }
    // The stored settings row is unchanged by all the refusals above.
    EXPECT_EQ(settings_from_json(raw_column(db_path(), "SELECT value FROM settings")), stored);
}

// A new folder is made when the settings are saved; one that cannot be is refused with its path
// and the system's reason, instead of failing every download later with neither.
TEST_F(ControlTest, NewDownloadFolderIsMadeOrRefusedWithTheReason) {
    // Three folders cannot be created: one under /proc, one below an ordinary file, and the file
    // itself. The nested folder under the temp dir is made with its parents.
    const Settings before = snapshot_settings(manager());
    const auto file = dir_ / "a file";
    std::ofstream(file) << "x";
    struct Case {
        std::string folder;
        std::string error;  // empty: saved
    };
    // Each error quotes the folder and ends with the system's text and error number.
    const Case cases[] = {
        {"/proc/forbidden/place",
         "the download folder \"/proc/forbidden/place\" cannot be created: No such file or "
         "directory (os error 2)"},
        {(file / "below").string(), "the download folder \"" + (file / "below").string() +
                                        "\" cannot be created: Not a directory (os error 20)"},
        {file.string(), "the download folder \"" + file.string() +
                            "\" cannot be created: Not a directory (os error 20)"},
        {(dir_ / "made" / "deep").string(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Settings changed = before;
        changed.download_dir = c.folder;
        const auto result = update_settings(manager(), changed);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_TRUE(std::filesystem::is_directory(c.folder));
            EXPECT_EQ(snapshot_settings(manager()).download_dir, c.folder);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.error);
            EXPECT_EQ(result.error().setting(), "download_dir");
            // A refused folder leaves every setting as it was before.
            EXPECT_EQ(snapshot_settings(manager()), before) << "nothing changed";
        }
    }

    // The stored folder gone (an unplugged disk): other changes still save, and it is not made
    // again on the disk below.
    std::filesystem::remove(dir_ / "made" / "deep");
    Settings other = snapshot_settings(manager());
    other.max_parallel = 7;
    ASSERT_TRUE(update_settings(manager(), other).has_value());
    EXPECT_EQ(snapshot_settings(manager()).max_parallel, 7u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "made" / "deep"));
}

// The snapshot's speed is an integer taken from the double figure: 1234.9 gives 1234. converting
// and the retry deadline are copied over as they are.
TEST_F(ControlTest, SnapshotFillsTheLiveFields) {
    const auto id = add(DownloadStatus::failed);
    {
        auto state = manager().state.lock();
        state->work[id].progress = SpeedSample{.downloaded = 0, .speed = 1234.9, .at = {}};
        state->work[id].converting = true;
        state->download_state[id].retry_deadline = 99;
    }
    auto item = snapshot_downloads(manager()).at(0);
    EXPECT_EQ(item.speed, 1234);
    EXPECT_TRUE(item.converting);
    EXPECT_EQ(item.retry_at, 99);
    // Edge cases of that conversion: NaN gives 0, 1e30 gives the largest int64, and 0.0 gives 0.
    for (const auto& [speed, shown] : std::vector<std::pair<double, std::int64_t>>{
             {std::nan(""), 0}, {1e30, std::numeric_limits<std::int64_t>::max()}, {0.0, 0}}) {
        manager().state.lock()->work[id].progress->speed = speed;
        EXPECT_EQ(snapshot_downloads(manager()).at(0).speed, shown) << speed;
    }
}

// The per-user key cannot be used: cookies are held in memory only, never written in the clear,
// and protected by the first row write after the key works again.
TEST(ControlHeaders, WithheldHeadersAreProtectedAtTheNextWrite) {
    TempDir dir("quillmar-withheld-");
    // The flag is static so the lambda can read it without capturing it. The test flips it at 765.
    static std::atomic<bool> key_works{false};
    HeaderProtection flaky = HeaderProtection::system();
    // Wraps the system protection: while the key does not work, protect returns nothing;
    // afterwards it calls the real one.
    flaky.protect =
        [real = flaky.protect](
            std::span<const std::uint8_t> plain) -> std::optional<std::vector<std::uint8_t>> {
        if (!key_works)
            return std::nullopt;
        return real(plain);
    };
    ManagerOptions options = test::small_runtime();
    options.protection = flaky;
    // The manager is opened here without the fixture, so this test shuts its runtime down itself
    // at 770.
    auto opened = open_manager((dir / "data").string(), (dir / "dl").string(), options);
    ASSERT_TRUE(opened.has_value());
    Manager& manager = *opened->manager;
    manager.state.lock()->settings.max_parallel = 0;
    const auto db = dir / "data" / "quillmar.db";

    auto id = enter_new_download(
        manager, new_download("http://127.0.0.1:9/x", "x", dir / "dl", DownloadStatus::paused),
        {{"Cookie", "session=secret"}});
    ASSERT_TRUE(id.has_value());
    // With protection failing, the headers column is NULL in the database, while the cookie is
    // still held in memory for this run.
    EXPECT_EQ(raw_column(db, "SELECT ifnull(headers, 'null') FROM downloads"), "null");
    EXPECT_EQ(state_of(*manager.state.lock(), *id).headers.value().size(), 1u)
        << "kept for this run";

    key_works = true;
    // Any later row write, here scheduling, stores the now-protected headers with the "dpapi:"
    // prefix and clears headers_withheld.
    ASSERT_TRUE(set_scheduled(manager, *id, true).has_value());
    const auto stored = raw_column(db, "SELECT headers FROM downloads");
    EXPECT_TRUE(stored.starts_with("dpapi:")) << stored;
    EXPECT_FALSE(state_of(*manager.state.lock(), *id).headers_withheld);
    opened->runtime->shutdown();
}

}  // namespace
}  // namespace quillmar::engine
