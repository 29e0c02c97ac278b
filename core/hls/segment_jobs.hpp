#pragma once
// The ordered job stream of an HLS download: segment jobs run concurrently, at most `bound` of
// them alive at once (counting jobs still fetching and finished ones not yet handed out), and
// their results come out strictly in playlist order. A body that finishes early waits in
// memory for the earlier ones; while the bodies waiting so hold more than a byte budget, no new
// job starts, so large segments behind a slow one do not pile up.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/async/task_set.hpp"
#include "core/errors/download_error.hpp"
#include "core/hls/decrypt.hpp"

namespace quillmar::core::hls {

using JobResult = std::expected<Bytes, DownloadError>;

// At most 16 segment jobs: 1 for 0 connections, `connections` up to 16.
std::uint64_t fetch_bound(std::uint64_t connections);

// The bytes finished bodies may hold while they wait for an earlier segment.
inline constexpr std::uint64_t kWaitingBodiesBudget = 256ULL << 20;

class SegmentJobStream {
  public:
    using JobFactory = std::function<asio::awaitable<JobResult>(std::uint64_t index)>;

    // Jobs for the segments `first` to `count` - 1, made by `make_job`, run on `executor`.
    SegmentJobStream(asio::any_io_executor executor, std::uint64_t first, std::uint64_t count,
                     std::uint64_t bound, JobFactory make_job,
                     std::uint64_t waiting_budget = kWaitingBodiesBudget);

    // The next segment's index and result, in order; nothing once every segment was handed
    // out. Starts new jobs while fewer than the bound are alive. Cancellable without losing
    // a result.
    asio::awaitable<std::optional<std::pair<std::uint64_t, JobResult>>> next();

    // Jobs alive: running, or finished and waiting to be handed out.
    std::uint64_t alive() const { return tasks_.size() + ready_.size(); }
    // Bytes held by the bodies of finished jobs waiting to be handed out.
    std::uint64_t waiting_bytes() const { return waiting_bytes_; }

    // Aborts every job still running (also done by the destructor).
    void abort() { tasks_.abort_all(); }

  private:
    void top_up();

    std::uint64_t next_start_;
    std::uint64_t next_deliver_;
    std::uint64_t count_;
    std::uint64_t bound_;
    std::uint64_t waiting_budget_;
    std::uint64_t waiting_bytes_ = 0;
    JobFactory make_job_;
    TaskSet<JobResult> tasks_;
    std::map<TaskId, std::uint64_t> index_of_;
    std::map<std::uint64_t, JobResult> ready_;
};

}  // namespace quillmar::core::hls
