#include "core/hls/segment_bodies.hpp"

#include <algorithm>

namespace quillmar::core::hls {

SegmentBodies::SegmentBodies(std::shared_ptr<HlsMemoryPool> pool)
    : pool_(std::move(pool))
    // At least one piece, or the segment being written could never go on.
    , ahead_(std::clamp<std::uint64_t>(pool_->budget() / 4, 1, kAheadOfWriter)) {
    room_ = Watch<std::uint64_t>::channel(0).first;  // each waiting job subscribes
    auto [news, seen] = Watch<std::uint64_t>::channel(0);
    news_ = std::move(news);
    news_seen_ = std::move(seen);
}

std::shared_ptr<SegmentBodies> SegmentBodies::make(std::shared_ptr<HlsMemoryPool> pool) {
    auto bodies = std::make_shared<SegmentBodies>(pool);
    pool->join(bodies);
    return bodies;
}

SegmentBodies::~SegmentBodies() {
    pool_->remove(held_);
    pool_->leave(this);
}

void SegmentBodies::open(std::uint64_t index) {
    std::lock_guard lock(mu_);
    queues_.try_emplace(index);
}

bool SegmentBodies::has_room(std::uint64_t index) const {
    if (const auto it = queues_.find(index); it != queues_.end() && it->second.given_back)
        return true;  // its job goes on only to find out that it is to end
    if (writing_ == index) {
        // Never further: running ahead of the writer would only fill memory when the disk is
        // slower than the network. And always a little, whatever the pool holds: this segment
        // is what frees it.
        const auto it = queues_.find(index);
        const std::uint64_t queued = it == queues_.end() ? 0 : it->second.queued;
        return queued < ahead_ &&
               (queued < std::min(ahead_, kAlwaysAhead) || pool_->has_room(held_));
    }
    return pool_->has_room(held_);
}

bool SegmentBodies::has_news() const {
    if (!writing_)
        return false;
    const auto it = queues_.find(*writing_);
    if (it == queues_.end())
        return true;  // reported as a failure by take()
    const Queue& queue = it->second;
    return !queue.pieces.empty() || queue.end || queue.attempt != queue.attempt_taken ||
           (queue.given_back && !queue.job_running);
}

void SegmentBodies::drop_pieces(Queue& queue) {
    held_ -= queue.queued;
    pool_->remove(queue.queued);
    queue.queued = 0;
    queue.pieces.clear();
}

void SegmentBodies::signal_room() {
    room_.send_modify([](std::uint64_t& version) { ++version; });
}

void SegmentBodies::signal_writer() {
    news_.send_modify([](std::uint64_t& version) { ++version; });
}

asio::awaitable<void> SegmentBodies::wait_for_room(std::uint64_t index) {
    std::uint64_t own = 0;
    {
        std::lock_guard lock(mu_);
        if (has_room(index))
            co_return;
        own = held_;
    }
    // The other runs may hold the pool behind segments of their own that wait.
    pool_->ask_for_room(this, own);
    // Subscribed before looking again, so room that opens in between is not missed.
    auto changes = room_.subscribe();
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (has_room(index))
                co_return;
        }
        co_await changes.changed();
    }
}

bool SegmentBodies::push(std::uint64_t index, Bytes piece) {
    if (piece.empty())
        return true;
    bool news = false;
    {
        std::lock_guard lock(mu_);
        const auto it = queues_.find(index);
        if (it == queues_.end())
            return true;  // the segment is no longer wanted
        if (it->second.given_back)
            return false;
        // Counted by what the piece occupies, not by what it holds.
        const std::uint64_t memory = piece.capacity();
        it->second.pieces.push_back(std::move(piece));
        it->second.queued += memory;
        held_ += memory;
        pool_->add(memory);
        peak_held_ = std::max(peak_held_, held_);
        news = writing_ == index;
    }
    if (news)
        signal_writer();
    return true;
}

bool SegmentBodies::restart(std::uint64_t index) {
    bool news = false;
    {
        std::lock_guard lock(mu_);
        const auto it = queues_.find(index);
        if (it == queues_.end())
            return true;
        if (it->second.given_back)
            return false;
        drop_pieces(it->second);
        ++it->second.attempt;
        news = writing_ == index;
    }
    signal_room();
    if (news)
        signal_writer();
    return true;
}

void SegmentBodies::finish(std::uint64_t index, std::expected<void, DownloadError> result) {
    bool news = false;
    {
        std::lock_guard lock(mu_);
        const auto it = queues_.find(index);
        if (it == queues_.end())
            return;
        it->second.job_running = false;
        if (it->second.given_back) {
            drop_pieces(it->second);  // whatever it pushed before it learnt
        } else {
            // Never written: the segment fails in its turn. The one being written keeps what its
            // job handed over: they are the segment's first bytes, which a stop keeps.
            if (!result && writing_ != index)
                drop_pieces(it->second);
            it->second.end = std::move(result);
        }
        news = writing_ == index;
    }
    signal_room();
    if (news)
        signal_writer();
}

