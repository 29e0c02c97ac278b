#pragma once
// Byte-rate limiter: a token bucket shared by every connection it governs. Each download has
// its own, and the engine has one global limiter that all downloads share; every transfer step
// charges both, so the slower of the two sets the pace.
//
// A limiter never waits by itself: `take` returns how long the caller has to wait, and
// `transfer_with_limit` charges a list of limiters and does the waiting (on the clock seam),
// giving up the wait as soon as the download is cancelled. A change of rate wakes the callers
// waiting on the limiter, which then charge again at the new rate what the old one had not
// yet let through, so a lifted or lowered limit applies at once.
//
// A limiter also counts who draws on it, so that the bytes the kernel takes for a connection
// before the limiter sees them stay within the connection's part of the limit: the downloads
// (each opens no more connections than its part can feed) and their connections (each sizes
// its socket's receive buffer to its part).
//
// Any thread. Share it through SpeedLimiterHandle (reference counted).

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

    // Changes the rate. A real change forgets any debt or saved-up balance and fires the token
    // that rate_changed() handed out; setting the same rate changes nothing.
    void set_rate(std::uint64_t rate);
    void set_rate_at(std::uint64_t rate, SteadyTime now);

    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    // The current balance in bytes (for tests).
    double balance() const;
    // Fires at the next change of rate. Take it before charging: a wait computed after it was
    // taken never outlives a change unnoticed.
    CancellationToken rate_changed() const;

    // Downloads and connections drawing on the limiter now (see LimiterUse).
    std::uint32_t downloads() const { return downloads_.load(std::memory_order_relaxed); }
    std::uint32_t connections() const { return connections_.load(std::memory_order_relaxed); }
    // How many charges had to wait, ever: a count that stands still means the limit held nobody
    // back meanwhile.
    std::uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

  private:
    friend class LimiterUse;
    std::atomic<std::uint64_t> rate_{0};
    std::atomic<std::uint32_t> downloads_{0};
    std::atomic<std::uint32_t> connections_{0};
    std::atomic<std::uint64_t> waits_{0};
    mutable std::mutex mu_;
    double balance_ = 0.0;
    SteadyTime last_refill_;
    CancellationToken changed_;  // under mu_; replaced at each change of rate
};

using SpeedLimiterHandle = std::shared_ptr<SpeedLimiter>;

// Counts a download or a connection among those drawing on each limiter of a list, for as long
// as it lives.
class LimiterUse {
  public:
    enum class Kind { download, connection };
    LimiterUse(std::vector<SpeedLimiterHandle> limiters, Kind kind);
    ~LimiterUse();
    LimiterUse(const LimiterUse&) = delete;
    LimiterUse& operator=(const LimiterUse&) = delete;

  private:
    std::atomic<std::uint32_t>& counter(SpeedLimiter& limiter) const;
    std::vector<SpeedLimiterHandle> limiters_;
    Kind kind_;
};

// The part of the slowest limit of the list that falls to one download (`Kind::download`) or one
// connection (`Kind::connection`): each limiter's rate divided among those counted on it, the
// caller included (it counts at least itself). 0 when no limiter has a rate.
std::uint64_t limit_share(const std::vector<SpeedLimiterHandle>& limiters, LimiterUse::Kind kind);

// The least rate worth a connection of its own under a limit: below it, more connections only
// add to what the kernel takes beyond the limit and gain nothing.
inline constexpr std::uint64_t kMinConnectionRate = 64 * 1024;

// How many of `wanted` connections a download's part of the limits can feed (at least one);
// `wanted` when no limiter has a rate. The download counts itself on the limiters (LimiterUse).
std::uint64_t connections_fed(const std::vector<SpeedLimiterHandle>& limiters,
                              std::uint64_t wanted);

// The waits of every limiter of the list, added up (see SpeedLimiter::waits).
std::uint64_t waits_of(const std::vector<SpeedLimiterHandle>& limiters);

// The most bytes charged at once while a limit is in force: 1/32 s at the slowest rate (at
// least 128 bytes). Connections sharing a limiter queue up behind each other's charges, and
// after a lower rate what they had queued is charged again at it; small pieces keep that queue
// to a fraction of a second, so the pace follows a new rate within about a second. 0 when no
// limiter of the list has a rate.
std::uint64_t limited_piece_size(const std::vector<SpeedLimiterHandle>& limiters);

// Charges `n` bytes to each limiter in list order, sleeping for each wait it returns; every
// limiter is charged the full `n`, so the waits add up. Under a limit the bytes are charged in
// pieces of limited_piece_size, each to every limiter before the next; `on_passed` (when set)
// learns of each piece once every limiter has let it through. Returns as soon as `token` fires
// (what is not yet charged is then left uncharged and not reported).
asio::awaitable<void> transfer_with_limit(const std::vector<SpeedLimiterHandle>& limiters,
                                          std::uint64_t n, CancellationToken token,
                                          const std::function<void(std::uint64_t)>& on_passed = {});

// The pace of a response body under a list of limiters: each piece is charged to every limiter
// with a rate as it arrives, and the transfer waits for the longest of their waits, so the
// slowest limit sets the pace. Any thread.
// It counts as a connection on its limiters while it lives.
class LimiterPace final : public BodyPace {
  public:
    explicit LimiterPace(std::vector<SpeedLimiterHandle> limiters)
        : limiters_(std::move(limiters)), use_(limiters_, LimiterUse::Kind::connection) {}
    std::uint64_t rate() const override;
    std::uint64_t connection_rate() const override;
    std::optional<Wait> charge(std::uint64_t n) override;

  private:
    std::vector<SpeedLimiterHandle> limiters_;
    LimiterUse use_;
};

// A pace for requests under `limiters`; none when there are none.
std::shared_ptr<BodyPace> limiter_pace(const std::vector<SpeedLimiterHandle>& limiters);

}  // namespace quillmar::core
