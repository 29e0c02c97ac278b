#include "core/hls/segment_jobs.hpp"

#include "core/async/runtime.hpp"
#include "core/http/http_client.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quillmar::core::hls {

std::uint64_t fetch_bound(std::uint64_t connections) {
    return std::clamp<std::uint64_t>(connections, 1, 16);
}

namespace {

// Runs one job and reports how it ended to the segment's queue, whatever happens: the writer
// waits there for its end.
asio::awaitable<bool> run_job(std::shared_ptr<SegmentBodies> bodies, std::uint64_t index,
                              SegmentJobStream::JobFactory make_job) {
    SegmentQueueSink sink(bodies, index);
    JobResult result;
    try {
        result = co_await make_job(index, sink);
    } catch (const std::exception& error) {
        result = std::unexpected(DownloadError::internal(error.what()));
    }
    bodies->finish(index, std::move(result));
    co_return true;
}

}  // namespace

SegmentJobStream::SegmentJobStream(asio::any_io_executor executor, std::uint64_t first,
                                   std::uint64_t count, std::uint64_t bound, JobFactory make_job,
                                   std::shared_ptr<HlsMemoryPool> pool)
    : current_(first)
    , next_start_(first)
    , count_(count)
    , bound_(std::max<std::uint64_t>(bound, 1))
    , make_job_(std::move(make_job))
    , bodies_(SegmentBodies::make(std::move(pool)))
    , tasks_(std::move(executor)) {}

SegmentJobStream::SegmentJobStream(asio::any_io_executor executor, std::uint64_t first,
                                   std::uint64_t count, std::uint64_t bound, JobFactory make_job,
                                   std::uint64_t budget)
    : SegmentJobStream(std::move(executor), first, count, bound, std::move(make_job),
                       std::make_shared<HlsMemoryPool>(budget)) {}

SegmentJobStream::~SegmentJobStream() {
    tasks_.abort_all();
}

void SegmentJobStream::top_up() {
    // Segments whose bodies went back to the pool are fetched again: the one being written at
    // once, the others as the budget allows.
    for (const std::uint64_t index : bodies_->given_back_segments()) {
        if (index != current_ && bodies_->over_budget())
            break;
        if (bodies_->reopen(index))
            tasks_.spawn_on(next_worker_or(tasks_.executor()), run_job(bodies_, index, make_job_));
    }
    // The segment being written is always started, whatever the budget: it frees the budget.
    const std::uint64_t bound = single_ && single_() ? 1 : bound_;
    while (next_start_ < count_ && next_start_ - current_ < bound &&
           (next_start_ == current_ || !bodies_->over_budget())) {
        const std::uint64_t index = next_start_++;
        bodies_->open(index);
        // Segments are fetched on the runtime's workers in turn: one thread cannot keep up
        // with many fast connections.
        tasks_.spawn_on(next_worker_or(tasks_.executor()), run_job(bodies_, index, make_job_));
    }
    // Refused by the budget: another run may be holding the pool behind a segment that waits.
    if (next_start_ < count_ && next_start_ - current_ < bound)
        bodies_->ask_for_room();
}

std::optional<std::uint64_t> SegmentJobStream::next_segment() {
    if (started_)
        ++current_;
    started_ = true;
    if (current_ >= count_)
        return std::nullopt;
    top_up();
    bodies_->write(current_);
    return current_;
}

asio::awaitable<BodyBatch> SegmentJobStream::take() {
    for (;;) {
        // Collect the outcomes of ended jobs (each reported its end to its queue already).
        while (tasks_.size() > tasks_.running()) co_await tasks_.next();
        BodyBatch batch = co_await bodies_->take();
        if (!batch.refetch)
            co_return batch;
        top_up();  // the segment being written was given back: its new job starts
    }
}

asio::awaitable<void> SegmentJobStream::take_into_slot() {
    if (!slot_)
        slot_ = co_await take();
}

void SegmentJobStream::written(BodyBatch& batch) {
    for (auto& piece : batch.pieces) recycle_body_buffer(std::move(piece));
    batch.pieces.clear();
    bodies_->release(std::exchange(batch.held, 0));
    top_up();
}

}  // namespace quillmar::core::hls
