#include "core/download/segment_worker.hpp"

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/body_wait.hpp"
#include "core/download/events.hpp"
#include "core/download/probe.hpp"
#include "core/download/range_answer.hpp"
#include "core/download/segment_plan.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace quillmar::core {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void add_unwritten(SegmentJob& job, std::size_t index, std::uint64_t n) {
    std::lock_guard lock(job.mutex);
    if (job.unwritten.size() <= index) {
        job.unwritten.resize(index + 1, 0);
    }
    job.unwritten[index] += n;
}

// After an attempt everything it received is written or dropped.
void forget_unwritten(SegmentJob& job, std::size_t index) {
    std::lock_guard lock(job.mutex);
    if (index < job.unwritten.size()) {
        job.unwritten[index] = 0;
    }
}

std::uint64_t position_of(SegmentJob& job, std::size_t index) {
    std::lock_guard lock(job.mutex);
    const auto& seg = job.segments[index];
    return seg.start + seg.downloaded;
}

// Flushes, then reports `error` unless the flush itself failed (its error wins).
std::expected<void, DownloadError> after_flush(const std::expected<bool, DownloadError>& flushed,
                                               std::expected<void, DownloadError> outcome) {
    if (!flushed) {
        return std::unexpected(flushed.error());
    }
    return outcome;
}

// The validator a ranged request sends as If-Range: the probe's ETag when it is a strong one
// (a weak one never matches a range), else its Last-Modified; none when the server gave neither.
std::optional<std::string> if_range_validator(const SegmentJob& job) {
    if (job.etag && !job.etag->starts_with("W/")) {
        return job.etag;
    }
    return job.last_modified;
}

// What an attempt's read loop leaves for the attempt to finish, however the loop ended. The loop
// is raced once against the stop token and the data deadline (racing every single wait would
// cost more than the wait itself), so any of its waits can be cut short: nothing it must not
// lose lives inside it. Touched only by the attempt's own strand.
struct Reception {
    std::vector<char> buffer;
    std::optional<FlushInFlight> in_flight;
    BodyWatch watch;
    ArrivalCount count;
};

// Counts the response's bytes up to `total` as received, once each.
void count_up_to(SegmentJob& job, std::size_t index, Reception& rx, std::uint64_t total) {
    if (const auto added = rx.count.count_up_to(total); added > 0) {
        add_unwritten(job, index, added);
    }
}

// Bytes the segment still lacks beyond what `rx` holds; 0 once all of its (possibly shortened)
// range is in.
std::uint64_t lacking(SegmentJob& job, std::size_t index, const Reception& rx) {
    std::lock_guard lock(job.mutex);
    const auto remaining = job.segments[index].remaining();
    return remaining > rx.buffer.size() ? remaining - rx.buffer.size() : 0;
}

enum class ReadEnd {
    Stopped,      // the stop token fired during the limiter's wait
    SegmentDone,  // every byte of the (possibly shortened) segment is written
    BodyEnded,
    BodyFailed,
};

// Waits for the write in flight; true when the segment is complete. The flush stays in `rx`
// until its result is in, so a cancelled wait leaves it for the next settle.
asio::awaitable<std::expected<bool, DownloadError>> settle(const std::shared_ptr<SegmentJob>& job,
                                                           Reception& rx) {
    if (!rx.in_flight) {
        co_return false;
    }
    auto done = co_await finish_segment_flush(job, *rx.in_flight);
    rx.in_flight.reset();
    co_return done;
}

