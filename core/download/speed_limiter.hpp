#pragma once
// Byte-rate limiter: a token bucket shared by every connection it governs. Each download has
// its own, and the engine has one global limiter that all downloads share; every transfer step
// charges both, so the slower of the two sets the pace.
//
// A limiter never waits by itself: `take` returns how long the caller has to wait, and
// `transfer_with_limit` charges a list of limiters and does the waiting (on the clock seam),
// giving up the wait as soon as the download is cancelled.
//
// Any thread. Share it through SpeedLimiterHandle (reference counted).

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmar::core {

class SpeedLimiter {
  public:
    // A new shared limiter with balance 0, last refill = now and the given rate
    // (bytes per second; 0 = unlimited).
    static std::shared_ptr<SpeedLimiter> create(std::uint64_t rate);

    explicit SpeedLimiter(std::uint64_t rate);

    // Charges `n` bytes just transferred (or about to be). Returns the time the caller must wait
    // before going on, or nothing. With rate 0 it costs one atomic read and never waits.
    std::optional<std::chrono::nanoseconds> take(std::uint64_t n);
    // `take` with an explicit reading of the monotonic clock (for tests of the arithmetic).
    std::optional<std::chrono::nanoseconds> take_at(std::uint64_t n, SteadyTime now);

    // Changes the rate. A real change forgets any debt or saved-up balance; setting the same
    // rate changes nothing. Callers already sleeping are not woken.
    void set_rate(std::uint64_t rate);
    void set_rate_at(std::uint64_t rate, SteadyTime now);

    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    // The current balance in bytes (for tests).
    double balance() const;

  private:
    std::atomic<std::uint64_t> rate_{0};
    mutable std::mutex mu_;
    double balance_ = 0.0;
    SteadyTime last_refill_;
};

using SpeedLimiterHandle = std::shared_ptr<SpeedLimiter>;

// Charges `n` bytes to each limiter in list order, sleeping for each wait it returns; every
// limiter is charged the full `n`, so the waits add up. Returns as soon as `token` fires
// (limiters after the current one are then not charged).
asio::awaitable<void> transfer_with_limit(const std::vector<SpeedLimiterHandle>& limiters,
                                          std::uint64_t n, CancellationToken token);

}  // namespace quillmar::core
