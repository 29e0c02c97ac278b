#include "core/download/speed_limiter.hpp"

#include <algorithm>
#include <cmath>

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

std::optional<std::chrono::nanoseconds> SpeedLimiter::take_at(std::uint64_t n, SteadyTime now) {
    const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
    if (rate == 0) {
        return std::nullopt;
    }
    const double rate_f = static_cast<double>(rate);
    double balance = 0.0;
    {
        std::lock_guard lock(mu_);
        const auto elapsed = now > last_refill_ ? now - last_refill_ : SteadyTime::duration::zero();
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
        // Nearest nanosecond, ties to even (the default rounding mode).
        const long double wait_ns = std::nearbyintl(static_cast<long double>(-balance) * 1e9L /
                                                    static_cast<long double>(rate_f));
        return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
    }
    return std::nullopt;
}

void SpeedLimiter::set_rate(std::uint64_t rate) {
    const std::uint64_t old = rate_.exchange(rate);
    if (old == rate) {
        return;
    }
    const auto now = steady_now();
    std::lock_guard lock(mu_);
    balance_ = 0.0;
    last_refill_ = now;
}

void SpeedLimiter::set_rate_at(std::uint64_t rate, SteadyTime now) {
    const std::uint64_t old = rate_.exchange(rate);
    if (old == rate) {
        return;
    }
    std::lock_guard lock(mu_);
    balance_ = 0.0;
    last_refill_ = now;
}

double SpeedLimiter::balance() const {
    std::lock_guard lock(mu_);
    return balance_;
}

asio::awaitable<void> transfer_with_limit(const std::vector<SpeedLimiterHandle>& limiters,
                                          std::uint64_t n, CancellationToken token) {
    for (const auto& limiter : limiters) {
        if (token.is_cancelled()) {
            co_return;
        }
        const auto wait = limiter->take(n);
        if (wait && !co_await sleep_for(*wait, token)) {
            co_return;
        }
    }
}

}  // namespace quillmar::core
