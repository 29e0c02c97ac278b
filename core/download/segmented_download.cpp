#include "core/download/segmented_download.hpp"

#include "base/utf8.hpp"
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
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

namespace quillmar::core {

namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr auto kTick = 250ms;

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

std::expected<ResumeDecision, DownloadError> decide_resume(const std::filesystem::path& state_path,
                                                           const std::filesystem::path& part_path,
                                                           const ProbeResult& probe,
                                                           const DownloadOptions& options,
                                                           std::uint64_t connections,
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
    auto loaded = load_task_state(state_path);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return plan();
    }
    const auto part_size = file_size_of(part_path);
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
std::optional<FinishedFile> finished_earlier(const std::filesystem::path& folder,
                                             const std::string& file_name,
                                             const DownloadOptions& options) {
    if (options.fresh) {
        return std::nullopt;
    }
    const auto final_path = join_inside(folder, sanitize_file_name(file_name));
    if (!final_path) {
        return std::nullopt;
    }
    const auto state_path = state_path_of(*final_path);
    if (file_size_of(part_path_of(*final_path)) ||
        !state_file_ours(state_path, SideFileClaim{options.owner, true})) {
        return std::nullopt;
    }
    const auto loaded = load_task_state(state_path);
    if (!loaded || !*loaded) {
        return std::nullopt;
    }
    const TaskState& record = **loaded;
    const bool all_written = std::all_of(record.segments.begin(), record.segments.end(),
                                         [](const Segment& seg) { return seg.complete(); });
    if (record.version != kTaskStateVersion || record.size == 0 || !all_written ||
        !segments_cover(record.segments, record.size) || !base::is_own_file(*final_path) ||
        file_size_of(*final_path) != std::optional<std::uint64_t>(record.size)) {
        return std::nullopt;
    }
    return FinishedFile{*final_path, record.size};
}

}  // namespace

