#pragma once
// One connection of a segmented download: asks for the rest of its segment with a ranged GET,
// streams the body into a receive buffer, writes it into the shared partial-data file at the
// segment's position (on the blocking pool), and repeats the request after transient failures
// until the segment is complete, the download stops, or it gives up. The scheduler starts
// workers and may shorten a running worker's segment (a split); the worker notices at its
// next write and stops at the new end.
//
// Thread affinity: workers are tasks on the engine runtime; SegmentJob is shared by all workers
// of one download and its driver (segments under `mutex`, counters atomic, the rest immutable).

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/task_set.hpp"
#include "core/async/watch.hpp"
#include "core/download/connection_rates.hpp"
#include "core/download/part_file.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/download/task_state.hpp"
#include "core/errors/download_error.hpp"
#include "core/http/http_client.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmar::core {

struct SegmentJob {
    std::string url;
    HttpClient client;
    HeaderMap headers;
    std::shared_ptr<PartFile> file;
    // The file's size as planned: every 206 must report this total (a changed file does not).
    std::uint64_t size = 0;
    // The validators the probe reported. Ranged requests carry one as If-Range, so a server
    // whose file changed answers 200, and every answer must still carry the same ones: a file
    // that changed but kept its size would otherwise be stitched from two versions.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    // Guards `segments`, `unwritten` and `trouble`; held only for short reads and updates.
    std::mutex mutex;
    std::vector<Segment> segments;
    // Per segment index: bytes its worker has received (and the limiters let through) that are
    // not written yet. Progress counts them as they arrive; the resume state does not.
    std::vector<std::uint64_t> unwritten;
    // The last failure of an attempt not yet seen by the driver, which tells from it why
    // nothing arrives.
    std::optional<DownloadError> trouble;

    // Where the file's writes run: a strand on the blocking pool, so they run one after the
    // other. Buffered writes to one file take the file's lock in turn anyway; several at once
    // only spin on it. Unset: the current blocking pool, without a strand.
    std::optional<asio::any_io_executor> writer;

    // A child of the download's token; the driver also cancels it alone to stop its workers.
    CancellationToken stop;
    std::vector<SpeedLimiterHandle> limiters;
    std::uint32_t retries = 5;
    // The recent rates of the connections, to tell one held back by the server from a slow link.
    std::shared_ptr<ConnectionRates> rates = std::make_shared<ConnectionRates>();
    // The body blocks its connections ask for (see block_size_for).
    std::size_t block_size = kBodyBlockSize;
    std::atomic<std::uint64_t> live_connections{0};
    std::atomic<std::uint64_t> downloaded{0};
    // The limits held none of its connections back lately (a server that paces each connection
    // below the download's part of the limit): it may open as many as it wants.
    std::atomic<bool> unhindered{false};
};

// How many of `wanted` connections the job may have open: what its part of the limits feeds,
// or all of them while the limits hold none back.
std::uint64_t connections_allowed(const SegmentJob& job, std::uint64_t wanted);

// Bytes to report as downloaded: those written, plus what the workers have received and not
// written yet, never past a segment's current end.
std::uint64_t progress_bytes(SegmentJob& job);

struct WorkerResult {
    std::size_t segment = 0;
    std::expected<void, DownloadError> result;
};

// The body blocks of a download's connections. A connection waits for a whole block, takes it
// and writes it as it is, without a copy, so larger blocks mean fewer hand-overs to the disk
// per byte. Each connection holds about two (one filling, one being written), so the blocks
// shrink as connections are added: 512 KiB for up to three, 256 KiB from four. Larger blocks
// cost more than they save: a block is copied into the file best while it is still in the
// processor's cache, which a 1 MiB block beside curl's buffer no longer is.
std::size_t block_size_for(std::uint64_t connections);

// The connection for segment `index`. Started only by segment_scheduler, which has already
// counted it in `live_connections`.
asio::awaitable<WorkerResult> segment_worker(std::shared_ptr<SegmentJob> job, std::size_t index);

