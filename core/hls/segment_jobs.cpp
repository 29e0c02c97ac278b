#include "core/hls/segment_jobs.hpp"

#include "core/async/runtime.hpp"

#include <algorithm>

namespace quillmar::core::hls {

std::uint64_t fetch_bound(std::uint64_t connections) {
    return std::clamp<std::uint64_t>(connections, 1, 16);
}

SegmentJobStream::SegmentJobStream(asio::any_io_executor executor, std::uint64_t first,
                                   std::uint64_t count, std::uint64_t bound, JobFactory make_job,
                                   std::uint64_t waiting_budget)
    : next_start_(first)
    , next_deliver_(first)
    , count_(count)
    , bound_(std::max<std::uint64_t>(bound, 1))
    , waiting_budget_(waiting_budget)
    , make_job_(std::move(make_job))
    , tasks_(std::move(executor)) {}

namespace {

std::uint64_t held_bytes(const JobResult& result) {
    return result ? result->capacity() : 0;
}

}  // namespace

void SegmentJobStream::top_up() {
    // The segment to hand out next is always started already, so pausing cannot stall the
    // stream: it waits for that one, which then frees its budget.
    while (next_start_ < count_ && alive() < bound_ && waiting_bytes_ < waiting_budget_) {
        const std::uint64_t index = next_start_++;
        // Segments are fetched on the runtime's workers in turn: one thread cannot keep up
        // with many fast connections.
        index_of_.emplace(tasks_.spawn_on(next_worker_or(tasks_.executor()), make_job_(index)),
                          index);
    }
}

asio::awaitable<std::optional<std::pair<std::uint64_t, JobResult>>> SegmentJobStream::next() {
    for (;;) {
        if (next_deliver_ >= count_)
            co_return std::nullopt;
        top_up();
        if (auto it = ready_.find(next_deliver_); it != ready_.end()) {
            auto result = std::move(it->second);
            ready_.erase(it);
            waiting_bytes_ -= held_bytes(result);
            co_return std::pair{next_deliver_++, std::move(result)};
        }
        auto outcome = co_await tasks_.next();
        if (!outcome) {
            // Cannot happen while the segment awaited is unfinished; fail rather than spin.
            co_return std::pair{next_deliver_++, JobResult(std::unexpected(DownloadError::internal(
                                                     "segment job vanished before it finished")))};
        }
        const auto index = index_of_.extract(outcome->id).mapped();
        if (outcome->result) {
            waiting_bytes_ += held_bytes(*outcome->result);
            ready_.emplace(index, std::move(*outcome->result));
        } else {
            ready_.emplace(index, std::unexpected(DownloadError::internal(
                                      std::move(outcome->result.error().message))));
        }
    }
}

}  // namespace quillmar::core::hls