asio::awaitable<std::expected<void, DownloadError>> save_task_state(
    const TaskState& state_template, const std::filesystem::path& path, SegmentJob& job) {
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

namespace {

// The three files of one download, named once the final name is chosen.
struct TargetPaths {
    std::filesystem::path final_path;
    std::filesystem::path part_path;
    std::filesystem::path state_path;
};

// Makes the folder and chooses the final name, reserving it with its side files.
asio::awaitable<std::expected<TargetPaths, DownloadError>> choose_target(
    const std::filesystem::path& folder, const std::optional<std::string>& file_name,
    const ProbeResult& probe, const DownloadOptions& options) {
    auto made = co_await spawn_blocking([&folder]() -> std::expected<void, DownloadError> {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(file_error("creating folder", folder, ec));
        }
        return {};
    });
    if (!made) {
        co_return std::unexpected(made.error());
    }
    const std::string name = file_name ? sanitize_file_name(*file_name) : probe.file_name;
    const auto wanted = join_inside(folder, name);
    if (!wanted) {
        co_return std::unexpected(DownloadError::internal("file name leaves the folder: " + name));
    }
    // A requested name is the one the download carries in the engine: its own.
    const SideFileClaim claim{options.owner, file_name.has_value()};
    auto final_path = co_await spawn_blocking(
        [&] { return prepare_side_files(*wanted, claim, options.claim_name); });
    TargetPaths paths;
    paths.part_path = part_path_of(final_path);
    paths.state_path = state_path_of(final_path);
    paths.final_path = std::move(final_path);
    co_return paths;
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
    const TargetPaths& paths, const CancellationToken& token) {
    const std::uint64_t size = *probe.size;
    auto decision = co_await spawn_blocking([&] {
        return decide_resume(paths.state_path, paths.part_path, probe, options, limits.connections,
                             limits.min_size);
    });
    if (!decision) {
        co_return std::unexpected(decision.error());
    }
    const bool planned = decision->fresh;
    auto file =
        co_await spawn_blocking([&]() -> std::expected<std::shared_ptr<PartFile>, DownloadError> {
            auto opened = open_part_file(paths.part_path, planned);
            if (!opened) {
                return opened;
            }
            if (planned) {
                if (auto sized = (*opened)->set_length(size); !sized) {
                    return std::unexpected(
                        file_error("setting the length of", paths.part_path, sized.error()));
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
    job->write_in_line = options.connections == 1;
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
// connections after a transient failure, or all stopped by the first lasting failure (kept
// in `failure`). An error only for a worker that ended abnormally.
std::expected<void, DownloadError> on_worker_end(WorkerSet::Ended& ended,
                                                 const std::shared_ptr<SegmentJob>& job,
                                                 WorkerSet& workers, std::uint64_t& target,
                                                 std::uint64_t min_size,
                                                 std::optional<DownloadError>& failure) {
    const std::size_t index = ended.segment;
    if (!ended.result) {
        return std::unexpected(DownloadError::internal(ended.result.error()));
    }
    auto& result = *ended.result;
    if (result) {
        if (!job->stop.is_cancelled()) {
            segment_scheduler(job, workers, target, min_size);
        }
        return {};
    }
    const DownloadError error = result.error();
    if (error.is_transient() && !workers.empty()) {
        target = workers.size();
        emit_event(EventLevel::Warn, kTaskTarget, "dropped a connection, continuing with fewer",
                   [&] {
                       return Fields{{"segment", std::to_string(index)},
                                     {"error", error.to_string()},
                                     {"connections", std::to_string(target)}};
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
    const TaskState& state_template, const std::filesystem::path& state_path,
    ProgressSender& progress) {
    std::optional<DownloadError> failure;
    // Dropping the set on an early return stops the workers.
    WorkerSet workers(co_await asio::this_coro::executor);
    std::uint64_t target = limits.connections;
    std::uint32_t ticks = 0;
    segment_scheduler(job, workers, target, limits.min_size);
    auto publish = [&](std::uint64_t live) {
        progress.send_modify([&](DownloadProgress& p) {
            p.downloaded = progress_bytes(*job);
            p.connections = live;
        });
    };
    publish(workers.size());

    auto next_tick = steady_now();
    while (!workers.empty()) {
        if (auto ended = workers.try_next()) {
            if (auto handled =
                    on_worker_end(*ended, job, workers, target, limits.min_size, failure);
                !handled) {
                co_return std::unexpected(handled.error());
            }
            continue;
        }
        const auto now = steady_now();
        if (now >= next_tick) {
            ++ticks;
            publish(workers.size());
            if (ticks % 4 == 0 && !failure) {
                // A file that another program emptied or deleted holds none of the bytes the
                // record would count: the workers stop, and the record is not written.
                if (auto lost = co_await check_part_file(*job)) {
                    failure = std::move(*lost);
                    job->stop.cancel();
                } else if (auto saved = co_await save_task_state(state_template, state_path, *job);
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
    const TaskState& state_template, const TargetPaths& paths, const CancellationToken& token,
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
        if (auto saved = co_await save_task_state(state_template, paths.state_path, *job); !saved) {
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
            (void)co_await save_task_state(state_template, paths.state_path, *job);
        }
        auto finished = co_await finish_part_file(
            *job->file, paths.final_path,
            keep_finished_state ? FinishedRecord::Keep : FinishedRecord::Remove, options.claim_name,
            progress);
        if (!finished) {
            co_return std::unexpected(finished.error());
        }
        co_return Completed{std::move(*finished)};
    }
    // The save flushes the file first.
    if (auto saved = co_await save_task_state(state_template, paths.state_path, *job); !saved) {
        co_return std::unexpected(saved.error());
    }
    if (token.is_cancelled()) {
        co_return Stopped{true};
    }
    co_return std::unexpected(
        DownloadError::internal("workers stopped before the file was complete"));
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
    if (file_name) {
        auto finished =
            co_await spawn_blocking([&] { return finished_earlier(folder, *file_name, options); });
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
    auto probed = co_await with_cancel(token, probe_http(client, url, *headers));
    if (!probed) {
        co_return Stopped{false};
    }
    if (!*probed) {
        co_return std::unexpected(probed->error());
    }
    const ProbeResult probe = std::move(**probed);
    auto paths = co_await choose_target(folder, file_name, probe, options);
    if (!paths) {
        co_return std::unexpected(paths.error());
    }
    announce_probe(probe, paths->final_path, progress);
    if (!(probe.size && *probe.size > 0 && probe.resumable)) {
        co_return co_await single_stream_download(client, url, *headers, paths->final_path,
                                                  probe.size, options, token, progress);
    }

    const SegmentLimits limits{std::max<std::uint64_t>(options.connections, 1),
                               std::max<std::uint64_t>(options.min_segment_size, kMinSegmentSize)};
    auto job = co_await plan_segments(url, client, *headers, probe, options, limits, *paths, token);
    if (!job) {
        co_return std::unexpected(job.error());
    }
    const TaskState state_template{kTaskStateVersion,   url, *probe.size,  probe.etag,
                                   probe.last_modified, {},  options.owner};
    if (auto saved = co_await save_task_state(state_template, paths->state_path, **job); !saved) {
        co_return std::unexpected(saved.error());
    }
    auto failure = co_await run_workers(*job, limits, state_template, paths->state_path, progress);
    if (!failure) {
        co_return std::unexpected(failure.error());
    }
    co_return co_await finish_segmented(std::move(*job), std::move(*failure), state_template,
                                        *paths, token, options, progress);
}

}  // namespace quillmar::core
