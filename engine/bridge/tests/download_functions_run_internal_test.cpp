// Run control through the bridge: the status changes of pause, resume, restart and scheduling,
// the per-download limit, the schedule's start on demand, and shutdown, against a real manager
// whose downloads run against a loopback server. The queue starts nothing (max_parallel 0)
// unless a test lets it.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/bridge/tests/download_functions_fixture.hpp"
#include "engine/manager/tests/state_probe.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "tests/support/content.hpp"

namespace quillmar::engine::bridge::testing {
namespace {

using api::DownloadKind;
using api::DownloadStatus;
using api::HttpHeader;
using api::StartMode;
using engine::test::state_of;
using engine::test::work_of;

// Writes the queue's parallel limit straight into the manager's settings under its lock; at 0 the
// queue starts nothing, which keeps added downloads where a test puts them.
void set_parallel(std::uint32_t n) {
    manager().state.lock()->settings.max_parallel = n;
}

// Adds a download through the bridge's synchronous call and returns its new id, with an empty
// optional string for the second argument, the folder as text, no extra headers and the file kind;
// the default start mode of paused keeps it from running.
std::int64_t add(const std::string& url, const fs::path& folder,
                 StartMode start = StartMode::paused) {
    return value_of<std::int64_t>(call_sync(
        kAdd, encode(url, std::optional<std::string>(), std::optional<std::string>(folder.string()),
                     start, DownloadKind::file, std::vector<HttpHeader>{})));
}

// Looks the download up in the bridge's list; a missing id records a non-fatal failure and returns
// a default item, so the test's later expectations fail instead of dereferencing nothing.
api::DownloadItem item(std::int64_t id) {
    auto found = listed(id);
    if (!found) {
        ADD_FAILURE() << "no item " << id;
        return {};
    }
    return *found;
}

// Reads whether the manager counts the id as running, under the state lock.
bool running(std::int64_t id) {
    return manager().state.lock()->is_running(id);
}

// Stops what still runs before the process ends, as the UI's quit does. The other tests of this
// program start no manager and so have nothing to stop.
class StopAtExit : public ::testing::Environment {
  public:
    // Runs after every test of the program; the shutdown's reply is ignored because nothing checks
    // it at exit.
    void TearDown() override {
        if (manager_initialized()) {
            (void)call_async(kShutdown);
        }
    }
};
// Registering through a namespace-level constant makes the environment known before the tests run;
// Google Test takes ownership of the object.
const auto* const stop_at_exit = ::testing::AddGlobalTestEnvironment(new StopAtExit);

class RunControl : public ::testing::Test {
  protected:
    // Each test starts with the queue stopped, whatever limit the previous test left behind.
    void SetUp() override { set_parallel(0); }
};

// ---- status changes of downloads that do not run -----------------------------------------------

TEST_F(RunControl, StatusChangesOfDownloadsThatDoNotRun) {
    const fs::path folder = fresh_folder("status");
    // One row of the table: the function to call, the status and retry deadline forced beforehand,
    // and what must hold afterwards.
    struct Case {
        const char* what;
        std::int32_t function;
        std::optional<bool> scheduled;  // set_scheduled's flag
        DownloadStatus before;
        bool retry_pending;
        DownloadStatus after;
        bool retry_left;  // the retry deadline is still there afterwards
    };
    // A failed download waiting for a retry is paused and loses its deadline, while a plain failed
    // one stays failed; resume only turns paused, scheduled and failed downloads into queued ones.
    const std::vector<Case> cases = {
        {"pause queued", kPause, {}, DownloadStatus::queued, false, DownloadStatus::paused, false},
        {"pause scheduled",
         kPause,
         {},
         DownloadStatus::scheduled,
         false,
         DownloadStatus::paused,
         false},
        {"pause failed waiting for a retry",
         kPause,
         {},
         DownloadStatus::failed,
         true,
         DownloadStatus::paused,
         false},
        {"pause failed", kPause, {}, DownloadStatus::failed, false, DownloadStatus::failed, false},
        {"pause completed",
         kPause,
         {},
         DownloadStatus::completed,
         false,
         DownloadStatus::completed,
         false},
        {"resume paused",
         kResume,
         {},
         DownloadStatus::paused,
         false,
         DownloadStatus::queued,
         false},
        {"resume scheduled",
         kResume,
         {},
         DownloadStatus::scheduled,
         false,
         DownloadStatus::queued,
         false},
        {"resume failed", kResume, {}, DownloadStatus::failed, true, DownloadStatus::queued, false},
        {"resume completed",
         kResume,
         {},
         DownloadStatus::completed,
         false,
         DownloadStatus::completed,
         false},
        {"resume queued", kResume, {}, DownloadStatus::queued, true, DownloadStatus::queued, true},
        {"schedule paused", kSetScheduled, true, DownloadStatus::paused, false,
         DownloadStatus::scheduled, false},
        {"schedule failed", kSetScheduled, true, DownloadStatus::failed, true,
         DownloadStatus::scheduled, false},
        {"schedule completed", kSetScheduled, true, DownloadStatus::completed, false,
         DownloadStatus::completed, false},
        {"unschedule scheduled", kSetScheduled, false, DownloadStatus::scheduled, false,
         DownloadStatus::paused, false},
        {"unschedule paused", kSetScheduled, false, DownloadStatus::paused, false,
         DownloadStatus::paused, false},
    };
    // Every case gets its own new download and removes it at the end, so no case sees the state of
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = add("http://127.0.0.1:9/s.bin", folder);
        {
            // The state is forced directly on the manager, not through the bridge; the lock ends
            // at the closing brace, before the call below takes it again.
            auto state = manager().state.lock();
            auto& record = state->records.at(id);
            record.status = c.before;
            // Only a failed download gets an error text, so the check further down can tell
            // whether the function kept it or cleared it.
            record.error = c.before == DownloadStatus::failed
                               ? std::optional<std::string>("timed out")
                               : std::nullopt;
            // Every case starts with an attempt count, so the checks below can see whether resume
            // cleared it and scheduling kept it.
            state->download_state[id].retry_attempts = 3;
            if (c.retry_pending) {
                // The deadline is what the listed item's retry_at comes from, so retry_left checks
                // whether the function dropped it.
                state->download_state[id].retry_deadline = 1'900'000'000'000;
            }
        }
        // set_scheduled takes the id and the flag; pause and resume take only the id.
        const Bytes args = c.scheduled ? encode(id, *c.scheduled) : encode(id);
        // Every function answers ok even where nothing changes, as for pausing a completed
        // download.
        ASSERT_EQ(outcome(call_sync(c.function, args)), "ok");
        const auto now = item(id);
        EXPECT_EQ(now.status, c.after);
        // Only "resume queued" keeps its deadline: resume leaves a queued download exactly as it
        // was.
        EXPECT_EQ(now.retry_at.has_value(), c.retry_left);
        // The stored row is checked only when the status changed, against the same text the status
        // is written with.
        if (now.status != c.before) {
            EXPECT_EQ(row_column(id, "status"), std::string(download_status_text(c.after)));
            // Pausing keeps the failure's text; resuming and scheduling clear it.
            EXPECT_EQ(now.error.has_value(),
                      c.function == kPause && c.before == DownloadStatus::failed);
        }
        // A resume that really moved the download clears the attempt count; "resume queued"
        // changes nothing and is left out.
        if (c.function == kResume && c.after != c.before) {
            EXPECT_FALSE(state_of(*manager().state.lock(), id).retry_attempts.has_value());
        }
        if (c.function == kSetScheduled) {
            EXPECT_TRUE(state_of(*manager().state.lock(), id).retry_attempts.has_value())
                << "scheduling keeps the attempt count";
        }
        (void)call_sync(kRemove, encode(id, false));
    }
}

TEST_F(RunControl, UnknownIdsAreNamed) {
    // No download ever gets a negative id, so every function must answer with the id it could not
    // find.
    const std::int64_t id = -3;
    for (const auto& [function, args] : std::vector<std::pair<std::int32_t, Bytes>>{
             {kPause, encode(id)},
             {kResume, encode(id)},
             {kRestart, encode(id)},
             {kSetScheduled, encode(id, true)},
             {kSetSpeedLimit, encode(id, std::int64_t{1})},
         }) {
        EXPECT_EQ(outcome(call_sync(function, args)), "no download -3") << function;
    }
    // Short argument bytes are the frame's panic; the function does not run.
    EXPECT_EQ(call_sync(kSetSpeedLimit, encode(id)).at(0), 3);
    // Extra argument bytes, a pause given a flag it does not take, also come back with the frame's
    // panic byte.
    EXPECT_EQ(call_sync(kPause, encode(id, true)).at(0), 3);
}

TEST_F(RunControl, RestartStartsAgainFromZeroAndKeepsTheFinishedFile) {
    const fs::path folder = fresh_folder("restart");
    const auto id = add("http://127.0.0.1:9/r.bin", folder);
    // The finished file must survive the restart, while the partial file and its resume state must
    // go.
    write_file(folder / "r.bin", "finished");
    write_file(folder / "r.bin.qmpart", "stale");
    write_file(folder / "r.bin.qmstate", "{}");
    {
        auto state = manager().state.lock();
        auto& record = state->records.at(id);
        record.status = DownloadStatus::completed;
        // The progress matches the eight bytes of the finished file; the restart zeroes downloaded
        // but keeps total.
        record.downloaded = 8;
        record.total = 8;
        record.completed_at = 1'700'000'000'000;
        state->download_state[id].retry_attempts = 2;
    }
    // Not while its files move: the moved resume state would bring the old progress back.
    manager().state.lock()->work[id].moving = true;
    EXPECT_EQ(outcome(call_sync(kRestart, encode(id))),
              "the download's files are being moved; try again when that ends");
    manager().state.lock()->work.erase(id);
    // The refused restart touched nothing on disk.
    EXPECT_TRUE(fs::exists(folder / "r.bin.qmpart"));

    ASSERT_EQ(outcome(call_sync(kRestart, encode(id))), "ok");
    const auto now = item(id);
    EXPECT_EQ(now.status, DownloadStatus::queued);
    EXPECT_EQ(now.downloaded, 0);
    EXPECT_EQ(now.total, std::optional<std::int64_t>(8));
    EXPECT_FALSE(now.completed_at.has_value());
    EXPECT_EQ(row_column(id, "status"), "queued");
    EXPECT_EQ(row_column(id, "completed_at"), "<null>");
    // The old progress goes off the caller's thread; the download is held back until then.
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) { return !s.leftovers_pending.contains(id); }));
    EXPECT_TRUE(fs::exists(folder / "r.bin"));
    EXPECT_FALSE(fs::exists(folder / "r.bin.qmpart"));
    EXPECT_FALSE(fs::exists(folder / "r.bin.qmstate"));
    EXPECT_FALSE(state_of(*manager().state.lock(), id).retry_attempts.has_value());

    // A negative limit is stored as 0; a positive one is kept as given and written to the row.
    EXPECT_EQ(outcome(call_sync(kSetSpeedLimit, encode(id, std::int64_t{-5}))), "ok");
    EXPECT_EQ(item(id).speed_limit, 0);
    EXPECT_EQ(outcome(call_sync(kSetSpeedLimit, encode(id, std::int64_t{4096}))), "ok");
    EXPECT_EQ(item(id).speed_limit, 4096);
    EXPECT_EQ(row_column(id, "speed_limit"), "4096");
    (void)call_sync(kRemove, encode(id, false));
}

