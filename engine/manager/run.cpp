#include "engine/manager/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <span>

#include "base/held_folder.hpp"
#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/download/side_files.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/retry.hpp"
#include "engine/manager/row_writes.hpp"
#include "engine/store/download_store.hpp"
#include "engine/store/finished_marks.hpp"

namespace quillmar::engine {

namespace {

std::int64_t to_signed(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// Awaits the attempt, then tells the progress watcher to stop.
asio::awaitable<AttemptResult> await_attempt(Attempt attempt, core::CancellationToken watch_stop) {
    AttemptResult result =
        std::unexpected(core::DownloadError::internal("the runner ended abnormally"));
    try {
        result = co_await std::move(attempt);
    } catch (const std::exception& failure) {
        result = std::unexpected(core::DownloadError::internal(failure.what()));
    }
    watch_stop.cancel();
    co_return result;
}

// Copies each progress report into the record until the attempt has ended or the attempt's side
// of the channel is gone.
asio::awaitable<void> watch_progress(Manager& manager, std::int64_t id,
                                     core::ProgressReceiver& progress,
                                     core::CancellationToken watch_stop) {
    for (;;) {
        auto changed = co_await core::with_cancel(watch_stop, progress.changed());
        if (!changed || !*changed) {
            co_return;
        }
        apply_progress(manager, id, **changed);
    }
}

// What the disk said of a completed run, looked at before the outcome is recorded.
struct FinishedOnDisk {
    std::optional<std::uint64_t> length;
    std::optional<FileIdentity> state_identity;
    // The finished file's mark, when it is a file the download could have saved (a regular
    // file of this user with one link): what later steps take as its file.
    std::optional<FileMark> mark;
};

// The outcome into the record, the row and the bookkeeping, as one critical section that never
// touches the disk. Returns the automatic retry it armed, if any. The runner's `state_file`, and
// the .ts that `converted` holds, go only once nothing of a completed run is left to record: its
// row says completed, or the download is gone (drop_leftovers_later, off the lock).
std::optional<ArmedRetry> finish_download(const std::shared_ptr<Manager>& shared, std::int64_t id,
                                          const AttemptResult& result,
                                          const std::optional<std::filesystem::path>& state_file,
                                          const FinishedOnDisk& on_disk,
                                          std::shared_ptr<ConvertedInput> converted,
                                          bool& restart) {
    Manager& manager = *shared;
    const auto* completed = result ? std::get_if<core::Completed>(&*result) : nullptr;
    const auto* stopped = result ? std::get_if<core::Stopped>(&*result) : nullptr;
    std::optional<ArmedRetry> armed;
    const std::optional<std::uint64_t>& completed_length = on_disk.length;

    auto state = manager.state.lock();
    auto work = state->work.extract(id);
    const bool stopped_by_schedule = work && work.mapped().stopped_by_schedule;
    restart = work && work.mapped().restart_when_ended;
    auto* extra = state->find_state(id);
    if (stopped == nullptr && extra != nullptr) {
        extra->started_by_schedule = false;
    }

    // Removed with its files while it ran: the deletion plans the state file's end too.
    bool state_file_planned = false;
    if (work && work.mapped().pending_removal) {
        std::vector<DownloadRecord> files{*work.mapped().pending_removal};
        if (completed != nullptr) {
            // The file the run finished goes as a completed download's would.
            DownloadRecord finished = files.front();
            finished.status = DownloadStatus::completed;
            finished.save_dir = path_to_text(completed->path.parent_path());
            finished.file_name = path_to_text(completed->path.filename());
            files.push_back(std::move(finished));
        }
        // The file just finished goes only while it carries the mark just taken.
        FinishedFiles marked;
        if (on_disk.mark) {
            marked.emplace(id, SavedFile{.mark = on_disk.mark});
        }
        FileDeletion plan = plan_deletion(*state, files, &marked);
        state_file_planned =
            state_file && std::ranges::find(plan.files, *state_file, &FileDeletion::File::path) !=
                              plan.files.end();
        post_deletion(shared, std::move(plan), {id});
    }

    const auto found = state->records.find(id);
    bool forget_headers = false;
    if (completed != nullptr) {
        std::optional<std::vector<HttpHeader>> headers;
        if (extra != nullptr) {
            headers = std::exchange(extra->headers, std::nullopt);
            extra->headers_withheld = false;
        }
        forget_headers = headers.has_value();
    }
    if (found == state->records.end()) {
        // Removed while it ran: nothing is written for it, and no row is left to name the .ts.
        drop_leftovers_later(manager, *state, std::nullopt,
                             state_file_planned ? std::nullopt : state_file, on_disk.state_identity,
                             std::move(converted));
        return armed;
    }

    DownloadRecord& record = found->second;
    record.connections = 0;
    if (!result) {
        record.status = DownloadStatus::failed;
        record.error = result.error().to_string();
        armed = arm_auto_retry(*state, id, result.error(), core::unix_millis_now());
    } else if (stopped != nullptr) {
        // What it said while nothing arrived ends with the run.
        record.error.reset();
        // A pause said paused already, and a resume since then queued it again.
        if (record.status == DownloadStatus::downloading) {
            record.status =
                stopped_by_schedule ? DownloadStatus::scheduled : DownloadStatus::paused;
        }
        if (!stopped->keep_progress) {
            record.downloaded = 0;
        }
    } else {
        if (extra != nullptr) {
            extra->retry_attempts.reset();
        }
        record.status = DownloadStatus::completed;
        if (completed->path.has_filename()) {
            record.file_name = path_to_text(completed->path.filename());
        }
        if (completed_length) {
            record.total = to_signed(*completed_length);
            record.downloaded = to_signed(*completed_length);
        } else if (record.total) {
            record.downloaded = *record.total;
        } else {
            record.total = record.downloaded;
        }
        record.completed_at = core::unix_millis_now();
        state->download_state[id].finished_mark = on_disk.mark;
    }
    // Memory wins over the row. The resume state and the headers go once the row says
    // completed, which a refused write puts off until it lands.
    auto db = manager.db.lock();
    if (completed != nullptr) {
        // Refused, the mark lives in memory for this run; the next start takes the file's mark
        // again from its folder.
        (void)(on_disk.mark ? save_finished_mark(*db, id, *on_disk.mark)
                            : delete_finished_marks(*db, std::span(&id, 1)));
    }
    (void)manager.save_row(*state, *db, record,
                           PendingRow{.state_file = state_file,
                                      .state_identity = on_disk.state_identity,
                                      .forget_headers = forget_headers,
                                      .converted_input = std::move(converted)});
    return armed;
}

void step(std::string_view name) {
    if (finish_step_hook != nullptr) {
        finish_step_hook(name);
    }
}

// Off the state lock and off the engine's threads: the finished file's length and its mark of
// the web, and which file the run's resume state is, through their folder held by the safe walk.
// A folder that stopped answering holds up this run alone.
asio::awaitable<FinishedOnDisk> look_at_finished(Manager& manager, std::int64_t id,
                                                 std::filesystem::path file,
                                                 base::HeldFolder run_folder,
                                                 std::optional<core::FileMark> written,
                                                 std::optional<std::filesystem::path> state_file) {
    std::optional<MarkOfTheWeb> mark;  // none for a download removed meanwhile
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found != state->records.end()) {
            const auto* extra = state->find_state(id);
            mark = mark_of_the_web_for(found->second, extra != nullptr && extra->headers
                                                          ? *extra->headers
                                                          : std::vector<HttpHeader>{});
        }
    }
    // A named job: g++ 12 destroys a lambda temporary with owning captures twice inside
    // co_await.
    auto look = [file = std::move(file), run_folder = std::move(run_folder), written,
                 state_file = std::move(state_file), mark = std::move(mark)] {
        FinishedOnDisk seen;
        const auto folder_of = [](const std::filesystem::path& path) {
            return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        };
        // The folder the run wrote in, when it handed it over: a folder swapped in at the path
        // since then is not where its file is. Otherwise one walk serves the file and the resume
        // state beside it.
        const auto folder =
            run_folder.valid()
                ? std::expected<base::HeldFolder, std::error_code>(std::move(run_folder))
                : base::HeldFolder::open(folder_of(file));
        if (folder) {
            // The file the run wrote, known by the mark taken from its descriptor where the
            // runner hands one: never whatever another user put at the name since.
            auto finished = mark_finished_file(*folder, file.filename().string(), mark, written);
            seen.length = finished.length;
            seen.mark = finished.mark;
        }
        if (state_file) {
            std::optional<base::HeldFolder> other;
            if (folder_of(*state_file) != folder_of(file)) {
                if (auto opened = base::HeldFolder::open(folder_of(*state_file))) {
                    other.emplace(std::move(*opened));
                }
            }
            const base::HeldFolder* held = other ? &*other : (folder ? &*folder : nullptr);
            if (held != nullptr) {
                seen.state_identity =
                    regular_file_identity_at(held->fd(), state_file->filename().string());
            }
        }
        return seen;
    };
    try {
        co_return co_await core::spawn_blocking(manager.runtime.blocking_executor(),
                                                std::move(look));
    } catch (const std::exception&) {
        co_return FinishedOnDisk{};  // the pool is stopping: the next start finds what is left
    }
}

}  // namespace

