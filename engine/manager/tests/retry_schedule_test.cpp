// Automatic retry and the weekly schedule on the clock seam: minutes and hours of engine time
// pass in a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>

#include "core/async/clock.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/retry.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::state_of;

using namespace std::chrono;
using namespace std::chrono_literals;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using test::new_download;
using test::wait_for_state;

TEST(AutoRetryDecision, DelaysGrowThenStopAfterTen) {
    ManagerState state;
    const auto unavailable = core::DownloadError::status(503);
    std::vector<std::uint64_t> delays;
    for (int i = 0; i < 12; ++i) {
        const std::int64_t now = 1'000'000 + i;
        auto armed = arm_auto_retry(state, 7, unavailable, now);
        if (!armed) {
            break;
        }
        EXPECT_EQ(armed->deadline, now + static_cast<std::int64_t>(armed->delay_seconds) * 1000);
        EXPECT_EQ(state_of(state, 7).retry_deadline.value(), armed->deadline);
        delays.push_back(armed->delay_seconds);
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{10, 30, 60, 120, 300, 300, 600, 600, 900, 900}));
    EXPECT_EQ(state_of(state, 7).retry_attempts.value(), 10u);
}

TEST(AutoRetryDecision, FinalErrorsAndTheSettingArmNothingButCreateTheCount) {
    struct Case {
        const char* name;
        core::DownloadError error;
        bool auto_retry;
    };
    const Case cases[] = {
        {"404", core::DownloadError::status(404), true},
        {"file I/O", core::DownloadError::io_errno(ENOSPC), true},
        {"corrupt state", core::DownloadError::state("expected value at line 1 column 1"), true},
        {"setting off", core::DownloadError::status(503), false},
    };
    for (const auto& c : cases) {
        ManagerState state;
        state.settings.auto_retry = c.auto_retry;
        state.download_state[1].retry_attempts = 3;
        EXPECT_FALSE(arm_auto_retry(state, 1, c.error, 5).has_value()) << c.name;
        EXPECT_FALSE(arm_auto_retry(state, 2, c.error, 5).has_value()) << c.name;
        EXPECT_EQ(state_of(state, 1).retry_attempts.value(), 3u) << c.name;
        EXPECT_EQ(state_of(state, 2).retry_attempts.value(), 0u) << c.name;
        EXPECT_FALSE(state.retry_pending()) << c.name;
    }
}

// A manager on a clock running `scale` times faster than real time.
class ScaledManagerTest : public ::testing::Test {
  protected:
    explicit ScaledManagerTest(double scale = 100.0) : clock_(scale) {}
    void open() { test::open_test_manager(opened_, dir_ / "data", dir_ / "dl"); }
    void TearDown() override {
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
    }
    Manager& manager() { return *opened_.manager; }
    std::int64_t add(const std::string& path, const std::string& name, DownloadStatus status) {
        auto id = enter_new_download(
            manager(), new_download(server_.url(path), name, dir_ / "dl", status), {});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    DownloadRecord record(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id);
    }
    // A download that fails once with a retryable error, once its first failure has armed the
    // 10 s retry: its completion shows that engine time has passed beyond timers armed before.
    std::int64_t add_retry_witness() {
        server_.serve_generated("/witness", 1024, 5);
        server_.status_sequence("/witness", {503});
        const auto id = add("/witness", "witness.bin", DownloadStatus::queued);
        EXPECT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
            return state_of(s, id).retry_deadline.has_value() ||
                   s.records.at(id).status == DownloadStatus::completed;
        }));
        return id;
    }
    void change_settings(const std::function<void(Settings&)>& change) {
        Settings s = snapshot_settings(manager());
        change(s);
        ASSERT_TRUE(update_settings(manager(), s).has_value());
    }

    core::ClockOverride clock_;
    TempDir dir_{"quillmar-scaled-"};
    TestServer server_;
    OpenedManager opened_;
};

TEST_F(ScaledManagerTest, TransientFailureComesBackThroughTheRetryTimer) {
    open();
    server_.serve_generated("/r", 20 * 1024, 9);
    server_.status_sequence("/r", {503, 503});
    const std::int64_t before = core::unix_millis_now();
    const auto id = add("/r", "r.bin", DownloadStatus::queued);

    std::int64_t first_deadline = 0;
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        if (const auto deadline = state_of(s, id).retry_deadline) {
            first_deadline = *deadline;
            return true;
        }
        return false;
    }));
    const auto failed = snapshot_downloads(manager())[0];
    EXPECT_EQ(failed.status, DownloadStatus::failed);
    EXPECT_EQ(failed.error, "server responded with HTTP 503 Service Unavailable");
    EXPECT_EQ(failed.retry_at, first_deadline);
    // Failure time plus 10 s; the failure happened between `before` and now.
    EXPECT_GE(first_deadline - 10000, before);
    EXPECT_LE(first_deadline - 10000, core::unix_millis_now());

    // The second failure waits 30 s; then the download completes and the count is forgotten.
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(id).status == DownloadStatus::completed && s.running_count() == 0;
    }));
    auto state = manager().state.lock();
    EXPECT_FALSE(state_of(*state, id).retry_attempts.has_value());
    EXPECT_FALSE(state->retry_pending());
    EXPECT_EQ(server_.request_count("/r") >= 3, true);
}

