/*
 * Pure calendar arithmetic for the schedule: schedule_event_between finds the latest daily moment
 * on an enabled weekday inside one tick's window, and schedule_decision picks start or stop from
 * the two moments.
 */
#include "engine/manager/schedule_window.hpp"

#include <algorithm>

namespace quillmar::engine {

namespace {
using std::chrono::floor;
using std::chrono::seconds;
}  // namespace

std::chrono::minutes schedule_time_of_day(std::uint32_t minute) {
    // Example: minute 1530 gives 25 % 24 = 1 hour and 30 minutes, so 01:30.
    return std::chrono::hours((minute / 60) % 24) + std::chrono::minutes(minute % 60);
}

unsigned schedule_weekday(std::chrono::local_days date) {
    // ISO encoding is Monday 1 to Sunday 7, so subtracting one gives the bit index.
    return std::chrono::weekday(date).iso_encoding() - 1;
}

std::optional<core::LocalTime> schedule_event_between(core::LocalTime previous,
                                                      core::LocalTime current, std::uint32_t minute,
                                                      std::uint32_t days) {
    // A clock that stood still or went back yields no event.
    if (current <= previous) {
        return std::nullopt;
    }
    const auto time_of_day = schedule_time_of_day(minute);
    const auto previous_second = floor<seconds>(previous);
    const auto current_second = floor<seconds>(current);
    const auto current_date = floor<std::chrono::days>(current);
    // A long gap is capped at seven days back, so at most eight dates are tried.
    const auto last_date =
        std::max(floor<std::chrono::days>(previous), current_date - std::chrono::days(7));
    // Searched from the newest date, so the first hit is the latest.
    for (auto date = current_date; date >= last_date; date -= std::chrono::days(1)) {
        const auto candidate = date + time_of_day;
        if (candidate > previous_second && candidate <= current_second &&
            (days & (1u << schedule_weekday(date))) != 0) {
            return core::LocalTime(candidate);
        }
    }
    return std::nullopt;
}

ScheduleAction schedule_decision(const std::optional<core::LocalTime>& start,
                                 const std::optional<core::LocalTime>& stop) {
    if (start && stop) {
        // A tie goes to stop.
        return *stop >= *start ? ScheduleAction::stop : ScheduleAction::start;
    }
    if (stop) {
        return ScheduleAction::stop;
    }
    if (start) {
        return ScheduleAction::start;
    }
    return ScheduleAction::none;
}

}  // namespace quillmar::engine