// ---- downloads that run ------------------------------------------------------------------------

TEST_F(RunControl, RunningDownloadIsOnlyToldToStop) {
    quillmar::test::TestServer server;
    // The stalling route keeps the download running for as long as the test needs it to be in the
    // downloading state.
    serve_stalling(server, "/slow.bin", 4 << 20);
    const fs::path folder = fresh_folder("running");
    // The limit is raised only long enough for this download to start, then set back so the queue
    // starts nothing else.
    set_parallel(3);
    const auto id = add(server.url("/slow.bin"), folder, StartMode::now);
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return s.is_running(id) && s.records.at(id).status == DownloadStatus::downloading;
    }));
    // The partial file on disk shows the task has really begun writing.
    ASSERT_TRUE(
        wait_for_state([&](ManagerState&) { return fs::exists(folder / "slow.bin.qmpart"); }));
    set_parallel(0);

    EXPECT_EQ(outcome(call_sync(kRestart, encode(id))), "pause the download before restarting it");
    EXPECT_EQ(outcome(call_sync(kRename, encode(id, std::string("other.bin")))),
              "pause the download before renaming it");
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, server.url("/other.bin")))),
              "pause the download before changing its address");
    // Moving goes through the asynchronous call, yet a running download is refused before any move
    // starts.
    EXPECT_EQ(outcome(call_async(kMove, encode(id, (folder / "elsewhere").string()))),
              "pause the download before moving it");
    // Resume and scheduling leave a running download alone.
    EXPECT_EQ(outcome(call_sync(kResume, encode(id))), "ok");
    EXPECT_EQ(outcome(call_sync(kSetScheduled, encode(id, true))), "ok");
    EXPECT_TRUE(running(id));
    EXPECT_EQ(item(id).status, DownloadStatus::downloading);

    // The own limit reaches the running download's limiter at once.
    ASSERT_EQ(outcome(call_sync(kSetSpeedLimit, encode(id, std::int64_t{2048}))), "ok");
    // The running task's limiter already has the new rate, with no restart needed.
    EXPECT_EQ(work_of(*manager().state.lock(), id).limiter->rate(), 2048u);

    // Pausing returns at once; the download's task records the stop. A second pause while it
    // stops is no error either.
    EXPECT_EQ(outcome(call_sync(kPause, encode(id))), "ok");
    EXPECT_EQ(outcome(call_sync(kPause, encode(id))), "ok");
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return !s.is_running(id) && s.records.at(id).status == DownloadStatus::paused;
    }));
    EXPECT_EQ(row_column(id, "status"), "paused");
    EXPECT_TRUE(fs::exists(folder / "slow.bin.qmpart"));
    // A pause after the stop has been recorded is still ok and leaves the status paused.
    EXPECT_EQ(outcome(call_sync(kPause, encode(id))), "ok");
    EXPECT_EQ(item(id).status, DownloadStatus::paused);
    (void)call_sync(kRemove, encode(id, true));
}

