#pragma once
// The engine's one shared object and its state.
//
// `Manager` is created by open_manager (engine/manager/open_manager.hpp) and shared by
// reference count: the process-wide slot, the API calls and the engine's tasks hold strong
// references; the schedule loop and the retry timers hold weak ones.
//
// Locks, in this order only: `state` first, then (briefly, inside it) `db`; `client` is locked
// only to copy or replace the handle and never while waiting. Nothing is awaited, slept on or
// sent over the network while `state` or `db` is held, and the database is never waited on:
// once the start-up is over the connection fails at once when another connection holds the
// database. A row the engine writes for itself (save_row) then stays pending and is written
// again later, outside the locks' waits (see row_writes.hpp); a change the person asked for
// (write_row) is refused and undone.
//
//     {
//         auto st = manager.state.lock();
//         auto& record = st->records.at(id);
//         record.status = DownloadStatus::paused;
//         auto db = manager.db.lock();                    // after `state`
//         if (!manager.write_row(*st, *db, record)) {     // row + withheld headers
//             ...                                         // undo the change
//         }
//     }
//     pump_queue(manager);                                // without `state`
//     manager.notify_downloads_changed();                 // last
//
// Thread affinity: any thread; every member is safe to use concurrently through its lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/broadcast.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/async/watch.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/hls/memory_pool.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/reserved_names.hpp"
#include "engine/manager/speed_sample.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/header_protection.hpp"
#include "engine/store/records.hpp"
#include "engine/store/settings.hpp"
#include "engine/store/sqlite.hpp"

namespace quillmar::core {
class HttpClient;
class Runtime;
}  // namespace quillmar::core

namespace quillmar::engine {

class ConvertedInput;

// A value behind a blocking mutex. lock() returns a guard through which the value is reached.
template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
      public:
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        // Releases early; the guard must not be used afterwards.
        void unlock() { lock_.unlock(); }

      private:
        friend class Guarded;
        Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Lock lock() { return Lock(mutex_, value_); }

  private:
    std::mutex mutex_;
    T value_;
};

using DownloadRecords = std::map<std::int64_t, DownloadRecord>;

// What the manager keeps beside the record of a download in the list. Dropped in one erase
// when the download leaves the list.
struct DownloadState {
    // Request headers; none when the download has none.
    std::optional<std::vector<HttpHeader>> headers;
    // The non-empty headers could not be protected: their column holds NULL and the list lives
    // only here until a later row write protects it (Manager::write_row).
    bool headers_withheld = false;
    // Queued by the schedule's start; its stop sends it back.
    bool started_by_schedule = false;
    // Automatic retries used since the last manual start; every failure creates the count.
    std::optional<std::uint32_t> retry_attempts;
    // Unix milliseconds of the pending automatic retry; present exactly while one is pending.
    std::optional<std::int64_t> retry_deadline;
    // A completed download's file as it saved it (the `finished_marks` table holds it too):
    // checksum, rename, move and removal act on the file at its name only while it carries
    // this mark. None for a download completed by a version that kept no marks until the
    // start-up's look takes one, and for one whose finished file was not its own to mark.
    std::optional<FileMark> finished_mark;
};

// Work under way on a download: a run, or a move or rename of its files, never both. It
// outlives the download's removal until the work ends, and whoever ends it extracts it in one
// step.
struct DownloadWork {
    // Present while the run task runs; the token stops it (pause, schedule stop, shutdown,
    // removal).
    std::optional<core::CancellationToken> run;
    // The run's own limiter and speed sample.
    core::SpeedLimiterHandle limiter;
    std::optional<SpeedSample> progress;
    bool stopped_by_schedule = false;
    // Restarted while its run was stopping: the restart happens once the run has ended.
    bool restart_when_ended = false;
    bool converting = false;
    // Its files are being moved or renamed (move_download, rename_download).
    bool moving = false;
    // With `moving`: the work is a rename, not a move.
    bool renaming = false;
    // Its restart is deleting its old partial data (restart_download); it starts only after.
    bool dropping = false;
    // With `moving`: a move or rename the last run left cut short, held from the start until
    // the start-up's thread has settled its files; nothing looks at its folders meanwhile.
    bool settling = false;
    // Removed with its files during the work; whoever ends the work has them deleted
    // (plan_deletion, post_deletion), its finished file only while it carries `removed_mark`
    // (where the work left it another identity, the one the work gave it).
    std::optional<DownloadRecord> pending_removal;
    std::optional<FileMark> removed_mark;
};

