#pragma once
// The calendar test of the weekly schedule: did a daily moment fall between two ticks?
//
// Pure functions over local date-times; any thread.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/async/clock.hpp"

namespace quillmar::engine {

// The time of day of a schedule minute: (minute / 60 mod 24) hours and (minute mod 60) minutes.
std::chrono::minutes schedule_time_of_day(std::uint32_t minute);

// Weekday index of a local date: 0 Monday .. 6 Sunday (the bit of the schedule's `days`).
unsigned schedule_weekday(std::chrono::local_days date);

// The latest moment at `minute` of a day whose bit is set in `days` inside the window from
// `previous` (excluded) to `current` (included), compared in whole seconds; none when there is
// none or when `current` is not later than `previous`. Dates are searched back at most 7 days.
std::optional<core::LocalTime> schedule_event_between(core::LocalTime previous,
                                                      core::LocalTime current, std::uint32_t minute,
                                                      std::uint32_t days);

// What one tick of the schedule does.
enum class ScheduleAction { none, start, stop };

// Weighs the start and stop moments of one window: the stop wins when it is the same as or
// later than the start.
ScheduleAction schedule_decision(const std::optional<core::LocalTime>& start,
                                 const std::optional<core::LocalTime>& stop);

}  // namespace quillmar::engine
