#include "core/download/connection_rates.hpp"

#include <algorithm>

namespace quillmar::core {

namespace {

// How long an ended connection's rate still counts: the link may have changed since.
constexpr Duration kRecent = std::chrono::minutes(2);
// How often a live connection's progress is kept, and for how long: long enough to reach back
// over two windows of a connection that also spent time in its speed limit.
constexpr Duration kSampleStep = std::chrono::seconds(1);
constexpr Duration kHistory = std::chrono::minutes(5);
constexpr std::size_t kMostSamples = 400;
// Whole windows kept per live connection: enough to reach back over another's window before.
constexpr std::size_t kMostWindows = 3;
// The least waiting for body over which another connection's rate tells anything.
constexpr Duration kLeastSpan = kRateWindow / 6;

double seconds_of(Duration d) {
    return std::chrono::duration<double>(d).count();
}

double upper_median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

bool far_slower(double rate, const RateReferences& refs) {
    if (!refs.others_now.empty()) {
        const double others = upper_median(refs.others_now);
        if (rate * kFarSlower < others) {
            return true;
        }
        // Not far below the others. Its own fall counts only when theirs was far smaller: a
        // link that slowed for all of them slowed each alike.
        if (!refs.own_before || refs.others_before.empty() || !(others > 0.0)) {
            return false;
        }
        const double others_before = upper_median(refs.others_before);
        return rate / others * kFarSlower < *refs.own_before / others_before;
    }
    return refs.own_before && rate * kFarSlower < *refs.own_before;
}

std::uint64_t ConnectionRates::join() {
    std::lock_guard lock(mu_);
    const auto key = ++next_;
    entries_.emplace(key, Entry{});
    return key;
}

void ConnectionRates::sample(std::uint64_t key, Duration waited, std::uint64_t bytes,
                             SteadyTime now) {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return;
    }
    auto& samples = found->second.samples;
    if (!samples.empty() && now - samples.back().at < kSampleStep) {
        return;
    }
    samples.push_back(Sample{now, waited, bytes});
    while (samples.size() > kMostSamples ||
           (samples.size() > 1 && now - samples[1].at > kHistory)) {
        samples.pop_front();
    }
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
    found->second = Entry{false, last_rate, now, {}};
    forget_old(now);
}

std::optional<double> ConnectionRates::rate_between(const std::deque<Sample>& samples,
                                                    SteadyTime from, SteadyTime to) {
    // From the last sample at or before `from` (the first, for a connection that began later)
    // to the last one at or before `to`.
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    for (const auto& s : samples) {
        if (s.at > to) {
            break;
        }
        if (first == nullptr || s.at <= from) {
            first = &s;
        }
        last = &s;
    }
    if (first == nullptr || last->waited - first->waited < kLeastSpan) {
        return std::nullopt;
    }
    return static_cast<double>(last->bytes - first->bytes) /
           seconds_of(last->waited - first->waited);
}

std::optional<double> ConnectionRates::brought_between(const Entry& entry, SteadyTime from,
                                                       SteadyTime to) {
    auto best = rate_between(entry.samples, from, to);
    for (const auto& window : entry.windows) {
        if (window.ended > from && window.began < to && (!best || window.rate > *best)) {
            best = window.rate;
        }
    }
    return best;
}

bool ConnectionRates::record(std::uint64_t key, double rate, SteadyTime began,
                             std::optional<SteadyTime> before_began,
                             std::optional<double> own_before, SteadyTime now) {
    RateReferences refs;
    refs.own_before = own_before;
    {
        std::lock_guard lock(mu_);
        forget_old(now);
        for (const auto& [other, entry] : entries_) {
            if (other == key) {
                continue;
            }
            if (!entry.live) {
                // An ended connection tells how fast the server can be, then and now.
                refs.others_now.push_back(*entry.rate);
                refs.others_before.push_back(*entry.rate);
                continue;
            }
            if (const auto same_time = rate_between(entry.samples, began, now)) {
                refs.others_now.push_back(*same_time);
            }
            if (before_began) {
                if (const auto then = brought_between(entry, *before_began, began)) {
                    refs.others_before.push_back(*then);
                }
            }
        }
        if (const auto own = entries_.find(key); own != entries_.end()) {
            auto& windows = own->second.windows;
            windows.push_back(Window{began, now, rate});
            if (windows.size() > kMostWindows) {
                windows.pop_front();
            }
        }
    }
    return far_slower(rate, refs);
}

void ConnectionRates::forget_old(SteadyTime now) {
    std::erase_if(entries_, [now](const auto& entry) {
        return !entry.second.live && now - entry.second.at > kRecent;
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
    earlier_waited_ += last_waited_;
    earlier_bytes_ += last_received_;
    attempt_began_ = steady_now();
    window_began_ = attempt_began_;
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
    rates_->sample(key_, earlier_waited_ + waited, earlier_bytes_ + received, now);
    const auto span = waited - window_waited_;
    if (span < kRateWindow) {
        return false;
    }
    const double rate = static_cast<double>(received - window_bytes_) / seconds_of(span);
    const bool slow = rates_->record(key_, rate, window_began_, before_began_, before_, now);
    before_ = rate;
    before_began_ = window_began_;
    window_began_ = now;
    window_waited_ = waited;
    window_bytes_ = received;
    return slow;
}

}  // namespace quillmar::core