// A row that the database refused (held by another program, a full disk...), kept until it
// lands: the newest snapshot of the download, with what waits for it.
struct PendingRow {
    DownloadRecord record;
    // A finished run's resume state: it goes once the row says completed, so that a crash
    // before then finds the download finished instead of fetching it again.
    std::optional<std::filesystem::path> state_file;
    // The resume state file as the run left it: only that file goes, never a newer run's that
    // took its name since.
    std::optional<FileIdentity> state_identity;
    // The headers column is cleared once the row says completed.
    bool forget_headers = false;
    // The .ts a conversion made the download's .mp4 from: it goes once the row names the .mp4.
    std::shared_ptr<ConvertedInput> converted_input;
};

// All mutable state of the manager, behind `Manager::state`. Keyed by download id.
struct ManagerState {
    Settings settings;
    DownloadRecords records;
    // The names the unfinished records hold: see FileNameIndex for who must note what.
    FileNameIndex names;
    // The names of removed downloads whose files are still to be deleted: unique_file_name
    // hands none of them out.
    ReservedNames reserved_names;
    // The names that moves and renames under way give their downloads' files: until the row
    // names them, unique_file_name hands none of them out either.
    ReservedNames names_in_work;
    std::map<std::int64_t, DownloadState> download_state;
    std::map<std::int64_t, DownloadWork> work;
    bool when_done_by_schedule = false;
    PowerAction when_done_action = PowerAction::nothing;
    // Set by the engine shutdown: from then on nothing new starts (pump, retry timers).
    bool shutting_down = false;
    // Rows not written yet, by id; one snapshot each, so an older one never lands after a newer.
    std::map<std::int64_t, PendingRow> pending_rows;
    // A task writes the pending rows again later (write_rows_later).
    bool row_writer_armed = false;
    // Completed downloads whose folders the start-up has not looked at yet: none of them starts
    // again until then, so that the look never takes a new run's resume state for a stale one.
    std::unordered_set<std::int64_t> folders_unchecked;
    // The start-up's look at the loaded downloads' folders has ended.
    bool folders_checked = false;
    // Downloads whose finished run's leftovers (its resume state, the .ts of a conversion) are
    // still to go, off the state lock (drop_leftovers_later): none of them starts again until
    // then, so that no leftover is taken for a new run's file or removed under it. An id is in
    // it once per removal under way.
    std::unordered_multiset<std::int64_t> leftovers_pending;

    // The download's state, or null when it has none.
    DownloadState* find_state(std::int64_t id);
    const DownloadState* find_state(std::int64_t id) const;
    // The work under way on the download, or null.
    DownloadWork* find_work(std::int64_t id);
    const DownloadWork* find_work(std::int64_t id) const;
    bool is_running(std::int64_t id) const;
    // Running, and told to stop (paused, stopped by the schedule or the shutdown): the list may
    // say paused already while its last writes still wait for its disk.
    bool is_stopping(std::int64_t id) const;
    // Running, having its files moved or renamed, or its old data deleted by a restart.
    bool is_busy(std::int64_t id) const;
    // Why download `id` cannot be changed now, or none when it is not busy. A running one is
    // to be paused "before <doing>" ("restarting it"); one that is stopping, or busy with file
    // work, is to wait.
    std::optional<Error> busy_error(std::int64_t id, std::string_view doing) const;
    std::size_t running_count() const;
    // Some download waits for an automatic retry.
    bool retry_pending() const;
    // Withdraws the automatic retry and, with `attempts`, its count too.
    void clear_retry(std::int64_t id, bool attempts);
};

// The shared HTTP client behind a read-write lock: readers copy the handle, a settings update
// replaces it.
class ClientCell {
  public:
    ClientCell();
    explicit ClientCell(core::HttpClient client);
    ~ClientCell();
    core::HttpClient copy() const;
    void replace(core::HttpClient client);

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const core::HttpClient> client_;
};

