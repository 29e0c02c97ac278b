#include "engine/manager/row_writes.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/held_folder.hpp"
#include "core/async/runtime.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/queue.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

namespace {

// The row of one download with another try at its withheld headers; their failure leaves
// them withheld and is no failure of the row.
std::expected<void, Error> write_one(Manager& manager, ManagerState& st,
                                     sqlite::Connection& connection, const DownloadRecord& record) {
    if (auto written = update_download_row(connection, record); !written) {
        return written;
    }
    if (auto* extra = st.find_state(record.id); extra != nullptr && extra->headers_withheld) {
        const std::vector<HttpHeader> none;
        auto withheld = update_download_headers(
            connection, record.id, extra->headers ? *extra->headers : none, manager.protection);
        if (withheld && !*withheld) {
            extra->headers_withheld = false;
        }
    }
    return {};
}

// What waited for a row that has landed as `landed`.
void after_landing(Manager& manager, ManagerState& st, sqlite::Connection& connection,
                   PendingRow& pending, const DownloadRecord& landed) {
    // Whatever became of the download since, its row no longer names the .ts. The resume state
    // goes only while the row says completed: a download restarted meanwhile needs it again,
    // and a removed one's paths may be another download's by now.
    const bool finished =
        landed.status == DownloadStatus::completed && st.records.contains(landed.id);
    drop_leftovers_later(
        manager, st, landed.id, finished ? std::move(pending.state_file) : std::nullopt,
        finished ? pending.state_identity : std::nullopt, std::move(pending.converted_input));
    if (!finished) {
        return;
    }
    if (pending.forget_headers) {
        // A completed download forgets the headers a browser handed over. Only after its row
        // says completed: a crash in between must not leave an unfinished row without them.
        (void)update_download_headers(connection, landed.id, {}, manager.protection);
    }
}

// Off the lock: the resume state a finished run left, if it is still that file.
void drop_state_file(const std::filesystem::path& path, const FileIdentity& identity) {
    const auto folder = base::HeldFolder::open(path.has_parent_path() ? path.parent_path() : ".");
    if (folder && delete_regular_file_at(folder->fd(), path.filename().string(), identity)) {
        (void)folder->sync();  // one a power cut brings back, the next start removes
    }
}

// The newest snapshot of the download becomes its pending row, with what `landing` adds to
// what an older one waits for.
void make_pending(ManagerState& st, const DownloadRecord& record, PendingRow landing) {
    PendingRow& pending = st.pending_rows[record.id];
    pending.record = record;
    if (landing.state_file) {
        pending.state_file = std::move(landing.state_file);
        pending.state_identity = landing.state_identity;
    }
    pending.forget_headers = pending.forget_headers || landing.forget_headers;
    if (landing.converted_input) {
        pending.converted_input = std::move(landing.converted_input);
    }
}

// Every pending row now, or by a task a moment later.
bool save_pending_rows(Manager& manager, ManagerState& st, sqlite::Connection& connection) {
    if (manager.write_pending_rows(st, connection)) {
        return true;
    }
    if (!st.row_writer_armed) {
        st.row_writer_armed = true;
        manager.runtime.spawn(write_rows_later(manager.weak_from_this()));
    }
    return false;
}

}  // namespace

void hold_back_while(Manager& manager, ManagerState& st, std::optional<std::int64_t> hold,
                     std::vector<std::string> folders, std::function<void()> job) {
    if (hold) {
        st.leftovers_pending.insert(*hold);
    }
    post_file_job(manager, folders, [weak = manager.weak_from_this(), hold, job = std::move(job)] {
        job();
        if (const auto alive = weak.lock(); alive && hold) {
            end_hold(*alive, *hold);
        }
    });
}

void end_hold(Manager& manager, std::int64_t id) {
    bool waits = false;
    {
        auto st = manager.state.lock();
        if (const auto found = st->leftovers_pending.find(id);
            found != st->leftovers_pending.end()) {
            st->leftovers_pending.erase(found);
        }
        const auto record = st->records.find(id);
        waits = !st->leftovers_pending.contains(id) && record != st->records.end() &&
                record->second.status == DownloadStatus::queued;
    }
    // Only a start changes what the list shows.
    if (waits && pump_queue(manager)) {
        manager.notify_downloads_changed();
    }
}

