#include "core/hls/hls_download.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/async/clock.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/download/connection_aim.hpp"
#include "core/download/events.hpp"
#include "core/download/finished_file.hpp"
#include "core/download/part_file.hpp"
#include "core/download/probe.hpp"
#include "core/download/side_files.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/download/task_state.hpp"
#include "core/hls/arrivals.hpp"
#include "core/hls/hls_fetch.hpp"
#include "core/hls/hls_names.hpp"
#include "core/hls/hls_state.hpp"
#include "core/hls/playlist_loading.hpp"
#include "core/hls/segment_jobs.hpp"

namespace quillmar::core::hls {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<DownloadOutcome, DownloadError>;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr auto kProgressInterval = 250ms;
constexpr auto kStateInterval = 1s;

struct StartingPoint {
    std::uint64_t done = 0;
    std::uint64_t bytes = 0;
    std::uint64_t partial = 0;  // of segment `done`, its section included
    std::uint64_t partial_section = 0;
    std::optional<AesIv> partial_iv;  // when that segment is encrypted
};

bool is_encrypted(const MediaSegment& segment) {
    return std::holds_alternative<Aes128Key>(*segment.key);
}

// The stored record is used only when it describes this playlist, the partial-data file still
// holds everything it counts, and its counts agree with each other: every segment it counts
// added at least one byte, and no bytes are counted without a segment.
StartingPoint starting_point(bool fresh, const base::HeldFolder& folder,
                             const std::string& state_name, const std::string& part_name,
                             const MediaPlaylist& media) {
    const std::uint64_t segments = media.segments.size();
    if (fresh)
        return {};
    const auto state = load_hls_state_at(folder, state_name);
    if (!state)
        return {};
    const auto length = file_size_at(folder, part_name);
    if (!length)
        return {};
    if (state->segments != segments || !hls_state_fits(*state, *length))
        return {};
    // Part of the next segment counts when it can be asked for from where it ends: for an
    // encrypted segment the record keeps the cipher block there.
    if (hls_partial_fits(*state, *length) && can_resume_within(media.segments[state->done]) &&
        is_encrypted(media.segments[state->done]) == state->partial_iv.has_value()) {
        return {state->done, state->bytes, state->partial, state->partial_section,
                state->partial_iv};
    }
    return {state->done, state->bytes};
}

bool same_section(const Shared<InitSection>& a, const Shared<InitSection>& b) {
    return a == b;  // url text and byte range (offset and length) alike
}

// `error` said of the part of the stream that met it; a failure to write the file is the
// disk's, not the part's.
DownloadError of_part(DownloadError error, std::string part) {
    if (error.kind() == DownloadError::Kind::Io)
        return error;
    return std::move(error).in_part(std::move(part));
}

asio::awaitable<JobResult> segment_job(std::shared_ptr<HlsFetchContext> context,
                                       std::shared_ptr<const MediaPlaylist> media,
                                       std::shared_ptr<HlsArrivals> arrivals, std::uint64_t index,
                                       SegmentStart start, BodySink& out) {
    const MediaSegment segment = media->segments[index];
    ArrivalSink counted(out, std::move(arrivals), index);
    auto fetched = co_await fetch_hls_segment(*context, segment, counted, start);
    if (!fetched)
        co_return std::unexpected(
            of_part(std::move(fetched.error()), "segment " + std::to_string(index + 1)));
    co_return fetched;
}

// Runs one call on the part file at `path` on the blocking pool; its error names the file. The
// file grows at its end as segments arrive; a write has reached the operating system when this
// returns, so there are never pending writes to wait for.
template <typename Call>
asio::awaitable<std::expected<void, DownloadError>> part_file_call(
    std::string_view doing, const std::filesystem::path& path, Call call) {
    auto done = co_await spawn_blocking(std::move(call));
    if (!done)
        co_return std::unexpected(file_error(doing, path, done.error()));
    co_return std::expected<void, DownloadError>{};
}

using SaveResult = std::expected<void, DownloadError>;

double total_duration(const MediaPlaylist& media) {
    double sum = 0.0;
    for (std::size_t i = 0; i < media.segments.size(); ++i) sum += media.segments.duration(i);
    return sum;
}

enum class Ending { Completed, Stopped, Failed };

// One run after start-up: where it writes and how far it has come.
struct HlsRun {
    std::string link;
    std::shared_ptr<const MediaPlaylist> media;
    // The download's folder, held: every file below is reached through it by name.
    base::HeldFolder folder;
    std::string final_name;
    std::string part_name;
    std::string state_name;
    // The same files' paths, for messages.
    std::filesystem::path final_path;
    std::filesystem::path part_path;
    std::filesystem::path state_path;
    std::uint64_t segments = 0;
    std::uint64_t done = 0;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> owner;
    bool keep_finished_state = false;
    ClaimFileName claim_name;        // for a numbered name when the final one is taken at the end
    std::shared_ptr<PartFile> file;  // open once the run is placed
    // The save of the record that runs beside the writes, while one does.
    std::optional<OneshotReceiver<SaveResult>> saving;
    std::shared_ptr<HlsFetchContext> context;
    // The initialisation section the file holds in front of the next segment.
    Shared<InitSection> current_section;
    std::optional<DownloadError> failure;
    // What has arrived besides the segments in the file, for progress.
    std::shared_ptr<HlsArrivals> arrivals;
    // The segment being written (segment `done`): the bytes of its section and of its body in the
    // file past `bytes`, the body bytes its job does not ask for (kept by an earlier run), and
    // the attempt of its job they come from. A stop keeps them when the segment can be resumed:
    // of an encrypted one, the body up to the last end of a piece whose IV its job told
    // (`part_kept`, with `part_iv`; `part_from_iv` for `part_from`).
    std::uint64_t part_section = 0;
    std::uint64_t part_body = 0;
    std::uint64_t part_kept = 0;
    std::uint64_t part_from = 0;
    std::uint64_t part_attempt = 0;
    bool part_resumable = false;
    bool part_encrypted = false;
    std::optional<AesIv> part_iv;
    std::optional<AesIv> part_from_iv;
    bool writing_body = false;  // the writer is inside the segment's body
    SteadyTime last_state = steady_now();