void SegmentBodies::give_back() {
    const std::uint64_t share = pool_->share();
    bool gave = false;
    {
        std::lock_guard lock(mu_);
        for (auto it = queues_.rbegin(); it != queues_.rend() && held_ > share; ++it) {
            Queue& queue = it->second;
            if ((writing_ && it->first == *writing_) || queue.queued == 0 || queue.given_back)
                continue;
            drop_pieces(queue);
            queue.end.reset();
            queue.given_back = true;
            ++given_back_count_;
            gave = true;
        }
    }
    if (gave)
        signal_room();  // the jobs of those segments find out
}

void SegmentBodies::ask_for_room() {
    std::uint64_t own = 0;
    {
        std::lock_guard lock(mu_);
        own = held_;
    }
    pool_->ask_for_room(this, own);
}

std::vector<std::uint64_t> SegmentBodies::given_back_segments() const {
    std::vector<std::uint64_t> segments;
    std::lock_guard lock(mu_);
    for (const auto& [index, queue] : queues_) {
        if (queue.given_back && !queue.job_running)
            segments.push_back(index);
    }
    return segments;
}

bool SegmentBodies::reopen(std::uint64_t index) {
    std::lock_guard lock(mu_);
    const auto it = queues_.find(index);
    if (it == queues_.end() || !it->second.given_back || it->second.job_running)
        return false;
    it->second.given_back = false;
    it->second.job_running = true;
    return true;
}

std::uint64_t SegmentBodies::given_back_count() const {
    std::lock_guard lock(mu_);
    return given_back_count_;
}

void SegmentBodies::write(std::uint64_t index) {
    {
        std::lock_guard lock(mu_);
        if (writing_) {
            if (const auto it = queues_.find(*writing_); it != queues_.end()) {
                drop_pieces(it->second);
                queues_.erase(it);
            }
        }
        writing_ = index;
    }
    signal_room();
}

asio::awaitable<BodyBatch> SegmentBodies::take() {
    for (;;) {
        std::optional<BodyBatch> batch;
        {
            std::lock_guard lock(mu_);
            if (has_news()) {
                batch.emplace();
                const auto it = queues_.find(*writing_);
                if (it == queues_.end()) {
                    batch->end = std::unexpected(
                        DownloadError::internal("no job fetches the segment being written"));
                } else if (it->second.given_back) {
                    batch->refetch = true;
                } else {
                    Queue& queue = it->second;
                    batch->attempt = queue.attempt;
                    queue.attempt_taken = queue.attempt;
                    std::uint64_t bytes = 0;
                    while (!queue.pieces.empty() && bytes < kBatchBytes) {
                        bytes += queue.pieces.front().size();
                        batch->held += queue.pieces.front().capacity();
                        batch->pieces.push_back(std::move(queue.pieces.front()));
                        queue.pieces.pop_front();
                    }
                    queue.queued -= batch->held;
                    if (queue.pieces.empty() && queue.end)
                        batch->end = *queue.end;
                }
            }
        }
        if (batch) {
            if (!batch->pieces.empty())
                signal_room();  // the segment being written may run ahead again
            co_return std::move(*batch);
        }
        co_await news_seen_.changed();
    }
}

void SegmentBodies::release(std::uint64_t held) {
    {
        std::lock_guard lock(mu_);
        held = std::min(held_, held);
        held_ -= held;
    }
    pool_->remove(held);  // wakes this run's jobs too
}

bool SegmentBodies::over_budget() const {
    std::lock_guard lock(mu_);
    return !pool_->has_room(held_);
}

std::uint64_t SegmentBodies::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::uint64_t SegmentBodies::peak_held() const {
    std::lock_guard lock(mu_);
    return peak_held_;
}

asio::awaitable<void> SegmentQueueSink::room() {
    co_await bodies_->wait_for_room(index_);
}

asio::awaitable<std::expected<void, DownloadError>> SegmentQueueSink::put(Bytes piece) {
    if (!bodies_->push(index_, std::move(piece)))
        co_return std::unexpected(given_back());
    co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> SegmentQueueSink::restart() {
    if (!bodies_->restart(index_))
        co_return std::unexpected(given_back());
    co_return std::expected<void, DownloadError>{};
}

DownloadError SegmentQueueSink::given_back() {
    // Ends the job without a repetition; finish() does not count it.
    return DownloadError::internal("the segment's memory was given back");
}

}  // namespace quillmar::core::hls
