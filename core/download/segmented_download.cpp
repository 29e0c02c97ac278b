#include "core/download/segmented_download.hpp"

#include "base/utf8.hpp"
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/connection_aim.hpp"
#include "core/download/events.hpp"
#include "core/download/file_names.hpp"
#include "core/download/finished_file.hpp"
#include "core/download/part_file.hpp"
#include "core/download/segment_plan.hpp"
#include "core/download/side_files.hpp"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quillmar::core {

namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTick = 250ms;
constexpr auto kLimitLook = 2s;

bool validators_agree(const TaskState& record, const ProbeResult& probe) {
    if (record.etag && probe.etag) {
        return *record.etag == *probe.etag;
    }
    if (record.last_modified && probe.last_modified) {
        return *record.last_modified == *probe.last_modified;
    }
    return true;
}

std::string display_name(const std::filesystem::path& path) {
    return base::utf8_lossy(path.filename().native());
}

// The segments and whether they were planned in this run, or the error that ends the run.
struct ResumeDecision {
    std::vector<Segment> segments;
    bool fresh = true;
};

std::expected<ResumeDecision, DownloadError> decide_resume(
    const base::HeldFolder& folder, const std::string& state_name, const std::string& part_name,
    const ProbeResult& probe, const DownloadOptions& options, std::uint64_t connections,
    std::uint64_t min_size) {
    const std::uint64_t size = *probe.size;
    auto plan = [&]() -> std::expected<ResumeDecision, DownloadError> {
        auto planned = plan_segments(size, connections, min_size);
        if (!planned) {
            return std::unexpected(DownloadError::internal(planned.error()));
        }
        return ResumeDecision{std::move(*planned), true};
    };
    if (options.fresh) {
        return plan();
    }
    auto loaded = load_task_state_at(folder, state_name);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return plan();
    }
    const auto part_size = file_size_at(folder, part_name);
    if (!part_size) {
        return plan();  // the stale record is overwritten by the first save
    }
    const TaskState& record = **loaded;
    if (record.version != kTaskStateVersion || record.size != size ||
        !validators_agree(record, probe)) {
        return std::unexpected(DownloadError::remote_changed());
    }
    // The partial-data file always has the full length while a record describes it; any other
    // length means it was cut or replaced, and its "downloaded" ranges cannot be trusted.
    if (*part_size != size) {
        return plan();
    }
    if (!segments_cover(record.segments, size)) {
        emit_event(EventLevel::Warn, kTaskTarget,
                   "saved segments do not cover the file, starting over", [&] {
                       return Fields{{"segments", std::to_string(record.segments.size())},
                                     {"size", std::to_string(size)}};
                   });
        return plan();
    }
    return ResumeDecision{record.segments, false};
}

// The complete file of a run that ended between renaming it into place and the caller's
// record of the completion: its own record says every byte is written, the partial-data file
// is gone and the final file has the record's size. Nothing is left to fetch.
struct FinishedFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
};
std::optional<FinishedFile> finished_earlier(const base::HeldFolder& folder,
                                             const std::string& file_name,
                                             const DownloadOptions& options) {
    if (options.fresh) {
        return std::nullopt;
    }
    const std::string name = sanitize_file_name(file_name);
    if (!join_inside(folder.path(), name)) {
        return std::nullopt;
    }
    const auto state_name = state_name_of(name);
    if (file_size_at(folder, part_name_of(name)) ||
        !state_file_ours_at(folder, state_name, SideFileClaim{options.owner, true})) {
        return std::nullopt;
    }
    const auto loaded = load_task_state_at(folder, state_name);
    if (!loaded || !*loaded) {
        return std::nullopt;
    }
    const TaskState& record = **loaded;
    const bool all_written = std::all_of(record.segments.begin(), record.segments.end(),
                                         [](const Segment& seg) { return seg.complete(); });
    if (record.version != kTaskStateVersion || record.size == 0 || !all_written ||
        !segments_cover(record.segments, record.size) || !base::is_own_file_at(folder.fd(), name) ||
        file_size_at(folder, name) != std::optional<std::uint64_t>(record.size)) {
        return std::nullopt;
    }
    return FinishedFile{folder.path_of(name), record.size};
}

}  // namespace