void drop_leftovers_later(Manager& manager, ManagerState& st, std::optional<std::int64_t> hold,
                          std::optional<std::filesystem::path> state_file,
                          std::optional<FileIdentity> identity,
                          std::shared_ptr<ConvertedInput> converted) {
    if (!identity) {
        state_file.reset();  // not looked at when the run ended: the next start removes it
    }
    if (!state_file && !converted) {
        return;
    }
    std::vector<std::string> folders;
    if (state_file) {
        folders.push_back(state_file->parent_path().string());
    } else if (const auto found = hold ? st.records.find(*hold) : st.records.end();
               found != st.records.end()) {
        folders.push_back(found->second.save_dir);
    }
    hold_back_while(
        manager, st, hold, std::move(folders),
        [state_file = std::move(state_file), identity, converted = std::move(converted)] {
            if (converted) {
                converted->finish();
            }
            if (state_file) {
                drop_state_file(*state_file, *identity);
            }
        });
}

std::expected<void, Error> Manager::write_row(ManagerState& st, sqlite::Connection& connection,
                                              const DownloadRecord& record) {
    const DownloadRecord* one = &record;
    return write_rows(st, connection, std::span(&one, 1));
}

std::expected<void, Error> Manager::write_rows(
    ManagerState& st, sqlite::Connection& connection,
    std::span<const DownloadRecord* const> records,
    const std::function<std::expected<void, Error>()>& also) {
    auto written = sqlite::in_savepoint(connection, [&]() -> std::expected<void, Error> {
        for (const DownloadRecord* record : records) {
            if (auto row = write_one(*this, st, connection, *record); !row) {
                return row;
            }
        }
        return also ? also() : std::expected<void, Error>{};
    });
    if (!written) {
        return written;
    }
    // These rows are newer than what was pending for them. A record may be the pending row
    // itself (write_pending_rows): its node lives until after_landing returns.
    for (const DownloadRecord* record : records) {
        if (auto older = st.pending_rows.extract(record->id)) {
            after_landing(*this, st, connection, older.mapped(), *record);
        }
    }
    return {};
}

bool Manager::save_row(ManagerState& st, sqlite::Connection& connection,
                       const DownloadRecord& record, PendingRow landing) {
    make_pending(st, record, std::move(landing));
    return save_pending_rows(*this, st, connection);
}

bool Manager::save_rows(ManagerState& st, sqlite::Connection& connection,
                        std::span<const DownloadRecord* const> records) {
    for (const DownloadRecord* record : records) {
        make_pending(st, *record, {});
    }
    return save_pending_rows(*this, st, connection);
}

std::expected<void, Error> Manager::write_pending_rows(ManagerState& st,
                                                       sqlite::Connection& connection) {
    // A removed download's row has nothing left to update, and nothing of it waits any more.
    // Its conversion is settled all the same: the row will never name the .ts again.
    std::erase_if(st.pending_rows, [&](auto& entry) {
        if (st.records.contains(entry.first)) {
            return false;
        }
        drop_leftovers_later(*this, st, std::nullopt, std::nullopt, std::nullopt,
                             std::move(entry.second.converted_input));
        return true;
    });
    if (st.pending_rows.empty()) {
        return {};
    }
    std::vector<const DownloadRecord*> records;
    records.reserve(st.pending_rows.size());
    for (const auto& [id, pending] : st.pending_rows) {
        records.push_back(&pending.record);
    }
    return write_rows(st, connection, records);
}

asio::awaitable<void> write_rows_later(std::weak_ptr<Manager> weak) {
    core::Duration pause = kRowRetryFirst;
    for (;;) {
        co_await core::sleep_for(pause);
        const auto manager = weak.lock();
        if (!manager) {
            co_return;
        }
        {
            auto st = manager->state.lock();
            auto db = manager->db.lock();
            if (manager->write_pending_rows(*st, *db)) {
                st->row_writer_armed = false;
                co_return;
            }
        }
        pause = std::min(pause * 2, kRowRetryLongest);
    }
}

asio::awaitable<bool> write_pending_rows_within(Manager& manager, core::Duration limit,
                                                core::Duration step) {
    const core::SteadyTime deadline = core::steady_now() + limit;
    for (;;) {
        {
            auto st = manager.state.lock();
            auto db = manager.db.lock();
            if (manager.write_pending_rows(*st, *db)) {
                co_return true;
            }
        }
        if (core::steady_now() >= deadline) {
            co_return false;
        }
        co_await core::sleep_for(step);
    }
}

}  // namespace quillmar::engine
