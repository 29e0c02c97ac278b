/*
 * Token-bucket speed limits shared between downloads. Each SpeedLimiter keeps a byte balance under
 * its mutex that refills at its rate since the last refill, up to a cap. take charges bytes and
 * gives the time to sleep when the balance goes negative, and a rate of zero means no limit. A
 * rate change zeroes the balance and fires the rate_changed token, so sleepers in charge wake and
 * pay what is left at the new rate. transfer_with_limit charges every limiter piece by piece;
 * LimiterUse counts users so limit_share can split a rate; LimiterPace charges without waiting and
 * reports the longest wait.
 */
#include "core/download/speed_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmar::core {

std::shared_ptr<SpeedLimiter> SpeedLimiter::create(std::uint64_t rate) {
    return std::make_shared<SpeedLimiter>(rate);
}

SpeedLimiter::SpeedLimiter(std::uint64_t rate) : last_refill_(steady_now()) {
    set_rate(rate);
}

std::optional<std::chrono::nanoseconds> SpeedLimiter::take(std::uint64_t n) {
    if (rate_.load(std::memory_order_relaxed) == 0) {
        return std::nullopt;
    }
    return take_at(n, steady_now());
}

// Example: rate 100000, balance 0, 0.5 s since the last refill gives 50000, capped to max(25000,
// 16384) = 25000. Charging 40000 leaves -15000, so the caller waits 15000 / 100000 s = 150 ms.
std::optional<std::chrono::nanoseconds> SpeedLimiter::take_at(std::uint64_t n, SteadyTime now) {
    const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) {
        return std::nullopt;
    }
    const double rate_f = static_cast<double>(rate);
    double balance = 0.0;
    {
        std::lock_guard lock(mu_);
        // A `now` at or before the last refill adds nothing rather than a negative refill.
        const auto elapsed = now > last_refill_ ? now - last_refill_ : SteadyTime::duration::zero();
        // Whole seconds and the nanosecond rest are converted apart, so a long idle span keeps its
        // nanoseconds in the double.
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
        const double seconds =
            static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
        balance = balance_ + seconds * rate_f;
        // A quarter of a second's worth, never less than 16 KiB. The cap comes before the
        // charge, so one large charge goes deep into debt and the next caller waits too.
        const double cap = std::max(0.25 * rate_f, 16384.0);
        if (!std::isnan(cap)) {
            balance = std::min(balance, cap);
        }
        balance -= static_cast<double>(n);
        balance_ = balance;
        last_refill_ = now;
    }
    if (balance < 0.0) {
        // Counts only charges that had to wait; waits_of adds these counts up over a download's
        // limiters.
        waits_.fetch_add(1, std::memory_order_relaxed);
        // Nearest nanosecond, ties to even (the default rounding mode).
        const long double wait_ns = std::nearbyintl(static_cast<long double>(-balance) * 1e9L /
                                                    static_cast<long double>(rate_f));
        return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
    }
    return std::nullopt;
}

void SpeedLimiter::set_rate(std::uint64_t rate) {
    if (rate_.load() == rate) {
        return;  // no clock reading for nothing
    }
    set_rate_at(rate, steady_now());
}

void SpeedLimiter::set_rate_at(std::uint64_t rate, SteadyTime now) {
    // The exchange decides the change atomically: of two callers setting the same new rate, only
    // the first resets the bucket.
    const std::uint64_t old = rate_.exchange(rate);
    if (old == rate) {
        return;
    }
    CancellationToken fired;
    {
        std::lock_guard lock(mu_);
        balance_ = 0.0;
        last_refill_ = now;
        // A fresh token takes the place of the old one, so sleepers that register after this
        // change wait on the new one.
        fired = std::exchange(changed_, CancellationToken());
    }
    fired.cancel();  // outside the lock: the sleepers' callbacks run here
}

double SpeedLimiter::balance() const {
    std::lock_guard lock(mu_);
    return balance_;
}

CancellationToken SpeedLimiter::rate_changed() const {
    std::lock_guard lock(mu_);
    return changed_;
}

namespace {

constexpr std::uint64_t kMinPiece = 128;

// Charges `n` to `limiter` and waits as told. A change of rate ends the wait early: what the
// old rate had not yet let through, at most `n`, is charged again at the new rate (the change
// forgot the limiter's debt). False when the token fired.
asio::awaitable<bool> charge(SpeedLimiter& limiter, std::uint64_t n,
                             const CancellationToken& token) {
    for (;;) {
        // The token is read before take, so a change that lands between take and the sleep still
        // wakes this sleeper. The rate is read first too, so what is owed is priced at the rate
        // the wait was computed for.
        const auto changed = limiter.rate_changed();
        const std::uint64_t rate = limiter.rate();
        const auto wait = limiter.take(n);
        if (!wait) {
            co_return true;
        }
        const auto until = steady_now() + *wait;
        const CancellationToken wake = token.child();
        const auto registration = changed.on_cancel([wake] { wake.cancel(); });
        // A full sleep pays the debt. Waking early means either the caller's token or a rate
        // change cancelled `wake`.
        if (co_await sleep_for(*wait, wake)) {
            co_return true;
        }
        if (token.is_cancelled()) {
            co_return false;
        }
        // Example: a 200 ms wait at rate 10000, cut short after 50 ms, leaves 0.15 s, so
        // ceil(1500) = 1500 bytes (at most `n`) are charged again at the new rate.
        const double left = std::chrono::duration<double>(until - steady_now()).count();
        const double owed = std::ceil(left * static_cast<double>(rate));
        // Written as a negation so a NaN also ends the loop; a deadline already past owes nothing.
        if (!(owed >= 1.0)) {
            co_return true;
        }
        // The 1e18 bound keeps the double-to-integer conversion in range.
        n = std::min(n, static_cast<std::uint64_t>(std::min(owed, 1e18)));
    }
}

}  // namespace