// Receives the body into `rx.buffer` and writes it out in flush-sized pieces. One write may run
// on the blocking pool while the next piece arrives, so the transfer rarely waits for the disk.
// The loop settles that write before it takes the next piece, so a connection holds at most the
// piece being written besides what the client buffers. An error is a failed write.
asio::awaitable<std::expected<ReadEnd, DownloadError>> read_body(
    const std::shared_ptr<SegmentJob>& job, std::size_t index, HttpResponse& response,
    Reception& rx) {
    for (;;) {
        if (rx.in_flight) {
            auto settled = co_await settle(job, rx);
            if (!settled) {
                co_return std::unexpected(settled.error());
            }
            if (*settled) {
                co_return ReadEnd::SegmentDone;  // drop the rest
            }
        }
        const std::size_t wanted = body_wanted(job->limiters, job->block_size);
        const auto missing = lacking(*job, index, rx);
        // Without a limit a block is written as it is taken; what a limited stretch gathered
        // goes first. And once the segment's range is in, the body may go on (a split moved
        // the end, or a server declared more than the range): nothing more is waited for.
        if (missing == 0 || (wanted > 1 && !rx.buffer.empty())) {
            rx.in_flight = begin_segment_flush(job, index, rx.buffer, 0);
            if (!rx.in_flight) {
                co_return ReadEnd::SegmentDone;  // nothing left to write
            }
            continue;
        }
        // Without a limit, take and wait for a whole block, not for every piece curl hands
        // over: the client then hands over whole blocks, which become the buffer without a copy.
        // Under a limit, whatever has arrived, so the limiters see the bytes as they come.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, missing));
        const auto before = rx.buffer.size();
        const auto state = response.take_body(rx.buffer, want);
        if (state == HttpResponse::BodyState::Data) {
            // The client paced the bytes as they came off the network: they count as they are.
            count_up_to(*job, index, rx, response.body_received());
            if (job->stop.is_cancelled()) {
                co_return ReadEnd::Stopped;
            }
            // Written as taken without a limit: a whole block, or the nearly whole one of a
            // transfer that had to pause; waiting to fill it up would mean copying. Under a
            // limit the pieces gather up to a block.
            if (wanted == 1 && rx.buffer.size() < job->block_size &&
                rx.buffer.size() - before < missing) {
                continue;
            }
            rx.in_flight = begin_segment_flush(job, index, rx.buffer, 0);
            if (!rx.in_flight) {
                co_return ReadEnd::SegmentDone;  // nothing left to write
            }
            continue;
        }
        if (state == HttpResponse::BodyState::Pending) {
            co_await wait_for_body(response, rx.watch, want);
            continue;
        }
        co_return state == HttpResponse::BodyState::End ? ReadEnd::BodyEnded : ReadEnd::BodyFailed;
    }
}

