#pragma once
// The process-wide clock seam: every long wait of the engine (back-off, retry delays, deadlines,
// the schedule tick) and every reading of "now" goes through here, so tests can run time faster
// and set the wall clock. Thread affinity: any thread.
//
// Production uses the real clocks. A test installs a ClockOverride:
//
//   ClockOverride clock(1000.0);                 // 1000x: sleep_for(16s) takes 16 ms
//   clock.set_system_time(monday_0859);          // wall clock jumps there, then runs on (scaled)
//   clock.set_local_offset(std::chrono::hours(2));  // local time = UTC + 2 h, no time-zone rules
//   ...                                           // destructor restores the real clocks
//
// Under an override the monotonic clock is virtual: steady_now() advances `scale` times faster
// than real time, and the wall clock advances with it. A sleep takes the scale in force when it
// starts. Install and remove overrides only while no engine task depends on the clock (at the
// start and end of a test); overrides do not nest.

#include "core/async/cancellation.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

namespace quillmar::core {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;
using Duration = std::chrono::steady_clock::duration;  // nanoseconds

// Monotonic time (virtual under an override).
SteadyTime steady_now();

// Wall-clock time (UTC).
SystemTime system_now();

// Local wall-clock date and time: system_now() shifted by the system time zone's offset in force
// at that moment (or by the override's fixed offset). Use std::chrono::floor<std::chrono::days>
// for the date and weekday.
LocalTime local_now();

// Milliseconds since the Unix epoch of system_now(); 0 for a clock before 1970.
std::int64_t unix_millis_now();

// How long a wait of `virtual_duration` really takes under the current scale.
Duration real_duration(Duration virtual_duration);

// Sleeps on the current coroutine's executor. Supports cancellation through the operation's
// cancellation slot (ends with asio::system_error(operation_aborted)), so it can lose a race.
asio::awaitable<void> sleep_for(Duration d);
asio::awaitable<void> sleep_until(SteadyTime t);

// Sleeps for `d` unless `token` fires first. True when the full time passed, false when the
// token won (also at once when it was already cancelled).
asio::awaitable<bool> sleep_for(Duration d, CancellationToken token);

// Runs `op` with a deadline of `d` on the seam's clock. Non-void T: the value, or nullopt when
// the deadline passed first; void: true when `op` completed. On time-out `op` is cancelled
// through its cancellation slot and awaited before this returns; exceptions of `op` are
// rethrown.
template <class T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    Duration d, asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        auto r = co_await detail::race_first<bool>(detail::wrap_done(std::move(op)), sleep_for(d));
        co_return r.has_value();
    } else {
        auto r = co_await detail::race_first<T>(detail::wrap_optional(std::move(op)), sleep_for(d));
        if (!r) {
            co_return std::nullopt;
        }
        co_return std::move(*r);
    }
}

// Test seam. Constructing one switches the process to the virtual clock; destroying it switches
// back to the real clocks.
class ClockOverride {
  public:
    explicit ClockOverride(double scale = 1.0);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

    // Virtual seconds per real second (> 0). Time so far is kept; only the rate changes.
    void set_scale(double scale);
    // The wall clock reads `t` now and advances with the virtual monotonic clock from here.
    // Setting an earlier time models a clock moved back.
    void set_system_time(SystemTime t);
    // Local time = wall clock + offset (instead of the system time zone).
    void set_local_offset(std::chrono::seconds offset);
    // Moves the virtual monotonic clock (and the wall clock) forward at once. Sleeps already
    // running are not shortened.
    void advance(Duration d);
};

}  // namespace quillmar::core
