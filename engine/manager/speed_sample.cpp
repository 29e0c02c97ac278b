#include "engine/manager/speed_sample.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace quillmar::engine {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kWindow = 5s;
constexpr core::Duration kFirstFigure = 1s;
// Samples closer together than this replace each other, which bounds the window's length
// whatever an attempt's reporting pace.
constexpr core::Duration kMinGap = 200ms;
// The latest stretch, set against the rest of the window to tell a change of rate from the
// steps in which bytes are counted. The rest must be at least as long to be worth comparing.
constexpr core::Duration kRecent = 1s;
// A rate that moved by more than this factor, and by more bytes than the largest step seen,
// is a change: the window then starts where it began.
constexpr double kChange = 2.0;

double per_second(std::uint64_t bytes, core::Duration span) {
    return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

}  // namespace

void SpeedSample::record(std::uint64_t bytes, core::SteadyTime now) {
    if (window.empty() || bytes < window.back().bytes || now < window.back().at) {
        window.clear();
        window.push_back({at, downloaded});
        if (bytes < downloaded || now < at) {
            window.front() = {now, bytes};
            speed = 0.0;
        }
        falling_since.reset();
    }
    if (window.size() >= 2 && now - window[window.size() - 2].at < kMinGap) {
        window.back() = {now, bytes};
    } else {
        window.push_back({now, bytes});
    }
    // Keep the newest sample that is at least a window old as the base.
    while (window.size() > 2 && now - window[1].at >= kWindow) {
        window.pop_front();
    }
    restart_at_a_change(now);
    const auto span = now - window.front().at;
    if (span >= kFirstFigure) {
        speed = per_second(bytes - window.front().bytes, span);
    }
    downloaded = bytes;
    at = now;
}

void SpeedSample::restart_at_a_change(core::SteadyTime now) {
    // The newest sample at least kRecent old splits the window into the rest and the latest
    // stretch.
    std::size_t split = 0;
    while (split + 1 < window.size() && now - window[split + 1].at >= kRecent) {
        ++split;
    }
    const Point& base = window.front();
    const Point& middle = window[split];
    if (split == 0 || middle.at - base.at < kRecent) {
        return;
    }
    std::uint64_t step = 0;
    for (std::size_t i = 1; i < window.size(); ++i) {
        step = std::max(step, window[i].bytes - window[i - 1].bytes);
    }
    const double before = per_second(middle.bytes - base.bytes, middle.at - base.at);
    const double expected = before * std::chrono::duration<double>(now - middle.at).count();
    const auto latest = static_cast<double>(window.back().bytes - middle.bytes);
    if (std::abs(latest - expected) <= static_cast<double>(step)) {
        falling_since.reset();
    } else if (latest > expected * kChange) {
        // Bytes of a lower rate before a rise weigh little against the new ones.
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(split));
        falling_since.reset();
    } else if (latest * kChange < expected) {
        // The stretch that first shows a fall may still hold bytes of the old rate, and bytes
        // that arrived before the fall may be counted late: the window starts where the fall
        // was first seen, once that is the latest stretch's start.
        if (!falling_since) {
            falling_since = now;
        } else if (middle.at >= *falling_since) {
            window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(split));
            falling_since.reset();
        }
    } else {
        falling_since.reset();
    }
}

}  // namespace quillmar::engine
