/*
 * Builds the API's download list by copying every record under the state lock and adding the live
 * figures kept beside it: the speed from the work entry's progress, the converting flag, and the
 * retry deadline from the download's extra state. speed_figure turns the progress figure into a
 * whole number of bytes.
 */
#include "engine/manager/download_list.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace quillmar::engine {

namespace {

// NaN, zero and negative speeds show as 0, and speeds at or above the int64 maximum are clamped to
// it, because casting an out-of-range double is undefined; 1500.7 becomes 1500.
std::int64_t speed_figure(double speed) {
    if (std::isnan(speed) || speed <= 0.0) {
        return 0;
    }
    if (speed >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(speed);
}

}  // namespace

std::vector<api::DownloadItem> snapshot_downloads(Manager& manager) {
    auto state = manager.state.lock();
    std::vector<api::DownloadItem> items;
    items.reserve(state->records.size());
    for (const auto& [id, record] : state->records) {
        api::DownloadItem& item = items.emplace_back(record);
        const auto* work = state->find_work(id);
        // With no work entry or no progress, the speed is 0.
        item.speed = work != nullptr && work->progress
                         ? speed_figure(work->progress->figure(core::steady_now()))
                         : 0;
        item.converting = work != nullptr && work->converting;
        const auto* extra = state->find_state(id);
        item.retry_at = extra != nullptr ? extra->retry_deadline : std::nullopt;
    }
    return items;
}

}  // namespace quillmar::engine