TEST_F(RunControl, RemovingARunningDownloadDeletesItsFilesOnceItsTaskEnded) {
    quillmar::test::TestServer server;
    serve_stalling(server, "/gone.bin", 4 << 20);
    const fs::path folder = fresh_folder("remove-running");
    set_parallel(3);
    const auto id = add(server.url("/gone.bin"), folder, StartMode::now);
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return s.is_running(id) && s.records.at(id).status == DownloadStatus::downloading;
    }));
    ASSERT_TRUE(
        wait_for_state([&](ManagerState&) { return fs::exists(folder / "gone.bin.qmpart"); }));

    // Removing with true asks for the files to be deleted as well.
    ASSERT_EQ(outcome(call_sync(kRemove, encode(id, true))), "ok");
    EXPECT_FALSE(exists(id)) << "gone from the list at once";
    EXPECT_EQ(row_column(id, "id"), "<none>");
    // The files can only go once the task has ended, its pending removal is cleared and the
    // manager holds no reserved names.
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return !s.is_running(id) && !work_of(s, id).pending_removal.has_value() &&
               s.reserved_names.empty();
    }));
    EXPECT_FALSE(fs::exists(folder / "gone.bin.qmpart"));
    EXPECT_FALSE(fs::exists(folder / "gone.bin.qmstate"));
    // The ended task does not write the removed download's row back.
    EXPECT_EQ(row_column(id, "id"), "<none>") << "the task's end writes no row back";
}