FinishStepHook finish_step_hook = nullptr;

void apply_progress(Manager& manager, std::int64_t id, const core::DownloadProgress& progress) {
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return;
        }
        DownloadRecord& record = found->second;
        record.downloaded = to_signed(progress.downloaded);
        record.total =
            progress.total ? std::optional<std::int64_t>(to_signed(*progress.total)) : std::nullopt;
        record.connections = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            progress.connections, std::numeric_limits<std::uint32_t>::max()));
        record.resumable = progress.resumable;
        if (record.status == DownloadStatus::downloading) {
            // While it runs, its error text says why nothing arrives; a run starts without one
            // and ends with its own outcome's.
            record.error = progress.problem;
        }
        if (progress.file_name && *progress.file_name != record.file_name) {
            record.file_name = *progress.file_name;
            state->names.note(record);
        }

        if (auto* work = state->find_work(id); work != nullptr && work->progress) {
            work->progress->record(progress.downloaded, core::steady_now());
        }
    }
    manager.notify_downloads_changed();
}

bool claim_file_name(Manager& manager, std::int64_t id, const std::string& name) {
    // The folder is looked at before the lock that decides: one that stopped answering holds
    // up this run alone.
    NamesOnDisk on_disk;
    {
        std::string folder;
        {
            auto state = manager.state.lock();
            const auto found = state->records.find(id);
            if (found == state->records.end()) {
                return true;  // removed while it runs: nothing is kept of it
            }
            folder = found->second.save_dir;
        }
        on_disk.look(folder);
    }
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return true;
        }
        DownloadRecord& record = found->second;
        if (unique_file_name(*state, id, record.save_dir, name, nullptr, &on_disk) != name) {
            return false;
        }
        record.file_name = name;
        auto db = manager.db.lock();
        (void)manager.save_row(*state, *db, record);  // memory wins over the row
    }
    manager.notify_downloads_changed();
    return true;
}