TEST_F(ScaledManagerTest, FinalFailuresAndWithdrawnRetriesStayPut) {
    open();
    const auto missing = add("/missing", "m.bin", DownloadStatus::queued);
    server_.serve_generated("/p", 1024, 2);
    server_.status_sequence("/p", {503});
    const auto paused = add("/p", "p.bin", DownloadStatus::queued);

    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.running_count() == 0 && state_of(s, paused).retry_deadline.has_value() &&
               s.records.at(missing).status == DownloadStatus::failed;
    }));
    EXPECT_EQ(record(missing).error, "server responded with HTTP 404 Not Found");
    ASSERT_TRUE(pause_download(manager(), paused).has_value());
    EXPECT_EQ(record(paused).status, DownloadStatus::paused);
    // A witness armed after the withdrawn retry comes back through its own timer, which ends
    // later on the same clock: once it has completed, the withdrawn timer has fired too.
    const auto witness = add_retry_witness();
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(witness).status == DownloadStatus::completed;
    }));
    EXPECT_EQ(record(paused).status, DownloadStatus::paused);
    EXPECT_EQ(record(missing).status, DownloadStatus::failed);
    auto state = manager().state.lock();
    EXPECT_FALSE(state->retry_pending());
    EXPECT_EQ(state_of(*state, paused).retry_attempts.value(), 1u) << "a pause keeps the count";
}

// 2024-01-01 was a Monday; the local time is UTC here.
class ScheduleTest : public ScaledManagerTest {
  protected:
    ScheduleTest() : ScaledManagerTest(50.0) {}
    // Opens the manager at 01:59:00 local time (UTC here).
    void open_before_two() {
        clock_.set_local_offset(0s);
        clock_.set_system_time(sys_days(2024y / January / 1) + 1h + 59min);
        open();
    }
};

TEST_F(ScheduleTest, StartsAndStopsTheScheduledDownloadsAndFollowsAClockMovedBack) {
    open_before_two();
    change_settings([](Settings& s) {
        s.max_parallel = 1;
        s.max_connections = 1;  // the throttle then holds the whole download
        s.schedule = {.enabled = true,
                      .start_minute = 120,
                      .days = 0b1,
                      .stop_enabled = true,
                      .stop_minute = 122,
                      .when_done = PowerAction::sleep};
    });
    server_.serve_generated("/s1", 8 * 1024 * 1024, 1);
    server_.add_fault("/s1", {.throttle_bytes_per_second = 1024 * 1024});
    server_.serve_generated("/s2", 1024, 2);
    const auto running = add("/s1", "s1.bin", DownloadStatus::scheduled);
    const auto waiting = add("/s2", "s2.bin", DownloadStatus::scheduled);
    const auto paused = add("/s2", "s3.bin", DownloadStatus::paused);

    // 02:00: both start (one slot: the second waits queued), the schedule arms its action.
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) { return s.is_running(running); }));
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state->records.at(waiting).status, DownloadStatus::queued);
        EXPECT_EQ(state->records.at(paused).status, DownloadStatus::paused);
        std::set<std::int64_t> started;
        for (const auto& [id, extra] : state->download_state) {
            if (extra.started_by_schedule) {
                started.insert(id);
            }
        }
        EXPECT_EQ(started, (std::set<std::int64_t>{running, waiting}));
        EXPECT_EQ(state->when_done_action, PowerAction::sleep);
        EXPECT_TRUE(state->when_done_by_schedule);
    }

    // 02:02: the running one is stopped and ends scheduled, the queued one goes back.
    ASSERT_TRUE(wait_for_state(manager(),
                               [&](ManagerState& s) {
                                   return s.running_count() == 0 &&
                                          s.records.at(running).status == DownloadStatus::scheduled;
                               }))
        << download_status_text(record(running).status) << " "
        << record(running).error.value_or("-") << " " << record(running).downloaded;
    {
        auto state = manager().state.lock();
        EXPECT_EQ(state->records.at(waiting).status, DownloadStatus::scheduled);
        for (const auto& [id, extra] : state->download_state) {
            EXPECT_FALSE(extra.started_by_schedule) << id;
        }
        EXPECT_EQ(state->when_done_action, PowerAction::nothing) << "the schedule disarms its own";
    }

    // The clock is moved back before 02:00: the start moment passes again and fires again.
    clock_.set_system_time(sys_days(2024y / January / 1) + 1h + 59min + 40s);
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) { return s.is_running(running); }));
}

TEST_F(ScheduleTest, DisabledScheduleFiresNothingAndStartNowIgnoresIt) {
    open_before_two();
    server_.serve_generated("/d", 1024, 4);
    const auto id = add("/d", "d.bin", DownloadStatus::scheduled);
    // The clock jumps past 02:00; the schedule's next tick sees the start moment go by, and the
    // witness's retry timer, armed after the jump, ends after that tick.
    clock_.advance(2min);
    const auto witness = add_retry_witness();
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(witness).status == DownloadStatus::completed;
    }));
    EXPECT_GT(core::local_now(), local_days(2024y / January / 1) + 2h);
    EXPECT_EQ(record(id).status, DownloadStatus::scheduled);

    set_when_done(manager(), PowerAction::shut_down);
    start_schedule_now(manager());
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& s) {
        return s.records.at(id).status == DownloadStatus::completed &&
               s.when_done_action == PowerAction::nothing;
    })) << "fired after the last run";

    // Nothing scheduled: nothing is armed even with a schedule action.
    change_settings([](Settings& s) { s.schedule.when_done = PowerAction::sleep; });
    start_schedule_now(manager());
    EXPECT_EQ(get_when_done(manager()), PowerAction::nothing);
}

}  // namespace
}  // namespace quillmar::engine