namespace {

TaskState with_segments(const TaskState& state_template, SegmentJob& job) {
    TaskState state = state_template;
    {
        std::lock_guard lock(job.mutex);
        state.segments = job.segments;
    }
    // A split that lands while a write is in flight leaves `downloaded` past the shortened
    // end; the record keeps only what the segment holds, as a resume accepts no more.
    for (auto& seg : state.segments) {
        seg.downloaded = std::min(seg.downloaded, seg.length());
    }
    return state;
}

}  // namespace

asio::awaitable<std::expected<void, DownloadError>> save_task_state(
    const TaskState& state_template, const std::filesystem::path& path, SegmentJob& job) {
    TaskState state = with_segments(state_template, job);
    // The record counts only what a power cut cannot take back: every byte it counts was
    // written before the copy above, and goes to the disk before the record. On the blocking
    // pool, beside the writers, which go on meanwhile.
    // Named, not a temporary: GCC 12 destroys aggregate temporaries (lambdas with non-trivial
    // captures among them) twice when they sit in a co_await expression.
    auto write = [state = std::move(state), path,
                  file = job.file]() -> std::expected<void, DownloadError> {
        if (auto synced = sync_part_data(*file); !synced)
            return synced;
        return write_task_state(state, path);
    };
    co_return co_await spawn_blocking(std::move(write));
}

asio::awaitable<std::expected<void, DownloadError>> save_task_state_at(
    const TaskState& state_template, const std::string& name, SegmentJob& job) {
    TaskState state = with_segments(state_template, job);
    // As save_task_state, in the folder the partial-data file holds.
    auto write = [state = std::move(state), name,
                  file = job.file]() -> std::expected<void, DownloadError> {
        if (auto synced = sync_part_data(*file); !synced)
            return synced;
        return write_task_state_at(state, file->folder(), name);
    };
    co_return co_await spawn_blocking(std::move(write));
}

namespace {

// The download's folder, held, and the names of its three files there, once the final name is
// chosen.
struct Target {
    base::HeldFolder folder;
    std::string final_name;
    std::string part_name;
    std::string state_name;

