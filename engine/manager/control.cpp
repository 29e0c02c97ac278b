#include "engine/manager/control.hpp"

#include "engine/files/placement.hpp"
#include "engine/manager/queue.hpp"

namespace quillmar::engine {

std::expected<void, Error> pause_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        if (auto* work = state->find_work(id); work != nullptr && work->run) {
            work->run->cancel();  // the run task records the stop
            return {};
        }
        auto* extra = state->find_state(id);
        const bool had_retry = extra != nullptr && extra->retry_deadline.has_value();
        state->clear_retry(id, false);
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (!had_retry && record.status != DownloadStatus::queued &&
            record.status != DownloadStatus::scheduled) {
            return {};
        }
        record.status = DownloadStatus::paused;
        auto db = manager.db.lock();
        if (auto written = manager.write_row(*state, *db, record); !written) {
            return written;
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> resume_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (record.status != DownloadStatus::paused && record.status != DownloadStatus::scheduled &&
            record.status != DownloadStatus::failed) {
            return {};
        }
        record.status = DownloadStatus::queued;
        record.error.reset();
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, record); !written) {
                return written;
            }
        }
        state->clear_retry(id, true);
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> restart_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        // While its files move, removing the partial files would race the move, and the moved
        // resume state would bring the old progress back.
        if (state->is_busy(id)) {
            return std::unexpected(Error("pause the download before restarting it"));
        }
        state->clear_retry(id, true);
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        remove_partial_files(record, state->records);
        record.downloaded = 0;
        record.status = DownloadStatus::queued;
        record.error.reset();
        record.completed_at.reset();
        auto db = manager.db.lock();
        if (auto written = manager.write_row(*state, *db, record); !written) {
            return written;
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_scheduled(Manager& manager, std::int64_t id, bool scheduled) {
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        const auto status = record.status;
        if (scheduled && (status == DownloadStatus::queued || status == DownloadStatus::paused ||
                          status == DownloadStatus::failed)) {
            record.status = DownloadStatus::scheduled;
        } else if (!scheduled && status == DownloadStatus::scheduled) {
            record.status = DownloadStatus::paused;
        } else {
            return {};
        }
        record.error.reset();
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, record); !written) {
                return written;
            }
        }
        state->clear_retry(id, false);
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_speed_limit(Manager& manager, std::int64_t id,
                                           std::int64_t bytes_per_second) {
    const std::int64_t limit = bytes_per_second > 0 ? bytes_per_second : 0;
    {
        auto state = manager.state.lock();
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        found->second.speed_limit = limit;
        {
            auto db = manager.db.lock();
            if (auto written = manager.write_row(*state, *db, found->second); !written) {
                return written;
            }
        }
        if (auto* work = state->find_work(id); work != nullptr && work->limiter) {
            work->limiter->set_rate(static_cast<std::uint64_t>(limit));
        }
    }
    manager.notify_downloads_changed();
    return {};
}

}  // namespace quillmar::engine
