/*
 * Starts queued downloads. Under the state lock, pump_queue repeatedly takes the first startable
 * record in the map's order and gives it a unique file name. It marks the record downloading and
 * writes its row, builds the attempt's inputs from the record and the settings, registers a work
 * entry, and spawns run_download on the runtime. Once a record is marked downloading it is no
 * longer queued, so each pass of the loop finds a different one. The loop stops at shutdown, at
 * the parallel limit, or when nothing startable remains.
 */
#include "engine/manager/queue.hpp"

#include "core/async/runtime.hpp"
#include "core/http/http_client.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/attempt.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/run.hpp"

namespace quillmar::engine {

namespace {

// 1048576 bytes is 1 MiB, the smallest segment a connection is given.
constexpr std::uint64_t kMinSegmentSize = 1048576;
constexpr std::uint32_t kRetries = 5;

// The first queued download that is neither running nor being moved, nor waiting for a look at
// its folder or for its last run's leftovers to go.
DownloadRecord* next_startable(ManagerState& state) {
    for (auto& [id, record] : state.records) {
        if (record.status == DownloadStatus::queued && !state.is_busy(id) &&
            !state.folders_unchecked.contains(id) && !state.leftovers_pending.contains(id)) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace

bool pump_queue(Manager& manager) {
    bool started = false;
    auto state = manager.state.lock();
    const std::size_t max_parallel = state->settings.max_parallel;
    while (!state->shutting_down && state->running_count() < max_parallel) {
        DownloadRecord* record = next_startable(*state);
        if (record == nullptr) {
            break;
        }
        const std::int64_t id = record->id;
        // The reference stays valid because the state lock is held for the whole loop.
        const Settings& settings = state->settings;
        std::vector<HttpHeader> headers;
        if (const auto* extra = state->find_state(id); extra != nullptr && extra->headers) {
            headers = *extra->headers;
        }

        // The name is settled before the row is written, so the row and the attempt carry the same
        // name.
        record->file_name = unique_file_name(*state, id, record->save_dir, record->file_name);
        record->status = DownloadStatus::downloading;
        record->error.reset();
        {
            auto db = manager.db.lock();
            (void)manager.save_row(*state, *db, *record);  // memory wins over the row
        }

        auto own_limiter = core::SpeedLimiter::create(
            record->speed_limit >= 1 ? static_cast<std::uint64_t>(record->speed_limit) : 0);

        AttemptInputs inputs;
        inputs.kind = record->kind;
        inputs.base_dir = manager.base_dir;
        inputs.url = record->url;
        inputs.save_dir = record->save_dir;
        inputs.file_name = record->file_name;
        inputs.proxy = settings.proxy;
        inputs.ffmpeg_path = settings.ffmpeg_path;
        inputs.cookie = cookie_text(headers);
        // The yt-dlp rate is derived from both the download's own limiter and the manager-wide
        // one.
        inputs.rate_limit = ytdlp_rate_limit(own_limiter->rate(), manager.limiter->rate());
        inputs.options = core::DownloadOptions{
            .headers = {},
            .limiters = {own_limiter, manager.limiter},
            .connections = settings.max_connections,
            .min_segment_size = kMinSegmentSize,
            .retries = kRetries,
            .fresh = false,
            .owner = id,
            .claim_name =
                [weak = std::weak_ptr<Manager>(manager.shared_from_this()),
                 id](const std::string& name) {
                    const auto alive = weak.lock();
                    return alive == nullptr || claim_file_name(*alive, id, name);
                },
            .keep_finished_state = true,
        };
        for (auto& header : headers) {
            inputs.options.headers.push_back({header.name, header.value});
        }

        const core::HttpClient client = manager.client.copy();
        // The channel starts at the count the download shows: the runner's first reports (its
        // file name) leave it, so the list neither drops to 0 B nor counts the kept bytes again
        // as if they had just arrived. Whether it resumes stays what was known until the link
        // answers again.
        const auto shown =
            static_cast<std::uint64_t>(std::max<std::int64_t>(record->downloaded, 0));
        auto [progress_tx, progress_rx] =
            core::Watch<core::DownloadProgress>::channel(core::DownloadProgress{
                .downloaded = shown,
                .resumable = record->kind == DownloadKind::ytdlp || record->resumable});
        // One token goes into the attempt, the work entry and run_download, so cancelling through
        // the work entry stops this attempt.
        const core::CancellationToken token;
        inputs.token = token;
        inputs.progress = std::move(progress_tx);
        inputs.hls_memory = manager.hls_memory;
        const DownloadKind kind = record->kind;
        Attempt attempt = make_attempt(std::move(inputs), client);

        // insert_or_assign replaces a work entry an earlier run of this id may have left behind.
        state->work.insert_or_assign(
            id, DownloadWork{.run = token,
                             .limiter = own_limiter,
                             .progress = SpeedSample{
                                 .downloaded = shown, .speed = 0.0, .at = core::steady_now()}});

        manager.runtime.spawn(run_download(manager.shared_from_this(), id, kind, std::move(attempt),
                                           std::move(progress_rx), token));
        // This result tells the caller to bump downloads_changed.
        started = true;
    }
    return started;
}

}  // namespace quillmar::engine