    std::filesystem::path final_path() const { return folder.path_of(final_name); }
};

// Opens the download's folder (made when missing) by a walk that refuses a link another user
// could have put on the way: every file of the download is then reached through it.
std::expected<base::HeldFolder, DownloadError> open_folder(const std::filesystem::path& folder,
                                                           base::MakeMissing make) {
    auto held = base::HeldFolder::open(folder, make);
    if (!held) {
        return std::unexpected(file_error("creating folder", folder, held.error()));
    }
    return std::move(*held);
}

// Chooses the final name in the held folder, reserving it with its side files.
asio::awaitable<std::expected<Target, DownloadError>> choose_target(
    base::HeldFolder folder, const std::optional<std::string>& file_name, const ProbeResult& probe,
    const DownloadOptions& options) {
    const std::string name = file_name ? sanitize_file_name(*file_name) : probe.file_name;
    if (!join_inside(folder.path(), name)) {
        co_return std::unexpected(DownloadError::internal("file name leaves the folder: " + name));
    }
    // A requested name is the one the download carries in the engine: its own.
    const SideFileClaim claim{options.owner, file_name.has_value()};
    auto final_name = co_await spawn_blocking(
        [&] { return prepare_side_files_at(folder, name, claim, options.claim_name); });
    Target target;
    target.part_name = part_name_of(final_name);
    target.state_name = state_name_of(final_name);
    target.final_name = std::move(final_name);
    target.folder = std::move(folder);
    co_return target;
}

void announce_probe(const ProbeResult& probe, const std::filesystem::path& final_path,
                    ProgressSender& progress) {
    emit_event(EventLevel::Info, kTaskTarget, "probed", [&] {
        return Fields{{"file", final_path.string()},
                      {"size", probe.size ? std::to_string(*probe.size) : std::string()},
                      {"resumable", probe.resumable ? "true" : "false"}};
    });
    progress.send_modify([&](DownloadProgress& p) {
        p.file_name = display_name(final_path);
        p.total = probe.size;
        p.resumable = probe.resumable;
    });
}

// Connections and the smallest segment, as the options ask within the limits.
struct SegmentLimits {
    std::uint64_t connections;
    std::uint64_t min_size;
};

// The plan: the segments (fresh or resumed), the partial-data file open at its full length,
// and the job the workers share.
asio::awaitable<std::expected<std::shared_ptr<SegmentJob>, DownloadError>> plan_segments(
    const std::string& url, const HttpClient& client, const HeaderMap& headers,
    const ProbeResult& probe, const DownloadOptions& options, const SegmentLimits& limits,
    const Target& target, const CancellationToken& token) {
    const std::uint64_t size = *probe.size;
    auto decision = co_await spawn_blocking([&] {
        return decide_resume(target.folder, target.state_name, target.part_name, probe, options,
                             limits.connections, limits.min_size);
    });
    if (!decision) {
        co_return std::unexpected(decision.error());
    }
    const bool planned = decision->fresh;
    auto file =
        co_await spawn_blocking([&]() -> std::expected<std::shared_ptr<PartFile>, DownloadError> {
            // A fresh plan too empties only the file the last run wrote.
            const auto recorded = recorded_part_file_at(target.folder, target.state_name);
            auto opened = open_part_file_at(target.folder, target.part_name, planned, recorded);
            if (!opened) {
                return opened;
            }
            if (planned) {
                if (auto sized = (*opened)->set_length(size); !sized) {
                    return std::unexpected(
                        file_error("setting the length of", (*opened)->path(), sized.error()));
                }
            }
            return opened;
        });
    if (!file) {
        co_return std::unexpected(file.error());
    }

    std::uint64_t resumed = 0;
    for (const auto& seg : decision->segments) {
        resumed += std::min(seg.downloaded, seg.length());
    }
    emit_event(EventLevel::Info, kTaskTarget, "starting segmented download", [&] {
        return Fields{{"segments", std::to_string(decision->segments.size())},
                      {"resumed_bytes", std::to_string(resumed)},
                      {"fresh", planned ? "true" : "false"}};
    });

    auto job = std::make_shared<SegmentJob>();
    job->url = url;
    job->client = client;
    job->headers = headers;
    job->file = std::move(*file);
    job->writer = asio::make_strand(detail::default_blocking_executor());
    job->size = size;
    job->etag = probe.etag;
    job->last_modified = probe.last_modified;
    job->segments = std::move(decision->segments);
    job->stop = token.child();
    job->limiters = options.limiters;
    job->retries = options.retries;
    job->block_size = block_size_for(options.connections);
    job->downloaded = resumed;
    co_return job;
}

// What the end of one worker means for the others: more segments handed out, fewer
// connections after a transient failure (until `aim` takes them back), or all stopped by the
// first lasting failure (kept in `failure`). An error only for a worker that ended abnormally.
std::expected<void, DownloadError> on_worker_end(WorkerSet::Ended& ended,
                                                 const std::shared_ptr<SegmentJob>& job,
                                                 WorkerSet& workers, ConnectionAim& aim,
                                                 std::uint64_t min_size,
                                                 std::optional<DownloadError>& failure) {
    const std::size_t index = ended.segment;
    if (!ended.result) {
        return std::unexpected(DownloadError::internal(ended.result.error()));
    }
    auto& result = *ended.result;
    if (result) {
        if (!job->stop.is_cancelled()) {
            segment_scheduler(job, workers, aim.target(), min_size);
        }
        return {};
    }
    const DownloadError error = result.error();
    if (error.is_transient() && !workers.empty()) {
        aim.dropped(error, workers.size(), steady_now());
        emit_event(EventLevel::Warn, kTaskTarget, "dropped a connection, continuing with fewer",
                   [&] {
                       return Fields{{"segment", std::to_string(index)},
                                     {"error", error.to_string()},
                                     {"connections", std::to_string(aim.target())}};
                   });
        return {};
    }
    emit_event(EventLevel::Warn, kTaskTarget, "download failed", [&] {
        return Fields{{"segment", std::to_string(index)}, {"error", error.to_string()}};
    });
    if (!failure) {
        failure = error;
        job->stop.cancel();
    }
    return {};
}

// The error that says the partial-data file was emptied, cut, moved or deleted by another
// program; none while it is whole and in its place.
asio::awaitable<std::optional<DownloadError>> check_part_file(SegmentJob& job) {
    auto intact = co_await spawn_blocking([&job] { return job.file->check_intact(); });
    if (intact) {
        co_return std::nullopt;
    }
    co_return file_error("checking", job.file->path(), intact.error());
}

// The failure a worker noted since the last look, if any.
std::optional<DownloadError> take_trouble(SegmentJob& job) {
    std::lock_guard lock(job.mutex);
    return std::exchange(job.trouble, std::nullopt);
}

// Nothing that was written can be trusted once the file was lost: a resume fetches it all.
void forget_progress(SegmentJob& job) {
    std::lock_guard lock(job.mutex);
    for (auto& seg : job.segments) {
        seg.downloaded = 0;
    }
}

// Runs the workers until none is left, publishing progress each tick and saving the resume
// record every fourth. Gives the first lasting failure of a segment (none when every worker
// ended well or was stopped); an error when the run itself broke down.
asio::awaitable<std::expected<std::optional<DownloadError>, DownloadError>> run_workers(
    const std::shared_ptr<SegmentJob>& job, const SegmentLimits& limits,
    const TaskState& state_template, const std::string& state_name, ProgressSender& progress) {
    std::optional<DownloadError> failure;
    // Dropping the set on an early return stops the workers.
    WorkerSet workers(co_await asio::this_coro::executor);
    ConnectionAim aim(limits.connections, steady_now());
    std::uint32_t ticks = 0;
    segment_scheduler(job, workers, aim.target(), limits.min_size);
    std::optional<std::string> problem;
    auto publish = [&](std::uint64_t live) {
        progress.send_modify([&](DownloadProgress& p) {
            p.downloaded = progress_bytes(*job);
            p.connections = live;
            p.problem = live > 0 ? problem : std::nullopt;
        });
    };
    publish(workers.size());

    auto next_tick = steady_now();
    std::uint64_t bytes_before = progress_bytes(*job);
    // Whether the limits held any connection back, judged over stretches of kLimitLook.
    auto look_from = next_tick;
    std::uint64_t waits_before = waits_of(job->limiters);
    std::uint64_t taken_before = progress_bytes(*job);
    while (!workers.empty()) {
        if (auto ended = workers.try_next()) {
            if (auto handled = on_worker_end(*ended, job, workers, aim, limits.min_size, failure);
                !handled) {
                co_return std::unexpected(handled.error());
            }
            continue;
        }
        const auto now = steady_now();
        if (now >= next_tick) {
            ++ticks;
            if (now - look_from >= kLimitLook) {
                // A limit that made nobody wait while bytes came does not bind: the connections
                // held back for it are only missing (a server that paces each connection).
                const std::uint64_t waits = waits_of(job->limiters);
                const std::uint64_t taken = progress_bytes(*job);
                job->unhindered = waits == waits_before && taken > taken_before;
                waits_before = waits;
                taken_before = taken;
                look_from = now;
            }
            if (auto trouble = take_trouble(*job)) {
                aim.failed(*trouble);
            }
            const std::uint64_t bytes = progress_bytes(*job);
            if (aim.look(bytes > bytes_before, now)) {
                emit_event(EventLevel::Debug, kTaskTarget, "taking connections back", [&] {
                    return Fields{{"connections", std::to_string(aim.target())}};
                });
            }
            bytes_before = bytes;
            if (!failure && !job->stop.is_cancelled() &&
                workers.size() < connections_allowed(*job, aim.target())) {
                // Connections lost to a failure come back, and a raised or lifted limit (or a
                // download fewer on a shared one) feeds more.
                segment_scheduler(job, workers, aim.target(), limits.min_size);
            }
            problem = aim.problem(now);
            publish(workers.size());
            if (ticks % 4 == 0 && !failure) {
                // A file that another program emptied or deleted holds none of the bytes the
                // record would count: the workers stop, and the record is not written.
                if (auto lost = co_await check_part_file(*job)) {
                    failure = std::move(*lost);
                    job->stop.cancel();
                } else if (auto saved =
                               co_await save_task_state_at(state_template, state_name, *job);
                           !saved) {
                    co_return std::unexpected(saved.error());
                }
            }
            next_tick += kTick;
            if (next_tick <= now) {
                next_tick = now + kTick;
            }
            continue;
        }
        co_await workers.wait(next_tick - now);
    }
    publish(0);
    co_return failure;
}

// After the workers: the final file when every segment is complete, else the resume record
// saved and the outcome of the stop or failure.
asio::awaitable<DownloadResult> finish_segmented(
    std::shared_ptr<SegmentJob> job, std::optional<DownloadError> failure,
    const TaskState& state_template, const Target& target, const CancellationToken& token,
    const DownloadOptions& options, ProgressSender& progress) {
    if (auto lost = co_await check_part_file(*job)) {
        forget_progress(*job);
        if (!failure) {
            failure = std::move(*lost);
        }
    }
    if (failure) {
        // The failure is the outcome even when the record cannot be saved as well (a full disk
        // fails both): the older record stays, and counts no more than the file holds.
        if (auto saved = co_await save_task_state_at(state_template, target.state_name, *job);
            !saved) {
            emit_event(EventLevel::Warn, kTaskTarget, "resume record not saved", [&] {
                return Fields{{"error", saved.error().to_string()}};
            });
        }
        co_return std::unexpected(*failure);
    }
    bool complete = true;
    {
        std::lock_guard lock(job->mutex);
        for (const auto& seg : job->segments) {
            complete = complete && seg.complete();
        }
    }
    if (complete) {
        if (job.use_count() != 1) {
            co_return std::unexpected(DownloadError::internal("file handle is still in use"));
        }
        const bool keep_finished_state = options.keep_finished_state;
        if (keep_finished_state) {
            // The record that stays beside the finished file says that every byte is in it. A
            // failed save keeps the older record: a crash then costs a new fetch, nothing else.
            (void)co_await save_task_state_at(state_template, target.state_name, *job);
        }
        auto finished = co_await finish_part_file(
            *job->file, target.final_name,
            keep_finished_state ? FinishedRecord::Keep : FinishedRecord::Remove, options.claim_name,
            progress);
        if (!finished) {
            if (!job->file->is_open() && !is_replaced_at_finish(finished.error())) {
                // Flushed and closed, but no name to put it under (every numbered one taken):
                // the complete file stays under its side name, and a record that says so lets a
                // later run finish it without fetching it again.
                TaskState state = with_segments(state_template, *job);
                (void)co_await spawn_blocking([&]() -> std::expected<void, DownloadError> {
                    if (file_size_at(target.folder, target.part_name) != job->size) {
                        return {};
                    }
                    return write_task_state_at(state, target.folder, target.state_name);
                });
            }
            co_return std::unexpected(finished.error());
        }
        co_return std::move(*finished);
    }
    // The save flushes the file first.
    if (auto saved = co_await save_task_state_at(state_template, target.state_name, *job); !saved) {
        co_return std::unexpected(saved.error());
    }
    if (token.is_cancelled()) {
        co_return Stopped{true};
    }
    co_return std::unexpected(
        DownloadError::internal("workers stopped before the file was complete"));
}

// From the plan on: the first record saved, the workers run, and the file finished or its
// record kept.
asio::awaitable<DownloadResult> run_planned(std::shared_ptr<SegmentJob> job,
                                            const TaskState& state_template,
                                            const SegmentLimits& limits, const Target& target,
                                            const CancellationToken& token,
                                            const DownloadOptions& options,
                                            ProgressSender& progress) {
    if (auto saved = co_await save_task_state_at(state_template, target.state_name, *job); !saved) {
        co_return std::unexpected(saved.error());
    }
    auto failure = co_await run_workers(job, limits, state_template, target.state_name, progress);
    if (!failure) {
        co_return std::unexpected(failure.error());
    }
    co_return co_await finish_segmented(std::move(job), std::move(*failure), state_template, target,
                                        token, options, progress);
}

}  // namespace