    // The bytes of the segment being written that a stop keeps.
    std::uint64_t kept_part() const {
        return part_resumable && part_kept > 0 ? part_section + part_kept : 0;
    }
    // The next segment begins: nothing of it is in the file yet.
    void next_part(bool resumable, bool encrypted) {
        part_section = part_body = part_kept = part_from = part_attempt = 0;
        part_resumable = resumable;
        part_encrypted = encrypted;
        part_iv = part_from_iv = std::nullopt;
        writing_body = false;
    }
    // The body of the segment being written reaches `part_body` in the file.
    void body_grew() {
        if (!part_encrypted) {
            part_kept = part_body;
        } else if (auto iv = arrivals->chain_at(done, part_body)) {
            part_kept = part_body;
            part_iv = iv;
        }
    }

    // A call that saves the record as the run stands now, after flushing the file's data (when
    // `flush`): the record counts only what a power cut cannot take back.
    std::function<SaveResult()> saver(bool flush) const {
        const std::uint64_t partial = kept_part();
        return [file = file, flush, link = link, segments = segments, folder = folder,
                name = state_name, done = done, bytes = bytes, owner = owner, partial,
                section = partial > 0 ? part_section : 0,
                iv = partial > 0 && part_encrypted ? part_iv : std::nullopt]() -> SaveResult {
            if (flush) {
                if (auto synced = sync_part_data(*file); !synced)
                    return synced;
            }
            return save_hls_state_at(link, segments, folder, name, done, bytes, owner, partial,
                                     section, iv, base::file_id(file->fd()));
        };
    }
    // Flushes the file and saves the record, on the blocking pool.
    asio::awaitable<SaveResult> save() {
        auto call = saver(true);
        co_return co_await spawn_blocking(std::move(call));
    }
    // Starts save() without waiting for it: the writes go on while the disk catches up.
    void start_save() {
        auto [tx, rx] = make_oneshot<SaveResult>();
        asio::post(quillmar::core::detail::default_blocking_executor(),
                   [call = saver(true), tx = std::move(tx)]() mutable { tx.send(call()); });
        saving.emplace(std::move(rx));
    }
    // The outcome of the save started last, once it is done; nullopt while it runs.
    std::optional<SaveResult> poll_save() {
        if (!saving)
            return SaveResult{};
        auto got = saving->try_receive();
        if (!got)
            return std::nullopt;
        saving.reset();
        if (!*got)
            return std::unexpected(DownloadError::internal("the record's save ended unheard"));
        return std::move(**got);
    }
    // Waits for the save started last: nothing may write the record after it is settled.
    asio::awaitable<SaveResult> settle_save() {
        if (!saving)
            co_return SaveResult{};
        auto got = co_await saving->receive();
        saving.reset();
        if (!got)
            co_return std::unexpected(DownloadError::internal("the record's save ended unheard"));
        co_return std::move(*got);
    }
    Ending fail(DownloadError error) {
        failure = std::move(error);
        return Ending::Failed;
    }
    // Cuts the file back to `length`: what lies past it is no whole segment.
    asio::awaitable<std::expected<void, DownloadError>> cut(std::uint64_t length) {
        co_return co_await part_file_call(
            "cutting", part_path, [f = file.get(), length] { return f->set_length(length); });
    }
};

// A body written at the end of the partial-data file as it arrives; another attempt starts
// over at the same place.
class PartFileSink final : public BodySink {
  public:
    PartFileSink(HlsRun& run, std::uint64_t start) : run_(run), start_(start) {}