// Writes what of `buffer` belongs to segment `index` (up to its current end) at its position,
// advances its `downloaded` and the job's counter, and empties the buffer. Returns whether the
// segment is now complete, or Io (write failed) / Internal (the write job failed to run).
asio::awaitable<std::expected<bool, DownloadError>> flush_segment_buffer(
    const std::shared_ptr<SegmentJob>& job, std::size_t index, std::vector<char>& buffer);

// A flush whose write runs on the blocking pool while the worker goes on receiving. The write
// job owns the buffer (and keeps the file open) until it ends, so a worker that is aborted
// meanwhile frees nothing the write still uses.
struct FlushInFlight {
    std::size_t index = 0;
    std::uint64_t count = 0;
    OneshotReceiver<std::pair<std::expected<void, IoError>, std::vector<char>>> done;
};

// Starts writing what of `buffer` belongs to segment `index`, after `ahead` bytes already being
// written for it. `buffer` is taken over; nullopt when nothing of it belongs to the segment (it
// is then emptied).
std::optional<FlushInFlight> begin_segment_flush(const std::shared_ptr<SegmentJob>& job,
                                                 std::size_t index, std::vector<char>& buffer,
                                                 std::uint64_t ahead);
// Waits for the write, advances the segment and the job's counter, gives the written buffer
// back to the HTTP client for reuse, and returns whether the segment is now complete.
// Cancellable: a cancelled wait leaves `flush` as it was, so it can be finished later.
asio::awaitable<std::expected<bool, DownloadError>> finish_segment_flush(
    const std::shared_ptr<SegmentJob>& job, FlushInFlight& flush);

// The driver's running workers. Each worker's result is posted into a mailbox before it ends,
// so the driver can wait for "a worker ended or the next tick" without ever losing a result to
// the race (waking up consumes nothing; results are taken with try_next()). Dropping the set
// aborts the workers still running.
// Thread affinity: the driver's task only; the workers post from any thread.
class WorkerSet {
  public:
    struct Ended {
        std::size_t segment = 0;
        // The worker's result, or the text of an abnormal end (an exception escaped it).
        std::expected<std::expected<void, DownloadError>, std::string> result;
    };

    explicit WorkerSet(asio::any_io_executor executor);

    // Starts a worker for segment `index` and records the index as taken.
    void start(std::shared_ptr<SegmentJob> job, std::size_t index);
    // Segment indexes with a running (not yet collected) worker.
    std::set<std::size_t> taken() const;
    // Workers started and not yet collected.
    std::size_t size() const { return taken_.size(); }
    bool empty() const { return taken_.empty(); }
    // The next ended worker, when one has ended; frees its index.
    std::optional<Ended> try_next();
    // Waits until a worker has ended (at once when one already has) or `timeout` passes.
    asio::awaitable<void> wait(Duration timeout);

  private:
    struct Mailbox {
        std::mutex mutex;
        std::deque<std::pair<std::uint64_t, Ended>> ended;
        WatchSender<std::uint64_t> signal;
    };
    static asio::awaitable<void> run(std::shared_ptr<Mailbox> box, std::uint64_t key,
                                     std::shared_ptr<SegmentJob> job, std::size_t index);

    std::shared_ptr<Mailbox> box_;
    WatchReceiver<std::uint64_t> signal_;
    std::map<std::uint64_t, std::size_t> taken_;  // worker key -> segment index
    std::uint64_t next_key_ = 0;
    TaskSet<void> tasks_;  // declared last: destroyed (and aborted) first
};

// Hands out segments to connections until `target` run (fewer when the job's limits cannot feed
// that many: connections_fed) or nothing is left to start: untaken incomplete segments first,
// then halves of the busiest one. Never waits.
void segment_scheduler(const std::shared_ptr<SegmentJob>& job, WorkerSet& workers,
                       std::uint64_t target, std::uint64_t min_segment_size);

}  // namespace quillmar::core