asio::awaitable<DownloadResult> segmented_download(std::string url, std::filesystem::path folder,
                                                   std::optional<std::string> file_name,
                                                   DownloadOptions options, HttpClient client,
                                                   CancellationToken token,
                                                   ProgressSender progress) {
    auto headers = build_request_headers(options.headers);
    if (!headers) {
        co_return std::unexpected(headers.error());
    }
    // The folder is held from here on; a missing one is made only once the link answers.
    std::optional<base::HeldFolder> held;
    if (file_name) {
        auto finished = co_await spawn_blocking([&]() -> std::optional<FinishedFile> {
            auto opened = base::HeldFolder::open(folder);
            if (!opened) {
                return std::nullopt;
            }
            held = std::move(*opened);
            return finished_earlier(*held, *file_name, options);
        });
        if (finished) {
            progress.send_modify([&](DownloadProgress& p) {
                p.file_name = display_name(finished->path);
                p.total = finished->size;
                p.downloaded = finished->size;
                p.resumable = true;
            });
            co_return Completed{std::move(finished->path)};
        }
    }
    auto probed = co_await with_cancel(
        token, probe_http(client, url, *headers, limiter_pace(options.limiters)));
    if (!probed) {
        co_return Stopped{false};
    }
    if (!*probed) {
        co_return std::unexpected(probed->error());
    }
    const ProbeResult probe = std::move(**probed);
    if (!held) {
        auto opened =
            co_await spawn_blocking([&] { return open_folder(folder, base::MakeMissing::yes); });
        if (!opened) {
            co_return std::unexpected(opened.error());
        }
        held = std::move(*opened);
    }
    auto target = co_await choose_target(std::move(*held), file_name, probe, options);
    if (!target) {
        co_return std::unexpected(target.error());
    }
    announce_probe(probe, target->final_path(), progress);
    if (!(probe.size && *probe.size > 0 && probe.resumable)) {
        co_return co_await single_stream_download(client, url, *headers, target->folder,
                                                  target->final_name, probe.size, options, token,
                                                  progress);
    }

    // Counted on the limits while it runs: the downloads sharing one divide its connections.
    const LimiterUse use(options.limiters, LimiterUse::Kind::download);
    const SegmentLimits limits{std::max<std::uint64_t>(options.connections, 1),
                               std::max<std::uint64_t>(options.min_segment_size, kMinSegmentSize)};
    auto job =
        co_await plan_segments(url, client, *headers, probe, options, limits, *target, token);
    if (!job) {
        co_return std::unexpected(job.error());
    }
    const TaskState state_template{
        kTaskStateVersion,   url, *probe.size,   probe.etag,
        probe.last_modified, {},  options.owner, base::file_id((*job)->file->fd())};
    // However the run ends, its file is let go of off the engine's threads.
    auto file = (*job)->file;
    auto result = co_await run_planned(std::move(*job), state_template, limits, *target, token,
                                       options, progress);
    co_await release_part_file(std::move(file));
    co_return std::move(result);
}

}  // namespace quillmar::core