class Manager : public std::enable_shared_from_this<Manager> {
  public:
    // Every engine task is spawned through it; the runs' file work uses its blocking pool, work
    // that may wait on a person's disk its disk queue (file_jobs.hpp). It outlives the
    // manager's tasks (the slot keeps both for the life of the process).
    core::Runtime& runtime;
    // The data folder (holds quillmar.db; base of `tools` and `native-messaging`).
    const std::filesystem::path base_dir;
    // Bumped after every change the download list shows; subscribe() for a receiver.
    core::WatchSender<std::monostate> downloads_changed;
    // The global speed limit, charged by every download beside its own limiter.
    const core::SpeedLimiterHandle limiter;
    // The when-done action when it fires; room for 4 values.
    core::BroadcastSender<PowerAction> power_actions;
    ClientCell client;
    // What the HLS downloads hold of segment bodies, together: one budget however many run.
    const std::shared_ptr<core::hls::HlsMemoryPool> hls_memory =
        std::make_shared<core::hls::HlsMemoryPool>();
    Guarded<ManagerState> state;
    Guarded<sqlite::Connection> db;
    // How stored request headers are protected (the platform's service; tests may refuse).
    const HeaderProtection protection;

    Manager(core::Runtime& runtime, std::filesystem::path base_dir,
            core::WatchSender<std::monostate> downloads_changed, core::SpeedLimiterHandle limiter,
            core::BroadcastSender<PowerAction> power_actions, core::HttpClient client,
            ManagerState state, sqlite::Connection db, HeaderProtection protection);
    ~Manager();

    // Wakes every download-list subscriber. Safe from any thread, with or without locks.
    void notify_downloads_changed();

    // For a change the person asked for: update_download_row for the record, then, when the
    // download's headers are withheld, another attempt to store them protected; never waits on
    // the database. On success an older pending row of the download is done with; on failure
    // nothing of this write stays pending and the caller undoes its change. Called with `state`
    // and `db` held.
    std::expected<void, Error> write_row(ManagerState& state, sqlite::Connection& db,
                                         const DownloadRecord& record);
    // write_row for several records in one transaction, together with `also` (more statements
    // of the same change): all of it lands or none.
    std::expected<void, Error> write_rows(
        ManagerState& state, sqlite::Connection& db, std::span<const DownloadRecord* const> records,
        const std::function<std::expected<void, Error>()>& also = {});
    // For a change the engine made itself, which memory keeps whatever the database says: the
    // row becomes pending (with `landing`'s state file and headers to forget, added to what an
    // older pending row of the download waits for), then every pending row is written. What
    // the database refuses stays pending and is written again with the next save, by a task a
    // moment later, and at shutdown. True when everything landed now.
    bool save_row(ManagerState& state, sqlite::Connection& db, const DownloadRecord& record,
                  PendingRow landing = {});
    // save_row for several records, written together in one transaction.
    bool save_rows(ManagerState& state, sqlite::Connection& db,
                   std::span<const DownloadRecord* const> records);
    // Every pending row in one transaction, without waiting on the database.
    std::expected<void, Error> write_pending_rows(ManagerState& state, sqlite::Connection& db);
};

// "no download <id>": the error of an operation on an id the manager does not know.
Error no_download(std::int64_t id);

// "<what> \"<folder>\" is not a full path": the error of an operation given a folder that is
// not a full path (is_full_path), e.g. "the folder" or "the download folder".
Error not_a_full_path(std::string_view what, std::string_view folder);

// The name download `id` gets for `wanted` in `folder`: unique_file_name through the state's
// name index, past the names reserved for files still to be deleted and those that moves and
// renames under way give their files. An existing download's
// choice is noted as its own, so call it with `state` held, in the same hold in which its record
// takes the name; a new download (id 0) is noted by whoever enters it.
// With `searches`, the names of a batch of new downloads chosen in one hold of `state` (see
// NameSearches). The disk is looked at only through `on_disk`, a listing taken before `state`
// was locked; without it only the records decide (for a run that tests the disk itself).
std::string unique_file_name(ManagerState& state, std::int64_t id, std::string_view folder,
                             std::string_view wanted, NameSearches* searches = nullptr,
                             const NamesOnDisk* on_disk = nullptr);

// A copy of the current settings, taken under `state`. Never fails.
Settings snapshot_settings(Manager& manager);

// category_save_dir with the current settings. Locks the manager's state itself: never call it
// with the state lock held.
std::string category_save_dir(Manager& manager, Category category);

}  // namespace quillmar::engine
