#pragma once
// The ordered job stream of an HLS download: segment jobs run concurrently, at most `bound`
// segments in progress at once (counting the one being written), and their bodies reach the
// writer strictly in playlist order. The body of the segment being written streams through;
// the ones after it wait in memory within a byte budget (see SegmentBodies), and while the
// budget is used up no new job starts.
//
// Thread affinity: one owner task calls the members; the jobs run on the runtime's workers.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/task_set.hpp"
#include "core/errors/download_error.hpp"
#include "core/hls/body_sink.hpp"
#include "core/hls/segment_bodies.hpp"

namespace quillmar::core::hls {

using JobResult = std::expected<void, DownloadError>;

// At most 16 segment jobs: 1 for 0 connections, `connections` up to 16.
std::uint64_t fetch_bound(std::uint64_t connections);

class SegmentJobStream {
  public:
    // The job of segment `index`, delivering its body to `out`.
    using JobFactory =
        std::function<asio::awaitable<JobResult>(std::uint64_t index, BodySink& out)>;

    // Jobs for the segments `first` to `count` - 1, made by `make_job`, run on `executor`'s
    // runtime.
    // The bodies behind the one being written draw on `pool`.
    SegmentJobStream(asio::any_io_executor executor, std::uint64_t first, std::uint64_t count,
                     std::uint64_t bound, JobFactory make_job, std::shared_ptr<HlsMemoryPool> pool);
    // The same with a pool of its own of `budget` bytes.
    SegmentJobStream(asio::any_io_executor executor, std::uint64_t first, std::uint64_t count,
                     std::uint64_t bound, JobFactory make_job,
                     std::uint64_t budget = kHeldBodiesBudget);
    // Aborts every job still running.
    ~SegmentJobStream();

    // Moves the writer on to the next segment in order, its job started, and starts jobs for
    // the following ones within the bound and the budget; nothing once every segment was handed
    // out. The segment handed out before counts as written.
    std::optional<std::uint64_t> next_segment();
    // The next batch of the segment being written (see SegmentBodies::take). Cancellable.
    asio::awaitable<BodyBatch> take();
    // take() into a slot of the stream: a wait for it that loses a race (a stop) loses nothing,
    // since a batch taken meanwhile stays in the slot for the next call. Cancellable.
    asio::awaitable<void> take_into_slot();
    // The batch in the slot, when there is one.
    std::optional<BodyBatch> from_slot() { return std::exchange(slot_, std::nullopt); }
    // The pieces of `batch` are written: their memory goes back and paused jobs may go on.
    void written(BodyBatch& batch);

    // While `single` says so, no job starts for a segment after the one being written: under a
    // speed limit every job shares the rate, so the segment the writer waits for would get only
    // its share, and the others' bytes wait in memory that a stop drops.
    void single_job_while(std::function<bool()> single) { single_ = std::move(single); }

    // Segments in progress: being fetched, waiting, or being written.
    std::uint64_t in_progress() const { return next_start_ - current_; }
    const SegmentBodies& bodies() const { return *bodies_; }

  private:
    void top_up();

    std::uint64_t current_;
    std::uint64_t next_start_;
    std::uint64_t count_;
    std::uint64_t bound_;
    bool started_ = false;
    JobFactory make_job_;
    std::function<bool()> single_;
    std::optional<BodyBatch> slot_;
    std::shared_ptr<SegmentBodies> bodies_;
    TaskSet<bool> tasks_;
};

}  // namespace quillmar::core::hls
