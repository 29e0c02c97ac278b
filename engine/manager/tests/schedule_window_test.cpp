/*
 * Tests the pure helpers behind scheduled start and stop times. schedule_event_between takes the
 * previous and current clock readings, a minute of the day and a weekday bitmask. It returns the
 * latest scheduled moment that falls after the previous reading and not after the current one, or
 * nothing. schedule_decision turns an optional start moment and an optional stop moment into one
 * action. The last test pins down how minutes map to a time of day and how dates map to weekday
 * numbers.
 */
#include "engine/manager/schedule_window.hpp"

#include <gtest/gtest.h>

namespace quillmar::engine {
namespace {

using namespace std::chrono;

// 2024-01-01 was a Monday.
core::LocalTime at(int day_of_january, int h, int m, int s = 0, int ms = 0) {
    return core::LocalTime(local_days(2024y / January / day_of_january) + hours(h) + minutes(m) +
                           seconds(s) + milliseconds(ms));
}

// Bits 0 through 6 are all set. Each bit is one weekday in schedule_weekday's numbering, with
// Monday as 0.
constexpr std::uint32_t kEveryDay = 127;
constexpr std::uint32_t kWeekend = 96;  // bits 5 and 6

TEST(ScheduleWindow, MomentsInsideAndOutsideTheWindow) {
    struct Case {
        const char* name;
        core::LocalTime previous;
        core::LocalTime current;
        std::uint32_t minute;
        std::uint32_t days;
        std::optional<core::LocalTime> expected;
    };
    // The window excludes its start and includes its end. At 02:00:00.300 the 02:00 moment still
    // counts. With a previous reading of 02:00:00.400, that moment is already past and returns
    // nothing, as do an equal pair and a clock moved back.
    const Case cases[] = {
        {"start inside", at(1, 1, 59, 55), at(1, 2, 0, 5), 120, kEveryDay, at(1, 2, 0)},
        {"exactly at the current second", at(1, 1, 59, 55), at(1, 2, 0, 0, 300), 120, kEveryDay,
         at(1, 2, 0)},
        {"exactly at the previous second belongs to the previous window", at(1, 2, 0, 0, 400),
         at(1, 2, 0, 10), 120, kEveryDay, std::nullopt},
        {"not yet", at(1, 1, 59, 40), at(1, 1, 59, 50), 120, kEveryDay, std::nullopt},
        {"minute 1500 is 01:00", at(1, 0, 59, 55), at(1, 1, 0, 5), 1500, kEveryDay, at(1, 1, 0)},
        {"no day selected", at(1, 1, 59, 55), at(1, 2, 0, 5), 120, 0, std::nullopt},
        {"weekend only, on a Monday", at(1, 1, 59, 55), at(1, 2, 0, 5), 120, kWeekend,
         std::nullopt},
        {"weekend only, on a Saturday", at(6, 1, 59, 55), at(6, 2, 0, 5), 120, kWeekend,
         at(6, 2, 0)},
        {"midnight Monday to Tuesday, Tuesday set", at(1, 23, 59, 55), at(2, 0, 0, 5), 0, 0b10,
         at(2, 0, 0)},
        {"midnight Monday to Tuesday, only Monday set", at(1, 23, 59, 55), at(2, 0, 0, 5), 0, 0b1,
         std::nullopt},
        {"gap of two days takes the latest", at(1, 12, 0), at(3, 12, 0), 120, kEveryDay,
         at(3, 2, 0)},
        {"gap ending before today's moment takes yesterday's", at(1, 12, 0), at(3, 1, 0), 120,
         kEveryDay, at(2, 2, 0)},
        {"gap of a month reaches back seven days only", at(1, 12, 0), at(31, 1, 0), 120, 0b1,
         at(29, 2, 0)},
        {"clock moved back", at(2, 2, 0, 30), at(2, 1, 59, 55), 120, kEveryDay, std::nullopt},
        {"same instant", at(2, 2, 0), at(2, 2, 0), 120, kEveryDay, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schedule_event_between(c.previous, c.current, c.minute, c.days), c.expected)
            << c.name;
    }
}

TEST(ScheduleWindow, StopWinsWhenItIsTheSameOrLater) {
    const auto two = at(1, 2, 0);
    const auto eight = at(1, 8, 0);
    const auto twenty = at(1, 20, 0);
    // Stop wins when the two moments are equal: two against two gives stop. Start wins only when
    // its moment is later, as twenty against eight shows.
    EXPECT_EQ(schedule_decision(std::nullopt, std::nullopt), ScheduleAction::none);
    EXPECT_EQ(schedule_decision(two, std::nullopt), ScheduleAction::start);
    EXPECT_EQ(schedule_decision(std::nullopt, eight), ScheduleAction::stop);
    EXPECT_EQ(schedule_decision(two, eight), ScheduleAction::stop);
    EXPECT_EQ(schedule_decision(twenty, eight), ScheduleAction::start);
    EXPECT_EQ(schedule_decision(two, two), ScheduleAction::stop);
}

TEST(ScheduleWindow, TimeOfDayAndWeekday) {
    // Minutes past one day wrap around: 1500 − 1440 = 60, so the time is 01:00. 1439 is the day's
    // last minute.
    EXPECT_EQ(schedule_time_of_day(120), hours(2));
    EXPECT_EQ(schedule_time_of_day(1500), hours(1));
    EXPECT_EQ(schedule_time_of_day(1439), hours(23) + minutes(59));
    // Weekdays count from Monday as 0, so Sunday the 7th is 6. That is why kWeekend sets bits 5
    // and 6.
    EXPECT_EQ(schedule_weekday(local_days(2024y / January / 1)), 0u);
    EXPECT_EQ(schedule_weekday(local_days(2024y / January / 7)), 6u);
}

}  // namespace
}  // namespace quillmar::engine
