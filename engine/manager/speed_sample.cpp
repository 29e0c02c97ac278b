#include "engine/manager/speed_sample.hpp"

#include <chrono>

namespace quillmar::engine {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kWindow = 5s;
constexpr core::Duration kFirstFigure = 1s;
// Samples closer together than this replace each other, which bounds the window's length
// whatever an attempt's reporting pace.
constexpr core::Duration kMinGap = 200ms;

}  // namespace

void SpeedSample::record(std::uint64_t bytes, core::SteadyTime now) {
    if (window.empty() || bytes < window.back().bytes || now < window.back().at) {
        window.clear();
        window.push_back({at, downloaded});
        if (bytes < downloaded || now < at) {
            window.front() = {now, bytes};
            speed = 0.0;
        }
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
    const auto span = now - window.front().at;
    if (span >= kFirstFigure) {
        speed = static_cast<double>(bytes - window.front().bytes) /
                std::chrono::duration<double>(span).count();
    }
    downloaded = bytes;
    at = now;
}

}  // namespace quillmar::engine
