#include "engine/manager/control.hpp"

#include "engine/files/placement.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/row_writes.hpp"
#include "engine/store/finished_marks.hpp"

namespace quillmar::engine {

namespace {

// The automatic-retry entries of a download, as they were before an operation changed them.
struct RetryEntries {
    std::optional<std::uint32_t> attempts;
    std::optional<std::int64_t> deadline;
};

RetryEntries retry_entries(const ManagerState& state, std::int64_t id) {
    const auto* extra = state.find_state(id);
    if (extra == nullptr) {
        return {};
    }
    return {.attempts = extra->retry_attempts, .deadline = extra->retry_deadline};
}

void restore_retry(ManagerState& state, std::int64_t id, const RetryEntries& entries) {
    if (auto* extra = state.find_state(id)) {
        extra->retry_attempts = entries.attempts;
        extra->retry_deadline = entries.deadline;
    }
}

// Writes the changed record to its row. When the store refuses, the record goes back to
// `before`: the change did not happen, and memory keeps saying what the row says (the row is
// what the next start reads).
std::expected<void, Error> write_or_undo(Manager& manager, ManagerState& state,
                                         DownloadRecord& record, const DownloadRecord& before) {
    auto db = manager.db.lock();
    auto written = manager.write_row(state, *db, record);
    if (!written) {
        record = before;
    }
    return written;
}

// The end of a restart's deletion of the old data: the download is free again, and when it was
// removed with its files meanwhile, what is left of them goes.
void end_drop(const std::shared_ptr<Manager>& manager, std::int64_t id) {
    auto state = manager->state.lock();
    const auto* work = state->find_work(id);
    if (work == nullptr || !work->dropping) {
        return;
    }
    auto ended = state->work.extract(id);
    if (auto& removed = ended.mapped().pending_removal) {
        post_deletion(manager, plan_deletion(*state, std::span(&*removed, 1)), {id});
    }
}

}  // namespace

// One download is a batch of one; only an unknown id is an error here.
std::expected<void, Error> pause_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        if (!state->records.contains(id) && state->find_work(id) == nullptr) {
            return std::unexpected(no_download(id));
        }
    }
    return pause_downloads(manager, std::span(&id, 1));
}

std::expected<void, Error> resume_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        if (!state->records.contains(id)) {
            return std::unexpected(no_download(id));
        }
    }
    return resume_downloads(manager, std::span(&id, 1));
}

std::expected<void, Error> restart_download(Manager& manager, std::int64_t id) {
    {
        auto state = manager.state.lock();
        // A download told to stop shows paused already: it restarts once its run has ended
        // (which may wait for its disk), as the end of the run would leave its files meanwhile.
        if (state->is_stopping(id) && state->records.contains(id)) {
            state->find_work(id)->restart_when_ended = true;
            return {};
        }
        // While its files move, removing the partial files would race the move, and the moved
        // resume state would bring the old progress back.
        if (auto busy = state->busy_error(id, "restarting it")) {
            return std::unexpected(std::move(*busy));
        }
        const RetryEntries retry_before = retry_entries(*state, id);
        state->clear_retry(id, true);
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        const DownloadRecord before = record;
        record.downloaded = 0;
        record.status = DownloadStatus::queued;
        record.error.reset();
        record.completed_at.reset();
        if (auto written = write_or_undo(manager, *state, record, before); !written) {
            restore_retry(*state, id, retry_before);
            return written;  // the partial files stay, so the download can still resume
        }
        state->names.note(record);  // a finished download holds its name again
        // Its file is no longer the finished one: the next finish marks what it saves then.
        if (auto* extra = state->find_state(id); extra != nullptr && extra->finished_mark) {
            extra->finished_mark.reset();
            auto db = manager.db.lock();
            (void)delete_finished_marks(*db, std::span(&id, 1));  // refused: the finish replaces it
        }
        // The old progress goes off the lock and off the caller's thread; the download starts
        // only once it is gone, so that no new run resumes from it. Until then its files are
        // the deletion's, as a move's are the move's: no rename, move or other restart takes
        // them, and a removal with its files leaves them to the end of the deletion.
        state->work[id].dropping = true;
        hold_back_while(manager, *state, id, {record.save_dir},
                        [weak = manager.weak_from_this(), id,
                         partial = plan_file_deletion(std::span(&record, 1), state->records, false,
                                                      nullptr, &state->names)] {
                            (void)delete_planned_files(partial);
                            if (const auto alive = weak.lock()) {
                                end_drop(alive, id);
                            }
                        });
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_scheduled(Manager& manager, std::int64_t id, bool scheduled) {
    if (!manager.state.lock()->records.contains(id)) {
        return std::unexpected(no_download(id));
    }
    return set_scheduled_downloads(manager, std::span(&id, 1), scheduled);
}

std::expected<void, Error> set_speed_limit(Manager& manager, std::int64_t id,
                                           std::int64_t bytes_per_second) {
    if (!manager.state.lock()->records.contains(id)) {
        return std::unexpected(no_download(id));
    }
    return set_speed_limits(manager, std::span(&id, 1), bytes_per_second);
}

}  // namespace quillmar::engine
