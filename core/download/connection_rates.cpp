#include "core/download/connection_rates.hpp"

#include <algorithm>

namespace quillmar::core {

namespace {

// How long an ended connection's rate still counts: the link may have changed since.
constexpr Duration kRecent = std::chrono::minutes(2);

double seconds_of(Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

bool far_slower(double rate, const std::vector<double>& others, std::optional<double> own_before) {
    double reference = own_before.value_or(0.0);
    if (!others.empty()) {
        auto sorted = others;
        std::sort(sorted.begin(), sorted.end());
        reference = std::max(reference, sorted[sorted.size() / 2]);
    }
    return reference > 0.0 && rate * kFarSlower < reference;
}

std::uint64_t ConnectionRates::join() {
    std::lock_guard lock(mu_);
    const auto key = ++next_;
    entries_.emplace(key, Entry{});
    return key;
}

void ConnectionRates::leave(std::uint64_t key, std::optional<double> last_rate, SteadyTime now) {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    if (!last_rate) {
        entries_.erase(found);
        return;
    }
    found->second = Entry{last_rate, now};
    forget_old(now);
}

bool ConnectionRates::record(std::uint64_t key, double rate, std::optional<double> own_before,
                             SteadyTime now) {
    std::vector<double> others;
    {
        std::lock_guard lock(mu_);
        forget_old(now);
        for (const auto& [other, entry] : entries_) {
            if (other != key && entry.rate) {
                others.push_back(*entry.rate);
            }
        }
        entries_[key] = Entry{rate, now};
    }
    return far_slower(rate, others, own_before);
}

void ConnectionRates::forget_old(SteadyTime now) {
    std::erase_if(entries_, [now](const auto& entry) {
        return entry.second.rate && now - entry.second.at > kRecent;
    });
}

ConnectionMeter::ConnectionMeter(std::shared_ptr<ConnectionRates> rates)
    : rates_(std::move(rates)), key_(rates_->join()) {}

ConnectionMeter::~ConnectionMeter() {
    // A connection that ended inside a window tells its rate there when it brought enough to
    // be a measure (a fast one often ends before its first window does).
    std::optional<double> last = before_;
    const auto bytes = last_received_ - window_bytes_;
    auto waited = last_waited_ - window_waited_;
    if (waited <= Duration::zero()) {
        // The body was all there before anyone waited for it (a busy machine reads late): the
        // attempt's whole time gives a rate no higher than the real one.
        waited = steady_now() - attempt_began_;
    }
    if (bytes >= kProgressBytes && waited > Duration::zero()) {
        last = static_cast<double>(bytes) / seconds_of(waited);
    }
    rates_->leave(key_, last, steady_now());
}

void ConnectionMeter::begin_attempt() {
    attempt_began_ = steady_now();
    window_waited_ = Duration::zero();
    window_bytes_ = 0;
    last_waited_ = Duration::zero();
    last_received_ = 0;
}

void ConnectionMeter::note(Duration waited, std::uint64_t received) {
    last_waited_ = waited;
    last_received_ = received;
}

bool ConnectionMeter::step(Duration waited, std::uint64_t received, SteadyTime now) {
    note(waited, received);
    const auto span = waited - window_waited_;
    if (span < kRateWindow) {
        return false;
    }
    const double rate = static_cast<double>(received - window_bytes_) / seconds_of(span);
    const bool slow = rates_->record(key_, rate, before_, now);
    before_ = rate;
    window_waited_ = waited;
    window_bytes_ = received;
    return slow;
}

}  // namespace quillmar::core