    asio::awaitable<void> room() override { co_return; }
    asio::awaitable<std::expected<void, DownloadError>> put(Bytes piece) override {
        auto written = co_await part_file_call(
            "writing", run_.part_path,
            [f = run_.file.get(), data = std::string_view(piece.data(), piece.size()),
             offset = start_ + written_] { return f->write_at(data, offset); });
        written_ += piece.size();
        recycle_body_buffer(std::move(piece));
        co_return written;
    }
    asio::awaitable<std::expected<void, DownloadError>> restart() override {
        written_ = 0;
        co_return co_await run_.cut(start_);
    }
    std::uint64_t written() const { return written_; }

  private:
    HlsRun& run_;
    std::uint64_t start_;
    std::uint64_t written_ = 0;
};

// The media playlist behind the link, checked to be one that can be downloaded; the outcome
// that ends the download otherwise.
asio::awaitable<std::expected<std::shared_ptr<const MediaPlaylist>, Outcome>> load_media(
    const HttpClient& client, const std::string& link, const HeaderMap& headers,
    const CancellationToken& token) {
    auto resolved = co_await with_cancel(token, resolve_hls_playlist(client, link, headers));
    if (!resolved)
        co_return std::unexpected(Outcome(Stopped{true}));
    if (!*resolved)
        co_return std::unexpected(Outcome(std::unexpected(std::move(resolved->error()))));
    auto media = std::make_shared<const MediaPlaylist>(std::move((*resolved)->media));
    if (auto checked = check_hls_downloadable(*media); !checked) {
        co_return std::unexpected(Outcome(std::unexpected(std::move(checked.error()))));
    }
    co_return media;
}

// Names the files in `folder` (made when missing) and finds where a stored record lets the
// run start.
std::expected<void, DownloadError> place_run(HlsRun& run, const std::filesystem::path& folder,
                                             const std::optional<std::string>& file_name,
                                             const DownloadOptions& options) {
    // Held from here on, by a walk that refuses a link another user could have put on the way.
    auto held = base::HeldFolder::open(folder, base::MakeMissing::yes);
    if (!held)
        return std::unexpected(file_error("creating folder", folder, held.error()));
    run.folder = std::move(*held);
    const std::string name = hls_output_file_name(
        run.link, file_name ? std::optional<std::string_view>(*file_name) : std::nullopt,
        hls_output_extension(*run.media));
    // The name the download carries is its own; one that changed with the stream's kind
    // (video.ts becoming video.mp4) is reserved like a new one, and side files already under
    // it belong to another download unless they say they are this one's, or say nothing and
    // the name is granted to this download (an earlier version's run of it left them).
    const bool own_name = file_name && *file_name == name;
    const SideFileClaim claim{options.owner, own_name, file_name && !own_name};
    run.final_name = prepare_side_files_at(run.folder, name, claim, options.claim_name);
    run.part_name = part_name_of(run.final_name);
    run.state_name = state_name_of(run.final_name);
    run.final_path = run.folder.path_of(run.final_name);
    run.part_path = run.folder.path_of(run.part_name);
    run.state_path = run.folder.path_of(run.state_name);
    run.segments = run.media->segments.size();
    run.owner = options.owner;
    run.keep_finished_state = options.keep_finished_state;
    run.claim_name = options.claim_name;
    const auto start =
        starting_point(options.fresh, run.folder, run.state_name, run.part_name, *run.media);
    run.done = start.done;
    run.bytes = start.bytes;
    if (start.partial > 0) {
        run.part_resumable = true;
        run.part_encrypted = start.partial_iv.has_value();
        run.part_section = start.partial_section;
        run.part_body = run.part_kept = run.part_from = start.partial - start.partial_section;
        run.part_iv = run.part_from_iv = start.partial_iv;
    }
    emit_event(EventLevel::Info, kHlsTarget, "starting HLS download", [&] {
        return Fields{{"file", run.final_path.string()},
                      {"segments", std::to_string(run.segments)},
                      {"resumed_segments", std::to_string(run.done)},
                      {"duration", std::to_string(total_duration(*run.media))}};
    });
    return {};
}

// True when an earlier run wrote every segment and moved the file into place, but ended before
// its caller recorded the completion: the record counts every segment, the partial-data file is
// gone and the final file has the record's length.
bool finished_earlier(const HlsRun& run, bool fresh) {
    if (fresh || run.segments == 0)
        return false;
    const auto state = load_hls_state_at(run.folder, run.state_name);
    if (!state || state->hls_version != 1 || state->segments != run.segments ||
        state->done != run.segments || file_size_at(run.folder, run.part_name)) {
        return false;
    }
    return base::is_own_file_at(run.folder.fd(), run.final_name) &&
           file_size_at(run.folder, run.final_name) == std::optional<std::uint64_t>(state->bytes);
}

// Opens the partial-data file at the record's length and saves the record.
asio::awaitable<std::expected<void, DownloadError>> open_run_file(HlsRun& run) {
    // Only the file the last run recorded, when it recorded one: cutting or writing another
    // file that took the name would spoil it.
    auto opened = co_await spawn_blocking([&] {
        const auto recorded = recorded_part_file_at(run.folder, run.state_name);
        return open_part_file_at(run.folder, run.part_name, false, recorded);
    });
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    run.file = std::move(*opened);
    // Cutting to the record's length drops whatever was written after it was saved.
    if (auto reset = co_await run.cut(run.bytes + run.kept_part()); !reset)
        co_return std::unexpected(std::move(reset.error()));
    co_return co_await run.save();
}

// A changed initialisation section goes in front of `segment`; `step` grows by its length,
// which counts only together with the segment, so the record never covers a section without
// its segment.
asio::awaitable<Ending> write_section(HlsRun& run, const MediaSegment& segment,
                                      const CancellationToken& token, std::uint64_t& step) {
    if (!segment.init_section) {
        run.current_section.reset();
        co_return Ending::Completed;
    }
    if (same_section(segment.init_section, run.current_section))
        co_return Ending::Completed;
    const auto& init = *segment.init_section;
    PartFileSink sink(run, run.bytes + step);
    auto fetched =
        co_await with_cancel(token, hls_fetch_into(*run.context, init.url, init.byte_range, sink));
    if (!fetched)
        co_return Ending::Stopped;
    if (!*fetched)
        co_return run.fail(of_part(std::move(fetched->error()), "initialisation section"));
    step += sink.written();
    run.current_section = segment.init_section;
    co_return Ending::Completed;
}

// Saves the record beside the writes when kStateInterval has passed since the last save and none
// runs; false when the save before failed (the run then failed).
bool save_now_and_then(HlsRun& run) {
    const auto now = steady_now();
    if (now - run.last_state < kStateInterval)
        return true;
    if (auto saved = run.poll_save()) {
        if (!*saved) {
            run.fail(std::move(saved->error()));
            return false;
        }
        run.start_save();
        run.last_state = now;
    }
    return true;
}

// Writes the body of the segment being written as its job delivers it, after its section;
// another attempt of the job cuts the file back to what an earlier run kept of the segment
// first. The record is saved now and then meanwhile, with the bytes of the body that are in.
// Once the download's token has fired, the end of the job (which hands over what it has) is
// a stop.
asio::awaitable<Ending> write_body(HlsRun& run, SegmentJobStream& jobs,
                                   const CancellationToken& token) {
    const std::uint64_t start = run.bytes + run.part_section;
    run.writing_body = true;
    for (;;) {
        // Through the stream's slot: a batch taken as the stop came is written all the same.
        (void)co_await with_cancel(token, jobs.take_into_slot());
        auto batch = jobs.from_slot();
        if (!batch)
            co_return Ending::Stopped;
        if (batch->attempt != run.part_attempt) {
            run.part_attempt = batch->attempt;
            run.part_body = run.part_kept = run.part_from;
            run.part_iv = run.part_from_iv;
            if (auto cut = co_await run.cut(start + run.part_from); !cut) {
                jobs.written(*batch);
                co_return run.fail(std::move(cut.error()));
            }
        }
        if (!batch->pieces.empty()) {
            // One call for the whole batch: fewer hops to the blocking pool.
            auto append = [f = run.file.get(), pieces = &batch->pieces,
                           offset =
                               start + run.part_body]() -> std::expected<void, std::error_code> {
                std::uint64_t at = offset;
                for (const auto& piece : *pieces) {
                    if (auto written = f->write_at({piece.data(), piece.size()}, at); !written)
                        return written;
                    at += piece.size();
                }
                return {};
            };
            auto appended = co_await part_file_call("writing", run.part_path, append);
            if (appended) {
                for (const auto& piece : batch->pieces) run.part_body += piece.size();
                run.body_grew();
            }
            jobs.written(*batch);
            if (!appended)
                co_return run.fail(std::move(appended.error()));
            if (!save_now_and_then(run))
                co_return Ending::Failed;
        }
        if (batch->end) {
            if (!*batch->end) {
                if (run.context->token.is_cancelled())
                    co_return Ending::Stopped;
                co_return run.fail(std::move(batch->end->error()));
            }
            co_return Ending::Completed;
        }
    }
}

// Segment `index` is whole in the file.
void segment_written(HlsRun& run, std::uint64_t index) {
    const std::uint64_t length = run.part_body;
    run.bytes += run.part_section + run.part_body;
    run.done = index + 1;
    run.next_part(false, false);
    run.arrivals->written(index, run.bytes, run.done);
    emit_event(EventLevel::Debug, kHlsTarget, "segment written", [&] {
        return Fields{{"segment", std::to_string(index)}, {"bytes", std::to_string(length)}};
    });
}

// Writes the segments in order as their jobs deliver them, saving the record now and then,
// until all are in the file, the token fires or one fails.
asio::awaitable<Ending> write_segments(HlsRun& run, SegmentJobStream& jobs,
                                       const CancellationToken& token) {
    while (const auto index = jobs.next_segment()) {
        const MediaSegment segment = run.media->segments[*index];
        if (run.part_from > 0) {
            // An earlier run kept the segment's section (when it has a new one) and the start
            // of its body.
            run.current_section = segment.init_section;
        } else {
            run.next_part(can_resume_within(segment), is_encrypted(segment));
            std::uint64_t step = 0;
            if (const auto ending = co_await write_section(run, segment, token, step);
                ending != Ending::Completed) {
                co_return ending;
            }
            run.part_section = step;
        }
        if (const auto ending = co_await write_body(run, jobs, token);
            ending != Ending::Completed) {
            co_return ending;
        }
        segment_written(run, *index);
        if (!save_now_and_then(run))
            co_return Ending::Failed;
    }
    co_return Ending::Completed;  // every segment is in the file
}

// After a stop in the middle of a segment's body: its job hands over what has arrived, which
// goes to the file, so the stop keeps what the progress showed. Bounded, in case a job does
// not end.
asio::awaitable<Ending> keep_arrived_part(HlsRun& run, SegmentJobStream& jobs) {
    if (!run.writing_body || !run.part_resumable)
        co_return Ending::Stopped;
    const std::uint64_t index = run.done;
    auto drained = co_await with_timeout(10s, write_body(run, jobs, CancellationToken()));
    if (!drained)
        co_return Ending::Stopped;
    if (*drained == Ending::Completed) {
        segment_written(run, index);
        co_return Ending::Stopped;
    }
    co_return *drained;
}

// Publishes what has arrived every kProgressInterval, until the writer ends (raced with it):
// progress moves with the bytes, not in steps of whole segments.
asio::awaitable<void> publish_arrivals(ProgressSender& progress,
                                       std::shared_ptr<const HlsArrivals> arrivals,
                                       std::uint64_t segments, std::uint64_t bound) {
    // While nothing arrives the progress says so.
    std::uint64_t shown_before = arrivals->counts().shown;
    auto moved_at = steady_now();
    for (;;) {
        co_await sleep_for(kProgressInterval);
        const auto counts = arrivals->counts();
        const std::uint64_t left = segments > counts.done ? segments - counts.done : 0;
        const auto now = steady_now();
        if (counts.shown != shown_before) {
            shown_before = counts.shown;
            moved_at = now;
        }
        progress.send_modify([&](DownloadProgress& value) {
            value.downloaded = counts.shown;
            value.total = estimate_hls_total(counts.written, counts.done, segments);
            value.connections = std::min(bound, left);
            value.problem = quiet_problem(now - moved_at);
        });
    }
}

// After the loop: the record saved on a failure or stop, else the final file in place.
asio::awaitable<Outcome> finish_run(HlsRun& run, Ending ending, ProgressSender& progress) {
    // Whatever the save beside the writes met, the saves below write the record again.
    (void)co_await run.settle_save();
    if (ending != Ending::Completed) {
        // Part of a segment may lie past the record; a resumed run would cut it too, but it
        // should not take the disk until then. A failure here changes nothing of the outcome.
        (void)co_await run.cut(run.bytes + run.kept_part());
    }
    if (ending == Ending::Failed) {
        // The failure is the outcome even when the record cannot be saved as well (a full disk
        // fails both): the older record stays, and counts no more than the file holds.
        if (auto saved = co_await run.save(); !saved) {
            emit_event(EventLevel::Warn, kHlsTarget, "resume record not saved", [&] {
                return Fields{{"error", saved.error().to_string()}};
            });
        }
        co_return std::unexpected(std::move(*run.failure));
    }
    if (ending == Ending::Stopped) {
        if (auto saved = co_await run.save(); !saved)
            co_return std::unexpected(std::move(saved.error()));
        co_return Stopped{true};
    }
    // Taken while the run still holds the file it wrote: whatever is put at its name later is
    // told from it.
    std::optional<FileMark> mark;
    if (auto closed = co_await spawn_blocking([&] {
            mark = own_file_mark(run.file->fd());
            return close_finished_part(*run.file);
        });
        !closed) {
        co_return std::unexpected(std::move(closed.error()));
    }
    if (run.keep_finished_state) {
        // The record that stays beside the finished file counts every segment, all flushed
        // above. A failed save keeps the older record: a crash then costs a new fetch, nothing
        // else.
        auto call = run.saver(false);
        (void)co_await spawn_blocking(std::move(call));
    }
    auto placed = co_await spawn_blocking([&] {
        return place_finished_part(
            run.folder, run.part_name, run.final_name,
            run.keep_finished_state ? FinishedRecord::Keep : FinishedRecord::Remove, run.claim_name,
            mark);
    });
    if (!placed) {
        // No name to put the complete file under: it stays under its side name with a record
        // that counts every segment (all flushed above), so a later run finishes it without
        // fetching it again.
        if (!is_replaced_at_finish(placed.error())) {
            auto call = run.saver(false);
            (void)co_await spawn_blocking(std::move(call));
        }
        co_return std::unexpected(std::move(placed.error()));
    }
    run.final_path = std::move(*placed);
    progress.send_modify([&](DownloadProgress& value) { value.total = run.bytes; });
    co_return Completed{run.final_path, run.folder, mark};
}

}  // namespace

