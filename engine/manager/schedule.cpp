/*
 * Runs the weekly schedule's tick loop and its two actions. On each tick the loop copies the
 * schedule out of the locked state and asks schedule_window whether a start or stop moment fell
 * since the previous tick, then calls schedule_start or schedule_stop. The start marks every
 * scheduled record queued and sets started_by_schedule in download_state; the stop reads and
 * clears those flags to send the same downloads back. Both save rows under the state lock and pump
 * or notify only after releasing it.
 */
#include "engine/manager/schedule.hpp"

#include <chrono>
#include <vector>

#include "core/async/clock.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/schedule_window.hpp"

namespace quillmar::engine {

namespace {
constexpr auto kTick = std::chrono::seconds(10);
}  // namespace

asio::awaitable<void> schedule_loop(std::weak_ptr<Manager> weak) {
    // The window starts when the loop starts, so a moment already past at spawn is never acted on.
    auto previous = core::local_now();
    for (;;) {
        co_await core::sleep_for(kTick);
        // Locked afresh each tick, so the loop never keeps the manager alive; it ends once the
        // manager is gone.
        const auto manager = weak.lock();
        if (!manager) {
            co_return;
        }
        const auto current = core::local_now();
        Schedule schedule;
        {
            auto state = manager->state.lock();
            schedule = state->settings.schedule;
        }
        if (schedule.enabled) {
            const auto start =
                schedule_event_between(previous, current, schedule.start_minute, schedule.days);
            std::optional<core::LocalTime> stop;
            if (schedule.stop_enabled) {
                // 127 sets all seven weekday bits, so the stop moment counts on every day, not
                // only the schedule's days.
                stop = schedule_event_between(previous, current, schedule.stop_minute, 127);
            }
            switch (schedule_decision(start, stop)) {
                case ScheduleAction::start:
                    schedule_start(*manager);
                    break;
                case ScheduleAction::stop:
                    schedule_stop(*manager);
                    break;
                case ScheduleAction::none:
                    break;
            }
        }
        // Advances even while disabled, so enabling later does not replay moments that passed
        // meanwhile.
        previous = current;
    }
}

void schedule_start(Manager& manager) {
    {
        auto state = manager.state.lock();
        std::vector<std::int64_t> ids;
        for (const auto& [id, record] : state->records) {
            if (record.status == DownloadStatus::scheduled) {
                ids.push_back(id);
            }
        }
        if (ids.empty()) {
            return;
        }
        std::vector<const DownloadRecord*> queued;
        queued.reserve(ids.size());
        for (const auto id : ids) {
            auto& record = state->records.at(id);
            record.status = DownloadStatus::queued;
            queued.push_back(&record);
            // Creates the entry when missing; schedule_stop uses this flag to pick out exactly
            // these downloads.
            state->download_state[id].started_by_schedule = true;
        }
        {
            auto db = manager.db.lock();
            (void)manager.save_rows(*state, *db, queued);  // memory wins over the rows
        }
        // The flag lets a stop disarm only an action the schedule armed; set_when_done clears it.
        const auto when_done = state->settings.schedule.when_done;
        if (when_done != PowerAction::nothing) {
            state->when_done_action = when_done;
            state->when_done_by_schedule = true;
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
}

void schedule_stop(Manager& manager) {
    {
        auto state = manager.state.lock();
        std::vector<std::int64_t> started;
        for (auto& [id, extra] : state->download_state) {
            // The exchange clears each flag as it is read, so a second stop finds nothing to send
            // back.
            if (std::exchange(extra.started_by_schedule, false)) {
                started.push_back(id);
            }
        }
        std::vector<const DownloadRecord*> scheduled;
        for (const auto id : started) {
            const auto found = state->records.find(id);
            if (found == state->records.end()) {
                // A download removed since the start is skipped.
                continue;
            }
            auto& record = found->second;
            if (record.status == DownloadStatus::queued) {
                record.status = DownloadStatus::scheduled;
                scheduled.push_back(&record);
            } else if (record.status == DownloadStatus::downloading) {
                // A running download is cancelled, and stopped_by_schedule lets its run end it as
                // scheduled rather than stopped.
                if (auto* work = state->find_work(id); work != nullptr && work->run) {
                    work->run->cancel();
                    work->stopped_by_schedule = true;
                }
            }
        }
        if (!scheduled.empty()) {
            auto db = manager.db.lock();
            (void)manager.save_rows(*state, *db, scheduled);
        }
        if (state->when_done_by_schedule) {
            state->when_done_by_schedule = false;
            state->when_done_action = PowerAction::nothing;
        }
    }
    manager.notify_downloads_changed();
}

}  // namespace quillmar::engine