// Zero when no limiter has a rate. Otherwise it is the slowest rate / 32, at least kMinPiece:
// 1048576 gives 32768 and 2000 gives 128.
std::uint64_t limited_piece_size(const std::vector<SpeedLimiterHandle>& limiters) {
    std::uint64_t slowest = 0;
    for (const auto& limiter : limiters) {
        const auto rate = limiter->rate();
        if (rate != 0 && (slowest == 0 || rate < slowest)) {
            slowest = rate;
        }
    }
    return slowest == 0 ? 0 : std::max(slowest / 32, kMinPiece);
}

asio::awaitable<void> transfer_with_limit(const std::vector<SpeedLimiterHandle>& limiters,
                                          std::uint64_t n, CancellationToken token,
                                          const std::function<void(std::uint64_t)>& on_passed) {
    std::uint64_t left = n;
    // The do-while runs one round even for n = 0, charging zero bytes; on_passed is then not
    // called.
    do {
        // The piece size is recomputed each round, so a rate change during the transfer takes
        // effect at the next piece.
        const std::uint64_t most = limited_piece_size(limiters);
        const std::uint64_t piece = most == 0 ? left : std::min(left, most);
        for (const auto& limiter : limiters) {
            if (token.is_cancelled()) {
                co_return;
            }
            // Without a rate nothing is charged (as take would do): no lock, no coroutine.
            if (limiter->rate() != 0 && !co_await charge(*limiter, piece, token)) {
                co_return;
            }
        }
        left -= piece;
        if (on_passed && piece > 0) {
            on_passed(piece);
        }
    } while (left > 0);
}

// Registers one user of the given kind on each limiter for this object's lifetime; the destructor
// takes it off again.
LimiterUse::LimiterUse(std::vector<SpeedLimiterHandle> limiters, Kind kind)
    : limiters_(std::move(limiters)), kind_(kind) {
    for (const auto& limiter : limiters_) {
        counter(*limiter).fetch_add(1, std::memory_order_relaxed);
    }
}

LimiterUse::~LimiterUse() {
    for (const auto& limiter : limiters_) {
        counter(*limiter).fetch_sub(1, std::memory_order_relaxed);
    }
}

std::atomic<std::uint32_t>& LimiterUse::counter(SpeedLimiter& limiter) const {
    return kind_ == Kind::download ? limiter.downloads_ : limiter.connections_;
}

// Each limited limiter's rate is divided by its registered users (at least 1) and the smallest
// share wins. Example: 300000 shared by 4 downloads gives 75000. The result is zero when nothing
// is limited.
std::uint64_t limit_share(const std::vector<SpeedLimiterHandle>& limiters, LimiterUse::Kind kind) {
    std::uint64_t least = 0;
    for (const auto& limiter : limiters) {
        const auto rate = limiter->rate();
        if (rate == 0) {
            continue;
        }
        const std::uint64_t among = std::max<std::uint32_t>(
            1, kind == LimiterUse::Kind::download ? limiter->downloads() : limiter->connections());
        const std::uint64_t share = std::max<std::uint64_t>(1, rate / among);
        if (least == 0 || share < least) {
            least = share;
        }
    }
    return least;
}

std::uint64_t waits_of(const std::vector<SpeedLimiterHandle>& limiters) {
    std::uint64_t waits = 0;
    for (const auto& limiter : limiters) {
        waits += limiter ? limiter->waits() : 0;
    }
    return waits;
}

std::uint64_t connections_fed(const std::vector<SpeedLimiterHandle>& limiters,
                              std::uint64_t wanted) {
    const std::uint64_t share = limit_share(limiters, LimiterUse::Kind::download);
    if (share == 0) {
        return wanted;
    }
    // With a limit, this is how many connections the share can feed at kMinConnectionRate each,
    // between 1 and `wanted`.
    return std::clamp<std::uint64_t>(share / kMinConnectionRate, 1,
                                     std::max<std::uint64_t>(wanted, 1));
}

std::uint64_t LimiterPace::connection_rate() const {
    return limit_share(limiters_, LimiterUse::Kind::connection);
}

std::uint64_t LimiterPace::rate() const {
    std::uint64_t slowest = 0;
    for (const auto& limiter : limiters_) {
        const auto rate = limiter->rate();
        if (rate != 0 && (slowest == 0 || rate < slowest)) {
            slowest = rate;
        }
    }
    return slowest;
}

// Charges `n` to every limited limiter at once without sleeping. Only limiters that ask for a wait
// add their change token, so any one of those changes can end the longest wait early.
std::optional<BodyPace::Wait> LimiterPace::charge(std::uint64_t n) {
    std::optional<Wait> longest;
    for (const auto& limiter : limiters_) {
        if (limiter->rate() == 0) {
            continue;  // no lock, no clock
        }
        auto changed = limiter->rate_changed();
        if (const auto wait = limiter->take(n)) {
            if (!longest) {
                longest.emplace();
            }
            longest->wait = std::max<Duration>(longest->wait, *wait);
            longest->changes.push_back(std::move(changed));
        }
    }
    return longest;
}

// Null when there are no limiters, so an unlimited request carries no pace at all.
std::shared_ptr<BodyPace> limiter_pace(const std::vector<SpeedLimiterHandle>& limiters) {
    if (limiters.empty()) {
        return nullptr;
    }
    return std::make_shared<LimiterPace>(limiters);
}

}  // namespace quillmar::core
