/*
 * Implements the clock seam. Each reading first checks an atomic flag; under an override it
 * derives virtual monotonic time and wall time from anchors kept in one global struct guarded by a
 * mutex. Virtual time is the virtual anchor plus the real time elapsed since the real anchor,
 * times the scale. The wall clock is the system anchor shifted by that same virtual span. Every
 * setter that changes the rate or the time reanchors first, so the change applies only from now
 * on.
 */
#include "core/async/clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <ctime>
#include <mutex>

namespace quillmar::core {

namespace {

// The three anchors name one instant in real, virtual and wall time; every reading extrapolates
// from them.
struct VirtualClock {
    double scale = 1.0;
    std::chrono::steady_clock::time_point real_anchor;
    SteadyTime virtual_anchor;
    SystemTime system_anchor;  // wall clock at virtual_anchor
    // Empty means local_now() asks the system time zone instead.
    std::optional<std::chrono::seconds> local_offset;
};

std::atomic<bool> g_active{false};
std::mutex g_mu;
VirtualClock g_clock;

// Caller holds g_mu. Example: with scale 1000 and 2 ms of real time since real_anchor, this
// returns virtual_anchor + 2 s.
SteadyTime virtual_now_locked(std::chrono::steady_clock::time_point real) {
    const auto elapsed = std::chrono::duration<double, std::nano>(real - g_clock.real_anchor);
    return g_clock.virtual_anchor + std::chrono::duration_cast<Duration>(elapsed * g_clock.scale);
}

// Moves the anchors to now so that a change of scale or time keeps the time so far.
void reanchor_locked() {
    const auto real = std::chrono::steady_clock::now();
    const auto virt = virtual_now_locked(real);
    // The wall anchor moves by the same virtual span, so after reanchoring the wall clock reads
    // the same as before.
    g_clock.system_anchor +=
        std::chrono::duration_cast<SystemTime::duration>(virt - g_clock.virtual_anchor);
    g_clock.virtual_anchor = virt;
    g_clock.real_anchor = real;
}

}  // namespace

SteadyTime steady_now() {
    // The flag is read without the lock, so the real-clock path never takes the mutex; acquire
    // pairs with the constructor's release store, so g_clock is fully written before it is used.
    if (!g_active.load(std::memory_order_acquire)) {
        return std::chrono::steady_clock::now();
    }
    std::lock_guard lock(g_mu);
    return virtual_now_locked(std::chrono::steady_clock::now());
}

SystemTime system_now() {
    if (!g_active.load(std::memory_order_acquire)) {
        return std::chrono::system_clock::now();
    }
    std::lock_guard lock(g_mu);
    const auto virt = virtual_now_locked(std::chrono::steady_clock::now());
    return g_clock.system_anchor +
           std::chrono::duration_cast<SystemTime::duration>(virt - g_clock.virtual_anchor);
}

LocalTime local_now() {
    std::optional<std::chrono::seconds> offset;
    if (g_active.load(std::memory_order_acquire)) {
        // The lock is released before system_now() runs, because that call takes g_mu itself and
        // std::mutex is not recursive.
        std::lock_guard lock(g_mu);
        offset = g_clock.local_offset;
    }
    const auto now = system_now();
    if (!offset) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&t, &tm);
        // tm_gmtoff is the offset in force at `now`, so a daylight-saving change is followed.
        offset = std::chrono::seconds(tm.tm_gmtoff);
    }
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() + *offset);
    return LocalTime(since_epoch);
}

std::int64_t unix_millis_now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : ms;
}

Duration real_duration(Duration virtual_duration) {
    if (!g_active.load(std::memory_order_acquire)) {
        return virtual_duration;
    }
    double scale = 1.0;
    {
        std::lock_guard lock(g_mu);
        scale = g_clock.scale;
    }
    // Example: scale 1000 turns a 16 s virtual wait into 16 ms.
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::nano>(virtual_duration) / scale);
}

asio::awaitable<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(real_duration(d));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(SteadyTime t) {
    // A target already past sleeps for zero instead of a negative duration.
    const auto left = t - steady_now();
    co_await sleep_for(left > Duration::zero() ? left : Duration::zero());
}

asio::awaitable<bool> sleep_for(Duration d, CancellationToken token) {
    co_return co_await with_cancel(std::move(token), sleep_for(d));
}

ClockOverride::ClockOverride(double scale) {
    std::lock_guard lock(g_mu);
    g_clock = VirtualClock{};
    // A scale of zero or below falls back to 1, so real_duration() never divides by zero.
    g_clock.scale = scale > 0 ? scale : 1.0;
    g_clock.real_anchor = std::chrono::steady_clock::now();
    g_clock.virtual_anchor = g_clock.real_anchor;
    g_clock.system_anchor = std::chrono::system_clock::now();
    g_active.store(true, std::memory_order_release);
}

ClockOverride::~ClockOverride() {
    // Only the flag is cleared; g_clock keeps its values until the next constructor resets it.
    g_active.store(false, std::memory_order_release);
}

void ClockOverride::set_scale(double scale) {
    std::lock_guard lock(g_mu);
    reanchor_locked();
    g_clock.scale = scale > 0 ? scale : 1.0;
}

void ClockOverride::set_system_time(SystemTime t) {
    std::lock_guard lock(g_mu);
    reanchor_locked();
    g_clock.system_anchor = t;
}

void ClockOverride::set_local_offset(std::chrono::seconds offset) {
    std::lock_guard lock(g_mu);
    g_clock.local_offset = offset;
}

void ClockOverride::advance(Duration d) {
    std::lock_guard lock(g_mu);
    reanchor_locked();
    // After reanchoring, shifting both anchors by `d` makes monotonic and wall time jump together.
    g_clock.virtual_anchor += d;
    g_clock.system_anchor += std::chrono::duration_cast<SystemTime::duration>(d);
}

}  // namespace quillmar::core
