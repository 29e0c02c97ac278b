#include "engine/manager/bulk.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

#include "core/async/clock.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/row_writes.hpp"
#include "engine/store/download_store.hpp"
#include "engine/store/finished_marks.hpp"
#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

namespace {

// A record as it was before the batch changed it, with its automatic-retry entries, so that a
// refused transaction can put everything back.
struct Before {
    DownloadRecord record;
    std::optional<std::uint32_t> retry_attempts;
    std::optional<std::int64_t> retry_deadline;
};

Before before_change(const ManagerState& state, const DownloadRecord& record) {
    Before before{.record = record};
    if (const auto* extra = state.find_state(record.id)) {
        before.retry_attempts = extra->retry_attempts;
        before.retry_deadline = extra->retry_deadline;
    }
    return before;
}

void undo(ManagerState& state, const std::vector<Before>& changed) {
    for (const Before& before : changed) {
        state.records.insert_or_assign(before.record.id, before.record);
        if (auto* extra = state.find_state(before.record.id)) {
            extra->retry_attempts = before.retry_attempts;
            extra->retry_deadline = before.retry_deadline;
        }
    }
}

// The ids in their order, each once: a batch that lists a download twice changes it once.
std::vector<std::int64_t> each_once(std::span<const std::int64_t> ids) {
    std::vector<std::int64_t> once;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : ids) {
        if (seen.insert(id).second) {
            once.push_back(id);
        }
    }
    return once;
}

// Writes the rows of the changed records in one transaction; when the store refuses, every
// record goes back to what it was, so memory keeps saying what the rows say.
std::expected<void, Error> write_all(Manager& manager, ManagerState& state,
                                     const std::vector<Before>& changed) {
    if (changed.empty()) {
        return {};
    }
    std::vector<const DownloadRecord*> records;
    records.reserve(changed.size());
    for (const Before& before : changed) {
        records.push_back(&state.records.at(before.record.id));
    }
    auto db = manager.db.lock();
    auto written = manager.write_rows(state, *db, records);
    if (!written) {
        undo(state, changed);
    }
    return written;
}

// Under the held `state`: each listed download that `apply` changes (it says so) is kept with
// what it was before, and their rows are written in one transaction, or everything goes back.
// Ids without a download are skipped.
template <class Apply>
std::expected<std::vector<Before>, Error> change_each(Manager& manager, ManagerState& state,
                                                      std::span<const std::int64_t> ids,
                                                      Apply apply) {
    std::vector<Before> changed;
    for (const std::int64_t id : each_once(ids)) {
        const auto found = state.records.find(id);
        if (found == state.records.end()) {
            continue;
        }
        Before before = before_change(state, found->second);
        if (apply(found->second)) {
            changed.push_back(std::move(before));
        }
    }
    if (auto written = write_all(manager, state, changed); !written) {
        return std::unexpected(written.error());
    }
    return changed;
}

}  // namespace

std::vector<std::expected<std::int64_t, Error>> enter_new_downloads(
    Manager& manager, std::vector<NewDownload> downloads) {
    std::vector<std::expected<std::int64_t, Error>> results;
    results.reserve(downloads.size());
    for (const NewDownload& download : downloads) {
        if (is_full_path(download.record.save_dir)) {
            results.emplace_back(0);
        } else {
            results.emplace_back(
                std::unexpected(not_a_full_path("the folder", download.record.save_dir)));
        }
    }
    // Each folder listed once, before the lock: one that stopped answering holds up this
    // call alone.
    NamesOnDisk on_disk;
    for (std::size_t at = 0; at < downloads.size(); ++at) {
        if (results[at]) {
            on_disk.look(downloads[at].record.save_dir);
        }
    }
    bool entered = false;
    {
        auto state = manager.state.lock();
        const std::int64_t added_at = core::unix_millis_now();
        std::vector<std::int64_t> ids;
        auto db = manager.db.lock();
        // The records enter the map as their rows are inserted, so that each name is chosen
        // past those before it; a refused transaction takes them out again.
        NameSearches searches;
        auto inserted = sqlite::in_transaction(*db, [&]() -> std::expected<void, Error> {
            for (std::size_t at = 0; at < downloads.size(); ++at) {
                if (!results[at]) {
                    continue;
                }
                DownloadRecord& record = downloads[at].record;
                record.file_name = unique_file_name(*state, 0, record.save_dir, record.file_name,
                                                    &searches, &on_disk);
                record.added_at = added_at;
                auto done = insert_download(*db, record, downloads[at].headers, manager.protection);
                if (!done) {
                    return std::unexpected(std::move(done.error()));
                }
                record.id = done->id;
                ids.push_back(record.id);
                results[at] = record.id;
                state->names.note(record);
                state->records.insert_or_assign(record.id, record);
                if (!downloads[at].headers.empty()) {
                    auto& extra = state->download_state[record.id];
                    extra.headers = std::move(downloads[at].headers);
                    extra.headers_withheld = done->headers_withheld;
                }
            }
            return {};
        });
        if (!inserted) {
            for (const std::int64_t id : ids) {
                state->records.erase(id);
                state->download_state.erase(id);
            }
            for (auto& result : results) {
                if (result) {
                    result = std::unexpected(inserted.error());
                }
            }
        }
        entered = !ids.empty() && inserted.has_value();
    }
    if (entered) {
        pump_queue(manager);
        manager.notify_downloads_changed();
    }
    return results;
}