TEST_F(RunControl, FinishedDownloadRestartsFromZero) {
    quillmar::test::TestServer server;
    // A 256 KiB body that the server serves in full, so the download completes.
    server.serve_generated("/whole.bin", 256 * 1024, /*seed=*/1);
    const fs::path folder = fresh_folder("finished");
    set_parallel(3);
    const auto id = add(server.url("/whole.bin"), folder, StartMode::now);
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return s.records.at(id).status == DownloadStatus::completed && !s.is_running(id);
    }));
    set_parallel(0);
    EXPECT_EQ(fs::file_size(folder / "whole.bin"), 256u * 1024);
    EXPECT_EQ(item(id).downloaded, 256 * 1024);

    // A finished download refuses a new address, and pausing it changes nothing.
    EXPECT_EQ(outcome(call_sync(kSetUrl, encode(id, server.url("/other.bin")))),
              "the download has already finished");
    // Pausing a completed download answers ok and leaves it completed.
    EXPECT_EQ(outcome(call_sync(kPause, encode(id))), "ok");
    EXPECT_EQ(item(id).status, DownloadStatus::completed);

    ASSERT_EQ(outcome(call_sync(kRestart, encode(id))), "ok");
    const auto restarted = item(id);
    EXPECT_EQ(restarted.status, DownloadStatus::queued);
    EXPECT_EQ(restarted.downloaded, 0);
    EXPECT_FALSE(restarted.completed_at.has_value());
    // Restart keeps the finished file on disk even though progress starts again from zero.
    EXPECT_TRUE(fs::exists(folder / "whole.bin"));

    (void)call_sync(kRemove, encode(id, false));
}