void check_when_done(Manager& manager) {
    PowerAction action = PowerAction::nothing;
    {
        auto state = manager.state.lock();
        const bool queued = std::any_of(
            state->records.begin(), state->records.end(),
            [](const auto& entry) { return entry.second.status == DownloadStatus::queued; });
        if (state->running_count() > 0 || state->retry_pending() || queued ||
            state->when_done_action == PowerAction::nothing) {
            return;
        }
        action = std::exchange(state->when_done_action, PowerAction::nothing);
        state->when_done_by_schedule = false;
    }
    manager.power_actions.send(action);  // nobody listening: the action is lost, as armed once
    manager.notify_downloads_changed();
}

asio::awaitable<void> run_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                   DownloadKind kind, Attempt attempt,
                                   core::ProgressReceiver progress, core::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    const core::CancellationToken watch_stop;
    auto [order, attempt_failure, result, watch_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, await_attempt(std::move(attempt), watch_stop),
                           asio::experimental::deferred),
            asio::co_spawn(executor, watch_progress(*manager, id, progress, watch_stop),
                           asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)watch_failure;
    if (attempt_failure) {
        result = std::unexpected(core::DownloadError::internal("the runner ended abnormally"));
    }
    // The last report may have arrived after the watcher stopped.
    if (progress && progress.has_changed()) {
        apply_progress(*manager, id, progress.get());
    }

    // The runner leaves its state file beside the finished file until the row says completed:
    // a crash before that finds the download finished instead of fetching it again.
    std::optional<std::filesystem::path> state_file;
    std::shared_ptr<ConvertedInput> converted;
    if (result) {
        if (auto* completed = std::get_if<core::Completed>(&*result)) {
            if (kind != DownloadKind::ytdlp) {
                state_file = core::state_path_of(completed->path);
            }
            auto processed =
                co_await post_process_completed(*manager, id, kind, std::move(*completed), token);
            *completed = std::move(processed.completed);
            converted = std::move(processed.converted);
        }
    }

    FinishedOnDisk on_disk;
    if (result) {
        if (const auto* completed = std::get_if<core::Completed>(&*result)) {
            step("ended");
            on_disk = co_await look_at_finished(*manager, id, completed->path, completed->folder,
                                                completed->mark, state_file);
            step("marked");
        }
    }

    bool restart = false;
    const auto armed =
        finish_download(manager, id, result, state_file, on_disk, std::move(converted), restart);
    if (armed) {
        manager->runtime.spawn(auto_retry_timer(std::weak_ptr<Manager>(manager),
                                                armed->delay_seconds, id, armed->deadline));
    }
    // Restarted while it stopped: now that nothing of the run uses its files. Gone since, or
    // refused by the store, it stays as the run left it.
    if (restart) {
        (void)restart_download(*manager, id);
    }
    pump_queue(*manager);
    if (!result || !std::holds_alternative<core::Stopped>(*result)) {
        check_when_done(*manager);
    }
    manager->notify_downloads_changed();
}

}  // namespace quillmar::engine