std::expected<void, Error> pause_downloads(Manager& manager, std::span<const std::int64_t> ids) {
    {
        auto state = manager.state.lock();
        std::vector<core::CancellationToken> stops;
        std::vector<DownloadRecord*> stopping;
        std::vector<Before> changed;
        for (const std::int64_t id : each_once(ids)) {
            const auto found = state->records.find(id);
            if (auto* work = state->find_work(id); work != nullptr && work->run) {
                stops.push_back(*work->run);
                if (found != state->records.end() &&
                    found->second.status == DownloadStatus::downloading) {
                    stopping.push_back(&found->second);
                }
                continue;
            }
            if (found == state->records.end()) {
                continue;
            }
            DownloadRecord& record = found->second;
            const auto* extra = state->find_state(id);
            const bool had_retry = extra != nullptr && extra->retry_deadline.has_value();
            if (!had_retry && record.status != DownloadStatus::queued &&
                record.status != DownloadStatus::scheduled) {
                continue;
            }
            changed.push_back(before_change(*state, record));
            record.status = DownloadStatus::paused;
            state->clear_retry(id, false);
        }
        if (auto written = write_all(manager, *state, changed); !written) {
            return written;
        }
        // The running ones say paused at once, in the list and (as a row the engine writes for
        // itself, which never fails the pause) the store: their last write may wait on a disk
        // for a while yet, and the run's end keeps what this says.
        if (!stopping.empty()) {
            std::vector<const DownloadRecord*> rows;
            for (DownloadRecord* record : stopping) {
                record->status = DownloadStatus::paused;
                rows.push_back(record);
            }
            auto db = manager.db.lock();
            (void)manager.save_rows(*state, *db, rows);
        }
        // Last, and still under the lock: the runs record their stop, and pump the queue, only
        // after every other download of the batch is paused.
        for (auto& stop : stops) {
            stop.cancel();
        }
        if (changed.empty() && stopping.empty()) {
            return {};
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> resume_downloads(Manager& manager, std::span<const std::int64_t> ids) {
    {
        auto state = manager.state.lock();
        auto changed = change_each(manager, *state, ids, [&](DownloadRecord& record) {
            if (record.status != DownloadStatus::paused &&
                record.status != DownloadStatus::scheduled &&
                record.status != DownloadStatus::failed) {
                return false;
            }
            record.status = DownloadStatus::queued;
            record.error.reset();
            state->clear_retry(record.id, true);
            return true;
        });
        if (!changed) {
            return std::unexpected(changed.error());
        }
        if (changed->empty()) {
            return {};
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_scheduled_downloads(Manager& manager,
                                                   std::span<const std::int64_t> ids,
                                                   bool scheduled) {
    {
        auto state = manager.state.lock();
        auto changed = change_each(manager, *state, ids, [&](DownloadRecord& record) {
            const DownloadStatus status = record.status;
            if (scheduled &&
                (status == DownloadStatus::queued || status == DownloadStatus::paused ||
                 status == DownloadStatus::failed)) {
                record.status = DownloadStatus::scheduled;
            } else if (!scheduled && status == DownloadStatus::scheduled) {
                record.status = DownloadStatus::paused;
            } else {
                return false;
            }
            record.error.reset();
            state->clear_retry(record.id, false);
            return true;
        });
        if (!changed) {
            return std::unexpected(changed.error());
        }
        if (changed->empty()) {
            return {};
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<void, Error> set_speed_limits(Manager& manager, std::span<const std::int64_t> ids,
                                            std::int64_t bytes_per_second) {
    const std::int64_t limit = bytes_per_second > 0 ? bytes_per_second : 0;
    {
        auto state = manager.state.lock();
        auto changed = change_each(manager, *state, ids, [&](DownloadRecord& record) {
            record.speed_limit = limit;
            return true;
        });
        if (!changed) {
            return std::unexpected(changed.error());
        }
        if (changed->empty()) {
            return {};
        }
        // Running downloads slow down or speed up at once.
        for (const Before& before : *changed) {
            if (auto* work = state->find_work(before.record.id); work != nullptr && work->limiter) {
                if (work->limiter->rate() != static_cast<std::uint64_t>(limit) && work->progress) {
                    work->progress->limit_changed();
                }
                work->limiter->set_rate(static_cast<std::uint64_t>(limit));
            }
        }
    }
    manager.notify_downloads_changed();
    return {};
}

std::expected<RemovedFiles, Error> take_out_downloads(Manager& manager,
                                                      std::span<const std::int64_t> ids,
                                                      bool delete_files) {
    RemovedFiles left;
    {
        auto state = manager.state.lock();
        std::vector<std::int64_t> listed;
        for (const std::int64_t id : each_once(ids)) {
            if (state->records.contains(id)) {
                listed.push_back(id);
            }
        }
        if (listed.empty()) {
            return left;
        }
        // The finished files by the marks taken when they were saved: only these go, now or at
        // the next start. Nothing here looks at a disk: a folder that stopped answering holds up
        // the deletion alone, not the state lock.
        FinishedFiles finished;
        if (delete_files) {
            for (const std::int64_t id : listed) {
                // A download held until the start settles its move is not noted: where its
                // file is, the settling decides, and a crash meanwhile keeps it.
                const DownloadWork* work = state->find_work(id);
                if (state->records.at(id).status != DownloadStatus::completed ||
                    (work != nullptr && work->settling)) {
                    continue;
                }
                const auto* extra = state->find_state(id);
                finished.emplace(
                    id, SavedFile{.mark = extra != nullptr ? extra->finished_mark : std::nullopt});
            }
        }
        // Rows first: a download that left the list while its row stayed would keep running out
        // of the person's reach and come back at the next start. Files to delete are noted in
        // the same transaction, so that a crash before they are gone leaves them to the next
        // start rather than to nobody.
        {
            auto db = manager.db.lock();
            auto removed = sqlite::in_transaction(*db, [&]() -> std::expected<void, Error> {
                for (const std::int64_t id : listed) {
                    if (auto row = delete_download_row(*db, id); !row) {
                        return row;
                    }
                    if (auto mark = delete_finished_marks(*db, std::span(&id, 1)); !mark) {
                        return mark;
                    }
                    if (delete_files) {
                        const auto file = finished.find(id);
                        auto noted = insert_pending_deletion(
                            *db, state->records.at(id),
                            file != finished.end() ? file->second.mark : std::nullopt);
                        if (!noted) {
                            return noted;
                        }
                    }
                }
                return {};
            });
            if (!removed) {
                return std::unexpected(std::move(removed.error()));
            }
        }
        std::vector<DownloadRecord> files;
        for (const std::int64_t id : listed) {
            auto removed = state->records.extract(id);
            const auto* extra = state->find_state(id);
            const std::optional<FileMark> mark =
                extra != nullptr ? extra->finished_mark : std::nullopt;
            state->download_state.erase(id);
            // Its waiting row must not land later: its state file may be a new download's.
            auto waiting = state->pending_rows.extract(id);
            if (!delete_files && !waiting.empty()) {
                // The finished file stays; the resume state beside it now belongs to no one, and
                // the .ts a conversion made its .mp4 from goes with the conversion's note. Both
                // as a file job: a removal without files answers without the disk.
                PendingRow& row = waiting.mapped();
                std::optional<std::filesystem::path> stale;
                // While the run's identity of it is known, only that file (a new run's may take
                // its name meanwhile).
                if (row.state_file && removed.mapped().status == DownloadStatus::completed) {
                    stale = std::move(row.state_file);
                }
                if (stale || row.converted_input) {
                    hold_back_while(manager, *state, std::nullopt, {removed.mapped().save_dir},
                                    [stale = std::move(stale), identity = row.state_identity,
                                     converted = std::move(row.converted_input)] {
                                        if (converted) {
                                            converted->finish();
                                        }
                                        if (stale) {
                                            (void)delete_regular_file(*stale, identity);
                                        }
                                    });
                }
            } else if (!waiting.empty() && waiting.mapped().converted_input) {
                // The download's fate is decided: its file is the .mp4, deleted with the
                // others; the .ts it was made from and the conversion's note go.
                left.folders.push_back(removed.mapped().save_dir);
                left.converted.push_back(std::move(waiting.mapped().converted_input));
            }
            auto* work = state->find_work(id);
            if (work != nullptr && work->run) {
                work->run->cancel();
            }
            if (!delete_files) {
                continue;
            }
            // A run or a move still uses the files: whoever ends it deletes them, where they are
            // by then. Until then no new download takes the name.
            if (state->is_busy(id)) {
                const DownloadRecord& record = removed.mapped();
                state->reserved_names.reserve(id, record.save_dir, record.file_name);
                work->pending_removal = std::move(removed.mapped());
                work->removed_mark = mark;
            } else {
                left.deleted.push_back(id);
                left.folders.push_back(removed.mapped().save_dir);
                files.push_back(std::move(removed.mapped()));
            }
        }
        // Decided here, against the downloads that stay; deleted later, without the lock.
        left.deletion = plan_deletion(*state, files, &finished);
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return left;
}

void delete_removed_files(Manager& manager, RemovedFiles& files) {
    // The .ts first: while the deletion's entries stay, a crash leaves the .mp4 to them.
    for (const auto& input : files.converted) {
        input->finish();
    }
    carry_out_deletion(manager, files.deletion, files.deleted);
}

std::expected<void, Error> remove_downloads(Manager& manager, std::span<const std::int64_t> ids,
                                            bool delete_files) {
    auto left = take_out_downloads(manager, ids, delete_files);
    if (!left) {
        return std::unexpected(std::move(left.error()));
    }
    if (!left->empty()) {
        delete_removed_files(manager, *left);
    }
    return {};
}

}  // namespace quillmar::engine
