#pragma once
// The bodies of an HLS download's segments on their way from their jobs to the file. The segment
// being written passes straight through: its job runs at most a few pieces ahead of the writer.
// The segments after it are held in memory, in the pieces they arrived in, while the pool they
// draw on has room (see HlsMemoryPool, shared by the engine's downloads); past it their jobs
// wait, and with them their transfers. So what the runs hold is bounded whatever their servers
// send.
//
// Thread affinity: any thread (jobs on the runtime's workers, the writer on its own task).
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/watch.hpp"
#include "core/errors/download_error.hpp"
#include "core/hls/body_sink.hpp"
#include "core/hls/decrypt.hpp"
#include "core/hls/memory_pool.hpp"

namespace quillmar::core::hls {

// What the job of the segment being written delivered since the writer last looked.
struct BodyBatch {
    // Counts the job's failed attempts: when it grows, what was written of the segment is void.
    std::uint64_t attempt = 0;
    std::vector<Bytes> pieces;
    // Set once the job ended and every piece of it is in `pieces` or was taken before.
    std::optional<std::expected<void, DownloadError>> end;
    // The memory of `pieces`, counted against the budget until they are released.
    std::uint64_t held = 0;
    // The segment's body went back to the pool before it was written and its job has ended:
    // it is to be fetched again. Nothing else is set.
    bool refetch = false;
};

class SegmentBodies final : public HlsMemoryPool::Member {
  public:
    // The segment being written may run ahead of the writer by a quarter of the budget, at
    // most this much, and no further; this far whatever the pool holds.
    static constexpr std::uint64_t kAheadOfWriter = 4ULL << 20;
    static constexpr std::uint64_t kAlwaysAhead = 1ULL << 20;
    // A batch carries at most this much, so memory goes back while a long queue is written.
    static constexpr std::uint64_t kBatchBytes = 4ULL << 20;

    // Joins `pool` once made (see make).
    explicit SegmentBodies(std::shared_ptr<HlsMemoryPool> pool);
    static std::shared_ptr<SegmentBodies> make(std::shared_ptr<HlsMemoryPool> pool);
    // Gives back to the pool whatever is still held.
    ~SegmentBodies() override;
    SegmentBodies(const SegmentBodies&) = delete;
    SegmentBodies& operator=(const SegmentBodies&) = delete;

    void room_opened() override { signal_room(); }
    // Another run waits for room while this one holds more than its share: the bodies of the
    // segments after the one being written go back, the furthest first, until this run is within
    // its share. Their jobs end at their next piece and the segments are fetched again later.
    void give_back() override;
    // Asks the pool for room on behalf of this run (see HlsMemoryPool::ask_for_room).
    void ask_for_room();

    // --- the jobs, for segment `index`
    // The job of `index` starts: its queue opens.
    void open(std::uint64_t index);
    // Completes when `index` may queue another piece: when it is the segment being written, it
    // runs less than ahead() ahead of the writer; otherwise the pool has room for this run.
    // Cancellable.
    asio::awaitable<void> wait_for_room(std::uint64_t index);
    // False when the segment's body was given back: its job is to end.
    bool push(std::uint64_t index, Bytes piece);
    // The job starts another attempt: its queued pieces are dropped. False when the segment's
    // body was given back: its job is to end.
    bool restart(std::uint64_t index);
    // The job ended. A failed one has its queued pieces dropped; the result of a job whose
    // segment was given back does not count.
    void finish(std::uint64_t index, std::expected<void, DownloadError> result);
    // Segments given back whose jobs have ended, in order: each needs a new job.
    std::vector<std::uint64_t> given_back_segments() const;
    // A new job for given-back `index` starts (false when it is not waiting for one).
    bool reopen(std::uint64_t index);
    // How many times bodies of this run were given back.
    std::uint64_t given_back_count() const;

    // --- the writer
    // The writer moves on to `index`; the queue of the segment before is closed.
    void write(std::uint64_t index);
    // The next batch of the segment being written; waits until there is news (pieces, another
    // attempt or the end). Cancellable without losing anything.
    asio::awaitable<BodyBatch> take();
    // The pieces of a batch are written: their memory no longer counts.
    void release(std::uint64_t held);

    bool over_budget() const;
    std::uint64_t ahead() const { return ahead_; }
    // Bytes this run holds now and the most it held at once: pieces queued, and taken but not
    // released.
    std::uint64_t held() const;
    std::uint64_t peak_held() const;

  private:
    struct Queue {
        std::deque<Bytes> pieces;
        std::uint64_t queued = 0;  // memory of `pieces`
        std::uint64_t attempt = 0;
        std::uint64_t attempt_taken = 0;  // the attempt the writer last saw
        std::optional<std::expected<void, DownloadError>> end;
        bool given_back = false;
        bool job_running = true;
    };
    // Under mu_.
    bool has_room(std::uint64_t index) const;
    bool has_news() const;
    void drop_pieces(Queue& queue);
    void signal_room();
    void signal_writer();

    mutable std::mutex mu_;
    std::map<std::uint64_t, Queue> queues_;
    std::optional<std::uint64_t> writing_;
    const std::shared_ptr<HlsMemoryPool> pool_;
    const std::uint64_t ahead_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_held_ = 0;
    std::uint64_t given_back_count_ = 0;
    // Bumped when room may have opened (jobs wait on it) and when the segment being written
    // has news (the writer waits on it).
    WatchSender<std::uint64_t> room_;
    WatchSender<std::uint64_t> news_;
    WatchReceiver<std::uint64_t> news_seen_;
};

// The sink of one segment job: its pieces go to the segment's queue.
class SegmentQueueSink final : public BodySink {
  public:
    SegmentQueueSink(std::shared_ptr<SegmentBodies> bodies, std::uint64_t index)
        : bodies_(std::move(bodies)), index_(index) {}

    asio::awaitable<void> room() override;
    asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) override;
    asio::awaitable<std::expected<void, DownloadError>> restart() override;

  private:
    static DownloadError given_back();

    std::shared_ptr<SegmentBodies> bodies_;
    std::uint64_t index_;
};

}  // namespace quillmar::core::hls