TEST_F(RunControl, LinkIsRequestedAndKeptWithItsEscapesAsWritten) {
    // A signed link's signature covers its query as written: escapes in lower or mixed case
    // reach the server byte for byte, from the stored link and from a redirect's Location.
    quillmar::test::TestServer server;
    // The body is 3 MiB, generated from seed 5, so the file's hash can be compared with the
    // expected content.
    constexpr std::uint64_t kSize = 3 << 20;
    server.serve_generated("/signed.bin", kSize, /*seed=*/5);
    const std::string landing = "/signed.bin?tok=ab%2fcd%3d&exp=%7e1";
    server.redirect("/go", 302, landing);
    // The stored link mixes lower- and upper-case escapes; the landing target uses lower case.
    const std::string link = server.url("/go?sig=%2b%2FQ%3d");
    const fs::path folder = fresh_folder("escapes");
    set_parallel(3);
    const auto id = add(link, folder, StartMode::now);
    // The row keeps the link exactly as it was added.
    EXPECT_EQ(row_column(id, "url"), link);
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return s.records.at(id).status == DownloadStatus::completed && !s.is_running(id);
    }));
    set_parallel(0);

    const auto done = item(id);
    EXPECT_EQ(done.url, link);
    EXPECT_EQ(quillmar::test::sha256_file(folder / done.file_name),
              quillmar::test::content_sha256(5, kSize));
    // A set makes repeated requests to the same target count once; the targets must be exactly the
    // link's and the redirect's, byte for byte.
    std::set<std::string> targets;
    for (const auto& request : server.requests()) {
        targets.insert(request.target);
    }
    EXPECT_EQ(targets, (std::set<std::string>{"/go?sig=%2b%2FQ%3d", landing}));
    (void)call_sync(kRemove, encode(id, false));
}

// ---- the schedule on demand and shutdown -------------------------------------------------------

TEST_F(RunControl, StartScheduleNowQueuesEveryScheduledDownload) {
    const fs::path folder = fresh_folder("schedule-now");
    {
        auto state = manager().state.lock();
        // Scheduled downloads left by earlier tests are set to paused, so the first call really
        // finds nothing scheduled.
        for (auto& [id, record] : state->records) {
            if (record.status == DownloadStatus::scheduled) {
                record.status = DownloadStatus::paused;
            }
        }
        state->settings.schedule.enabled = false;
        // The schedule's when-done action is set apart from the current one, so the test can see
        // whether starting copies it over.
        state->settings.schedule.when_done = api::PowerAction::sleep;
        state->when_done_action = api::PowerAction::nothing;
    }
    // Nothing scheduled: nothing happens, not even the when-done action.
    ASSERT_EQ(outcome(call_sync(kStartScheduleNow)), "ok");
    EXPECT_EQ(manager().state.lock()->when_done_action, api::PowerAction::nothing);

    const auto first = add("http://127.0.0.1:9/a.bin", folder, StartMode::scheduled);
    const auto second = add("http://127.0.0.1:9/b.bin", folder, StartMode::scheduled);
    // With two scheduled downloads, starting the schedule queues both and marks them as started by
    // it.
    ASSERT_EQ(outcome(call_sync(kStartScheduleNow)), "ok");
    for (const auto id : {first, second}) {
        EXPECT_EQ(item(id).status, DownloadStatus::queued);
        EXPECT_EQ(row_column(id, "status"), "queued");
        EXPECT_TRUE(state_of(*manager().state.lock(), id).started_by_schedule);
    }
    {
        auto state = manager().state.lock();
        // Starting the schedule copies its when-done action and marks that the schedule set it.
        EXPECT_EQ(state->when_done_action, api::PowerAction::sleep);
        EXPECT_TRUE(state->when_done_by_schedule);
        // Reset so later tests do not inherit a pending power action.
        state->when_done_action = api::PowerAction::nothing;
        state->when_done_by_schedule = false;
        state->settings.schedule.when_done = api::PowerAction::nothing;
    }
    (void)call_sync(kRemove, encode(first, false));
    (void)call_sync(kRemove, encode(second, false));
}

TEST_F(RunControl, ShutdownStopsRunningDownloadsAndRecordsThemPaused) {
    quillmar::test::TestServer server;
    serve_stalling(server, "/last.bin", 4 << 20);
    const fs::path folder = fresh_folder("shutdown");
    set_parallel(3);
    const auto id = add(server.url("/last.bin"), folder, StartMode::now);
    ASSERT_TRUE(wait_for_state([&](ManagerState& s) {
        return s.is_running(id) && s.records.at(id).status == DownloadStatus::downloading;
    }));
    // The asynchronous shutdown answers only after the running download has stopped, so the checks
    // below need no waiting.
    ASSERT_EQ(outcome(call_async(kShutdown)), "ok");
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state->running_count(), 0u);
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::paused);
        // Later tests in this process still want a working queue.
        state->shutting_down = false;
    }
    EXPECT_EQ(row_column(id, "status"), "paused");
    // Nothing runs: the reply comes after the first look.
    EXPECT_EQ(outcome(call_async(kShutdown)), "ok");
    // The second shutdown sets the flag again, so it is cleared once more.
    manager().state.lock()->shutting_down = false;
}

}  // namespace
}  // namespace quillmar::engine::bridge::testing