// One request for the rest of the segment; over a new connection when `fresh`. Sets `too_slow`
// when it ended because `meter` judged the answer far slower.
asio::awaitable<std::expected<void, DownloadError>> attempt(const std::shared_ptr<SegmentJob>& job,
                                                            std::size_t index, bool fresh,
                                                            ConnectionMeter& meter,
                                                            bool& too_slow) {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
        std::lock_guard lock(job->mutex);
        const auto& seg = job->segments[index];
        if (seg.complete()) {
            co_return std::expected<void, DownloadError>();
        }
        from = seg.start + seg.downloaded;
        to = seg.end;
    }
    HeaderMap headers = job->headers;
    headers.set("range", fmt::format("bytes={}-{}", from, to));
    const auto if_range = if_range_validator(*job);
    if (if_range) {
        headers.set("if-range", *if_range);
    }
    HttpRequest request{job->url, std::move(headers),         job->block_size, kDataDeadline,
                        fresh,    limiter_pace(job->limiters)};
    auto sent = co_await with_cancel(job->stop, job->client.get(std::move(request)));
    if (!sent) {
        co_return std::expected<void, DownloadError>();  // stopped before the head arrived
    }
    if (!*sent) {
        co_return std::unexpected((*sent).error());  // Timeout: no head within the deadline
    }
    HttpResponse response = std::move(**sent);
    if (auto checked = check_range_answer(response, from, to,
                                          {job->size, job->etag, job->last_modified, if_range});
        !checked) {
        co_return checked;
    }

    Reception rx;
    meter.begin_attempt();

    // Every way out writes what was received (up to the segment's end) first, including what
    // arrived but was not taken yet because the loop waited for a larger piece.
    auto finish = [&](std::expected<void, DownloadError> outcome)
        -> asio::awaitable<std::expected<void, DownloadError>> {
        while (response.take_body(rx.buffer) == HttpResponse::BodyState::Data) {
        }
        auto settled = co_await settle(job, rx);
        if (!settled) {
            co_return std::unexpected(settled.error());
        }
        auto flushed = co_await flush_segment_buffer(job, index, rx.buffer);
        co_return after_flush(flushed, std::move(outcome));
    };

    // What has arrived counts while the loop waits for a whole block: under a limit the client
    // let it in only as fast as the limiters allow.
    auto count_arrivals = [&job, index, &response, &rx] {
        count_up_to(*job, index, rx, response.body_received());
    };
    std::optional<std::optional<std::expected<ReadEnd, DownloadError>>> ended;
    do {
        rx.watch.end_wait();  // a loop cut short in its wait for a block, when it was
        rx.watch.limit_came = false;
        ended = co_await with_cancel(
            job->stop, first_of(read_body(job, index, response, rx),
                                watch_body(response, rx.watch, kDataDeadline, &meter, job->limiters,
                                           count_arrivals)));
    } while (ended && !*ended && rx.watch.limit_came);
    meter.note(rx.watch.waited_by(steady_now()), response.body_received());
    if (!ended) {
        co_return co_await finish({});  // stopped
    }
    if (!*ended && rx.watch.too_slow) {
        too_slow = true;
        co_return co_await finish(std::unexpected(core::too_slow()));
    }
    if (!*ended) {
        co_return co_await finish(std::unexpected(DownloadError::timeout()));
    }
    if (!**ended) {
        co_return std::unexpected((**ended).error());  // a write failed
    }
    switch (***ended) {
        case ReadEnd::Stopped:
            co_return co_await finish({});
        case ReadEnd::SegmentDone:
            co_return std::expected<void, DownloadError>();
        case ReadEnd::BodyFailed:
            co_return co_await finish(std::unexpected(response.body_error()));
        case ReadEnd::BodyEnded:
            break;
    }
    // The end of the body: complete, or cut short.
    auto settled = co_await settle(job, rx);
    if (!settled) {
        co_return std::unexpected(settled.error());
    }
    auto flushed = co_await flush_segment_buffer(job, index, rx.buffer);
    if (!flushed) {
        co_return std::unexpected(flushed.error());
    }
    if (*flushed) {
        co_return std::expected<void, DownloadError>();
    }
    co_return std::unexpected(DownloadError::incomplete());
}

bool gives_up_connection(const DownloadError& error) {
    if (error.kind() == DownloadError::Kind::Status) {
        return error.status_code() == 503 || error.status_code() == 429;
    }
    if (const auto* http = error.http_error()) {
        return http->connect;
    }
    return false;
}