std::optional<std::uint64_t> estimate_hls_total(std::uint64_t bytes, std::uint64_t done,
                                                std::uint64_t segments) {
    if (done == 0)
        return std::nullopt;
    if (done >= segments)
        return bytes;
    const double estimate =
        static_cast<double>(segments) * (static_cast<double>(bytes) / static_cast<double>(done));
    if (!(estimate > 0.0))
        return 0;  // negative or not a number
    if (estimate >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(estimate);
}

void update_hls_progress(ProgressSender& progress, std::uint64_t bytes, std::uint64_t done,
                         std::uint64_t segments, std::uint64_t bound) {
    const std::uint64_t left = segments > done ? segments - done : 0;
    progress.send_modify([&](DownloadProgress& value) {
        value.problem.reset();
        value.downloaded = bytes;
        value.total = estimate_hls_total(bytes, done, segments);
        value.connections = std::min(bound, left);
    });
}

void publish_hls_progress(ProgressSender& progress, const std::filesystem::path& final_path,
                          std::uint64_t bytes, std::uint64_t done, std::uint64_t segments,
                          std::uint64_t bound) {
    const std::uint64_t left = segments > done ? segments - done : 0;
    progress.send_modify([&](DownloadProgress& value) {
        value.file_name = final_path.filename().string();
        value.downloaded = bytes;
        value.total = estimate_hls_total(bytes, done, segments);
        value.connections = std::min(bound, left);
        value.resumable = true;
    });
}

asio::awaitable<Outcome> hls_download(std::string link, std::filesystem::path folder,
                                      std::optional<std::string> file_name, DownloadOptions options,
                                      HttpClient client, CancellationToken token,
                                      ProgressSender progress, HlsMemory memory) {
    // Start-up: nothing on disk changes before the partial-data file is opened, except the
    // folder.
    auto headers = build_request_headers(options.headers);
    if (!headers)
        co_return std::unexpected(std::move(headers.error()));
    auto media = co_await load_media(client, link, *headers, token);
    if (!media)
        co_return std::move(media.error());

    HlsRun run;
    run.link = link;
    run.media = std::move(*media);
    // Naming the files and reading what an earlier run left wait on the download's disk: none
    // of it on an engine thread.
    std::optional<Completed> finished;
    auto placed = co_await spawn_blocking([&]() -> std::expected<void, DownloadError> {
        if (auto placed = place_run(run, folder, file_name, options); !placed)
            return placed;
        if (finished_earlier(run, options.fresh)) {
            run.done = run.segments;
            run.bytes = *file_size_at(run.folder, run.final_name);
            finished = Completed{run.final_path, run.folder,
                                 own_file_mark_at(run.folder.fd(), run.final_name)};
        }
        return {};
    });
    if (!placed)
        co_return std::unexpected(std::move(placed.error()));
    if (finished) {
        publish_hls_progress(progress, run.final_path, run.bytes, run.done, run.segments, 0);
        co_return std::move(*finished);
    }
    if (auto opened = co_await open_run_file(run); !opened) {
        co_await release_part_file(std::move(run.file));
        co_return std::unexpected(std::move(opened.error()));
    }

    const std::uint64_t bound = fetch_bound(options.connections);
    publish_hls_progress(progress, run.final_path, run.bytes + run.kept_part(), run.done,
                         run.segments, bound);

    const auto executor = co_await asio::this_coro::executor;
    run.context = std::make_shared<HlsFetchContext>(*headers, link, options.limiters, client, token,
                                                    options.retries, executor);
    run.arrivals = std::make_shared<HlsArrivals>(run.bytes, run.done, run.kept_part());
    auto jobs = std::make_unique<SegmentJobStream>(
        executor, run.done, run.segments, bound,
        [context = run.context, media = run.media, arrivals = run.arrivals, resumed = run.done,
         start = SegmentStart{run.part_from, run.part_from_iv}](std::uint64_t index,
                                                                BodySink& out) {
            return segment_job(context, media, arrivals, index,
                               index == resumed ? start : SegmentStart{}, out);
        },
        memory.pool ? memory.pool : std::make_shared<HlsMemoryPool>(memory.budget));
    jobs->single_job_while(
        [limiters = options.limiters] { return limited_piece_size(limiters) != 0; });
    // A resumed file already holds the section in front of its earlier segments.
    if (run.done > 0)
        run.current_section = run.media->segments[run.done - 1].init_section;

    const auto written =
        co_await first_of(write_segments(run, *jobs, token),
                          publish_arrivals(progress, run.arrivals, run.segments, bound));
    Ending ending = written.value_or(Ending::Stopped);
    if (ending == Ending::Stopped)
        ending = co_await keep_arrived_part(run, *jobs);
    if (memory.peak_held)
        *memory.peak_held = jobs->bodies().peak_held();
    // Jobs still running are abandoned; their requests are dropped.
    jobs.reset();
    update_hls_progress(progress, run.bytes, run.done, run.segments, 0);
    if (const auto kept = run.kept_part(); kept > 0 && ending != Ending::Completed)
        progress.send_modify([&](DownloadProgress& value) { value.downloaded += kept; });
    auto outcome = co_await finish_run(run, ending, progress);
    // The run's file is let go of off the engine's threads, however the run ended.
    co_await release_part_file(std::move(run.file));
    co_return std::move(outcome);
}

}  // namespace quillmar::core::hls