// Takes one unit off the live-connection counter while at least two are alive.
bool release_connection(std::atomic<std::uint64_t>& live) {
    std::uint64_t current = live.load();
    while (current >= 2) {
        if (live.compare_exchange_weak(current, current - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<FlushInFlight> begin_segment_flush(const std::shared_ptr<SegmentJob>& job,
                                                 std::size_t index, std::vector<char>& buffer,
                                                 std::uint64_t ahead) {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    {
        std::lock_guard lock(job->mutex);
        const auto& seg = job->segments[index];
        const auto remaining = seg.remaining();
        count = std::min<std::uint64_t>(remaining > ahead ? remaining - ahead : 0, buffer.size());
        offset = seg.start + seg.downloaded + ahead;
    }
    if (count == 0) {
        buffer.clear();
        return std::nullopt;
    }
    auto [tx, rx] = make_oneshot<std::pair<std::expected<void, IoError>, std::vector<char>>>();
    auto write = [tx = std::move(tx), file = job->file, data = std::move(buffer), count,
                  offset]() mutable {
        std::expected<void, IoError> written;
        if (auto done = file->write_at({data.data(), count}, offset); !done)
            written = std::unexpected(file_io_error("writing", file->path(), done.error()));
        data.clear();  // bytes past the count lie beyond a split's new end
        tx.send({std::move(written), std::move(data)});
    };
    // Never on the thread that received the bytes, however few connections: a write that
    // waits for a disk that stopped answering would hold up every other task of that thread,
    // other downloads' connections among them.
    asio::post(job->writer ? *job->writer : detail::default_blocking_executor(), std::move(write));
    buffer = std::vector<char>();
    return FlushInFlight{index, count, std::move(rx)};
}

asio::awaitable<std::expected<bool, DownloadError>> finish_segment_flush(
    const std::shared_ptr<SegmentJob>& job, FlushInFlight& flush) {
    auto received = co_await flush.done.receive();
    if (!received) {
        co_return std::unexpected(DownloadError::internal("the write job ended without a result"));
    }
    auto& [written, data] = *received;
    // Every buffer a connection holds is resident memory: the written one goes back at once
    // rather than waiting here for the next piece.
    recycle_body_buffer(std::move(data));
    if (!written) {
        co_return std::unexpected(DownloadError::io(written.error()));
    }
    std::lock_guard lock(job->mutex);
    auto& seg = job->segments[flush.index];
    seg.downloaded += flush.count;
    job->downloaded.fetch_add(flush.count);
    if (flush.index < job->unwritten.size()) {
        auto& unwritten = job->unwritten[flush.index];
        unwritten -= std::min(unwritten, flush.count);
    }
    co_return seg.complete();
}

asio::awaitable<std::expected<bool, DownloadError>> flush_segment_buffer(
    const std::shared_ptr<SegmentJob>& job, std::size_t index, std::vector<char>& buffer) {
    auto flush = begin_segment_flush(job, index, buffer, 0);
    if (!flush) {
        std::lock_guard lock(job->mutex);
        co_return job->segments[index].complete();
    }
    co_return co_await finish_segment_flush(job, *flush);
}

asio::awaitable<WorkerResult> segment_worker(std::shared_ptr<SegmentJob> job, std::size_t index) {
    struct Unit {
        std::atomic<std::uint64_t>& live;
        bool counted = true;
        ~Unit() {
            if (counted)
                live.fetch_sub(1);
        }
    } unit{job->live_connections};

    std::uint32_t attempts = 0;
    bool too_slow = false;
    ConnectionMeter meter(job->rates);
    for (;;) {
        const auto start_position = position_of(*job, index);
        // A part that came far too slowly is asked again over a new connection: the slow one
        // may be what holds it back, and the pool would hand it out again.
        const bool fresh = std::exchange(too_slow, false);
        auto result = co_await attempt(job, index, fresh, meter, too_slow);
        forget_unwritten(*job, index);
        // An answer that brought real bytes, however it ended, earns the retries again; one cut
        // after a few bytes every time does not, so such a server fails the download in minutes.
        const bool progressed = position_of(*job, index) >= start_position + kProgressBytes;
        if (progressed) {
            attempts = 0;
        }
        if (result) {
            co_return WorkerResult{index, {}};
        }
        if (job->stop.is_cancelled()) {
            co_return WorkerResult{index, {}};
        }
        const DownloadError& error = result.error();
        {
            std::lock_guard lock(job->mutex);
            job->trouble = error;
        }
        if (!progressed && gives_up_connection(error) &&
            release_connection(job->live_connections)) {
            unit.counted = false;
            emit_event(
                EventLevel::Debug, kTaskTarget, "connection refused, giving up this connection",
                [&] {
                    return Fields{{"segment", std::to_string(index)}, {"error", error.to_string()}};
                });
            co_return WorkerResult{index, std::unexpected(error)};
        }
        if (error.is_transient() && attempts < job->retries) {
            ++attempts;
            emit_event(EventLevel::Debug, kTaskTarget, "retrying", [&] {
                return Fields{{"segment", std::to_string(index)},
                              {"attempt", std::to_string(attempts)},
                              {"error", error.to_string()}};
            });
            const auto backoff = std::chrono::seconds(1LL << std::min<std::uint32_t>(attempts, 4));
            if (!co_await sleep_for(backoff, job->stop)) {
                co_return WorkerResult{index, {}};
            }
            continue;
        }
        co_return WorkerResult{index, std::unexpected(error)};
    }
}

std::size_t block_size_for(std::uint64_t connections) {
    return connections <= 3 ? 2 * kBodyBlockSize : kBodyBlockSize;
}

std::uint64_t progress_bytes(SegmentJob& job) {
    std::lock_guard lock(job.mutex);
    std::uint64_t total = job.downloaded.load();
    for (std::size_t i = 0; i < job.unwritten.size() && i < job.segments.size(); ++i) {
        total += std::min(job.unwritten[i], job.segments[i].remaining());
    }
    return total;
}

WorkerSet::WorkerSet(asio::any_io_executor executor)
    : box_(std::make_shared<Mailbox>()), tasks_(std::move(executor)) {
    auto [tx, rx] = Watch<std::uint64_t>::channel(0);
    box_->signal = std::move(tx);
    signal_ = std::move(rx);
}

void WorkerSet::start(std::shared_ptr<SegmentJob> job, std::size_t index) {
    const std::uint64_t key = ++next_key_;
    taken_.emplace(key, index);
    // Each connection on a worker of its own in turn: one thread cannot keep up with several
    // fast connections, and a connection's transfer runs where its task runs.
    tasks_.spawn_on(next_worker_or(tasks_.executor()), run(box_, key, std::move(job), index));
}

std::set<std::size_t> WorkerSet::taken() const {
    std::set<std::size_t> out;
    for (const auto& [key, index] : taken_) {
        out.insert(index);
    }
    return out;
}

std::optional<WorkerSet::Ended> WorkerSet::try_next() {
    std::lock_guard lock(box_->mutex);
    if (box_->ended.empty()) {
        return std::nullopt;
    }
    auto [key, ended] = std::move(box_->ended.front());
    box_->ended.pop_front();
    taken_.erase(key);
    return std::move(ended);
}

asio::awaitable<void> WorkerSet::wait(Duration timeout) {
    {
        std::lock_guard lock(box_->mutex);
        if (!box_->ended.empty()) {
            co_return;
        }
    }
    // A lost race here loses only a wake-up: the mailbox is looked at after every wait.
    co_await with_timeout(timeout, signal_.changed());
}

asio::awaitable<void> WorkerSet::run(std::shared_ptr<Mailbox> box, std::uint64_t key,
                                     std::shared_ptr<SegmentJob> job, std::size_t index) {
    Ended ended{index, std::expected<void, DownloadError>()};
    try {
        auto result = co_await segment_worker(std::move(job), index);
        ended.result = std::move(result.result);
    } catch (const std::exception& e) {
        ended.result = std::unexpected(std::string(e.what()));
    } catch (...) {
        ended.result = std::unexpected(std::string("worker ended by an unknown exception"));
    }
    {
        std::lock_guard lock(box->mutex);
        box->ended.emplace_back(key, std::move(ended));
    }
    box->signal.send_modify([](std::uint64_t& n) { ++n; });
}

std::uint64_t connections_allowed(const SegmentJob& job, std::uint64_t wanted) {
    return job.unhindered.load(std::memory_order_relaxed) ? wanted
                                                          : connections_fed(job.limiters, wanted);
}

void segment_scheduler(const std::shared_ptr<SegmentJob>& job, WorkerSet& workers,
                       std::uint64_t target, std::uint64_t min_segment_size) {
    const std::uint64_t fed = connections_allowed(*job, target);
    while (workers.size() < fed) {
        const auto taken = workers.taken();
        std::optional<SegmentChoice> choice;
        {
            std::lock_guard lock(job->mutex);
            choice = choose_segment(job->segments, taken, min_segment_size);
        }
        if (!choice) {
            return;
        }
        if (choice->split) {
            const auto split = *choice->split;
            emit_event(EventLevel::Debug, kTaskTarget, "split segment", [&] {
                return Fields{{"from", std::to_string(split.from)},
                              {"start", std::to_string(split.start)},
                              {"end", std::to_string(split.end)}};
            });
        }
        job->live_connections.fetch_add(1);
        workers.start(job, choice->index);
    }
}

}  // namespace quillmar::core
