#include "engine/manager/open_manager.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "core/http/http_client.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/kept_progress.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/schedule.hpp"
#include "engine/manager/settings_control.hpp"
#include "engine/store/download_store.hpp"
#include "engine/store/finished_marks.hpp"
#include "engine/store/pending_deletions.hpp"
#include "engine/store/settings.hpp"
#include "engine/ytdlp/invocation.hpp"
#include "platform/private_files.hpp"

namespace quillmar::engine {

namespace {
constexpr std::size_t kPowerActionRoom = 4;
constexpr std::int64_t kMinimumGlobalRate = 1024;
constexpr const char* kDatabaseFileSuffixes[] = {"", "-wal", "-shm", "-journal"};

// The database as the start-up leaves it: prepared, its settings read and its rows loaded.
struct OpenedStore {
    sqlite::Connection db;
    Settings settings;
    LoadedDownloads loaded;
};

// Errors: "opening <path>" with SQLite's error as its cause; "reading <path>" with the database
// error of the preparation, the settings row or the load as its cause.
std::expected<OpenedStore, Error> open_store(const base::HeldFolder& data_folder,
                                             const std::filesystem::path& db_path,
                                             std::string_view downloads_dir,
                                             const HeaderProtection& protection) {
    auto db = sqlite::Connection::open(db_path);
    if (!db) {
        return std::unexpected(std::move(db.error()).context("opening " + db_path.string()));
    }
    // Before the first write: SQLite makes the log and the shared memory with the database
    // file's mode. Files an older start left open to others are tightened too.
    for (const char* suffix : kDatabaseFileSuffixes) {
        (void)platform::restrict_to_owner(data_folder, db_path.filename().string() + suffix);
    }
    auto reading = [&](Error error) {
        // The file may be set aside next: as it was found.
        db->keep_files_on_close();
        return std::unexpected(std::move(error).context("reading " + db_path.string()));
    };
    if (auto prepared = prepare_database(*db); !prepared) {
        return reading(std::move(prepared.error()));
    }
    if (auto prepared = prepare_pending_deletions(*db); !prepared) {
        return reading(std::move(prepared.error()));
    }
    if (auto prepared = prepare_finished_marks(*db); !prepared) {
        return reading(std::move(prepared.error()));
    }
    auto settings = load_settings(*db, downloads_dir, protection);
    if (!settings) {
        return reading(std::move(settings.error()));
    }
    auto loaded = load_download_table(*db, protection);
    if (!loaded) {
        return reading(std::move(loaded.error()));
    }
    return OpenedStore{
        .db = std::move(*db), .settings = std::move(*settings), .loaded = std::move(*loaded)};
}

// Moves the database with its log and shared memory to a free dated name beside it and
// returns that name. The log and the shared memory go first: a new database must never meet
// the old log. On failure everything is moved back as far as it can be.
std::expected<std::filesystem::path, Error> set_aside_damaged(
    const std::filesystem::path& db_path) {
    const std::time_t now = std::chrono::system_clock::to_time_t(core::system_now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string stem = db_path.string() + ".damaged-" + stamp;
    constexpr const char* kSuffixes[] = {"-wal", "-shm", "-journal", ""};
    // Free when neither the database nor any of its companions is there under the name. A name
    // that cannot be looked at counts as free: the move then fails and says why.
    auto free_name = [&](const std::string& name) {
        return std::none_of(std::begin(kSuffixes), std::end(kSuffixes), [&](const char* suffix) {
            std::error_code ec;
            return std::filesystem::exists(name + suffix, ec);
        });
    };
    std::string aside = stem;
    for (int n = 1; !free_name(aside); ++n) {
        aside = stem + "-" + std::to_string(n);
    }
    std::vector<std::pair<std::string, std::string>> moved;
    auto move = [&](const std::string& from, const std::string& to) -> std::expected<void, Error> {
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) {
            return {};
        }
        std::filesystem::rename(from, to, ec);
        if (ec) {
            return std::unexpected(
                Error(core::IoError::from_error_code(ec).text()).context("setting aside " + from));
        }
        moved.emplace_back(from, to);
        return {};
    };
    for (const char* suffix : kSuffixes) {
        if (auto done = move(db_path.string() + suffix, aside + suffix); !done) {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                std::error_code ignored;
                std::filesystem::rename(it->second, it->first, ignored);
            }
            return std::unexpected(std::move(done.error()));
        }
    }
    return std::filesystem::path(aside);
}

// What the person is told about rows the load left out.
std::string skipped_rows_notice(const std::vector<SkippedRow>& skipped,
                                const std::filesystem::path& db_path) {
    std::string text =
        skipped.size() == 1
            ? std::string("A download could not be read and is not shown (")
            : std::to_string(skipped.size()) + " downloads could not be read and are not shown (";
    for (std::size_t at = 0; at < skipped.size(); ++at) {
        text += (at > 0 ? "; " : "") + std::string("download ") + std::to_string(skipped[at].id) +
                ": " + skipped[at].reason;
    }
    return text + "). " + (skipped.size() == 1 ? "It stays" : "They stay") + " stored in " +
           db_path.string() + ".";
}

// Under the held `state`: the mark the start-up's look took for `looked`, a download completed
// with none recorded, becomes its own while nothing changed it since (still completed, at the
// same place, with no mark, no work on its files).
void adopt_finished_mark(Manager& manager, ManagerState& state, const DownloadRecord& looked,
                         const std::optional<FileMark>& mark) {
    const auto found = state.records.find(looked.id);
    if (!mark || found == state.records.end() || state.is_busy(looked.id) ||
        found->second.status != DownloadStatus::completed ||
        found->second.save_dir != looked.save_dir || found->second.file_name != looked.file_name) {
        return;
    }
    auto& extra = state.download_state[looked.id];
    if (extra.finished_mark) {
        return;
    }
    extra.finished_mark = mark;
    auto db = manager.db.lock();
    // Refused, it is taken again at the next start.
    (void)save_finished_mark(*db, looked.id, *mark);
}

// What is left of the start-up's look: its own thread's steps, and the folders of finished
// downloads, each looked at as a file job of its own. Whoever ends last says the look is over.
struct LookLeft {
    std::mutex mutex;
    std::size_t parts = 0;
};

void end_look_part(const std::weak_ptr<Manager>& weak, const std::shared_ptr<LookLeft>& left) {
    {
        std::lock_guard lock(left->mutex);
        if (--left->parts > 0) {
            return;
        }
    }
    if (const auto alive = weak.lock()) {
        alive->state.lock()->folders_checked = true;
    }
}

// The start-up's look at the disk, once the list is open: first the moves and renames the last
// run cut short, each download held back until its own is settled, with the pending deletions
// of downloads removed during one of them; then the folders of the downloads it loaded, and what
// the unfinished ones keep (see kept_progress.hpp). The folders of finished downloads, which
// hold those downloads back until they are looked at, are each looked at by a file job of their
// own: a folder on a disk that stopped answering holds up its own downloads alone, never the
// start nor a download elsewhere. A live conversion's folder is never taken for a dead one's
// (it is locked while it works).
void check_folders_later(const std::shared_ptr<Manager>& manager, DownloadRecords records,
                         std::vector<NotedFileMove> moves,
                         std::vector<PendingDeletion> deletions_after_moves,
                         std::unordered_set<std::int64_t> unmarked) {
    std::thread([weak = std::weak_ptr<Manager>(manager), loaded = std::move(records),
                 moves = std::move(moves), deletions = std::move(deletions_after_moves),
                 unmarked = std::make_shared<const std::unordered_set<std::int64_t>>(
                     std::move(unmarked))]() mutable {
        for (const NotedFileMove& entry : moves) {
            settle_interrupted_move(weak, entry, loaded);
        }
        const auto records = std::make_shared<const DownloadRecords>(std::move(loaded));
        if (!deletions.empty()) {
            if (const auto alive = weak.lock()) {
                finish_pending_deletions(alive, std::move(deletions));
            }
        }
        const auto checked = [weak, records](std::int64_t id, const std::optional<FileMark>& mark) {
            if (const auto alive = weak.lock()) {
                bool held_back = false;
                {
                    auto state = alive->state.lock();
                    held_back = state->folders_unchecked.erase(id) > 0 &&
                                state->records.contains(id) &&
                                state->records.at(id).status == DownloadStatus::queued;
                    adopt_finished_mark(*alive, *state, records->at(id), mark);
                }
                if (held_back) {
                    pump_queue(*alive);
                }
            }
        };
        std::vector<FinishedFolder> finished = finished_folders(*records);
        const auto left = std::make_shared<LookLeft>();
        left->parts = finished.size() + 1;
        for (FinishedFolder& folder : finished) {
            const auto alive = weak.lock();
            if (!alive) {
                return;
            }
            const std::vector<std::string> where = {folder.path};
            post_file_job(*alive, where,
                          [weak, records, unmarked, checked, left, folder = std::move(folder)] {
                              drop_finished_state_files(folder, *records, *unmarked, checked);
                              end_look_part(weak, left);
                          });
        }
        drop_stray_state_temporaries(weak, *records);
        show_kept_progress(weak, *records);
        remove_leftover_conversions(*records);
        end_look_part(weak, left);
    }).detach();
}

}  // namespace

std::uint64_t global_limiter_rate(const Settings& settings) {
    if (!settings.limit_speed) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::max(settings.speed_limit, kMinimumGlobalRate));
}

std::expected<OpenedManager, Error> open_manager(std::string_view data_dir,
                                                 std::string_view downloads_dir,
                                                 ManagerOptions options) {
    const std::filesystem::path base_dir(data_dir);
    // Reached by the walk downloads use: with the data folder below one others can change, a
    // link of theirs to a folder of this user's must not make that folder the data folder.
    auto data_folder = platform::make_private_dirs(base_dir);
    if (!data_folder) {
        const std::error_code code = data_folder.error().code();
        Error error(core::IoError::from_error_code(code).text());
        if (code == base::FileErrc::unsafe_link) {
            return std::unexpected(
                std::move(error).context("The data folder " + base_dir.string() + " is refused"));
        }
        return std::unexpected(std::move(error));
    }
    // A folder or list another user made (in a parent open to all) is theirs: what it says,
    // the pending deletions among it, must never act on this user's files.
    if (auto own = platform::check_own(*data_folder, "The data folder"); !own) {
        return std::unexpected(Error(own.error().what()));
    }
    if (auto own = platform::check_own(*data_folder, "quillmar.db", "The download list"); !own) {
        return std::unexpected(Error(own.error().what()));
    }
    // The folder holds the download list, the settings and the tools: its owner's alone. A file
    // system without permission bits does not stop the start.
    (void)platform::restrict_to_owner(*data_folder);

    // Cookies handed to yt-dlp by a run that crashed would otherwise stay on the disk.
    ytdlp::remove_stale_cookie_files(base_dir);

    const auto db_path = base_dir / "quillmar.db";
    HeaderProtection protection =
        options.protection ? std::move(*options.protection) : HeaderProtection::system();
    auto store = open_store(*data_folder, db_path, downloads_dir, protection);
    std::optional<std::string> notice;
    if (!store && sqlite::check_file(db_path) == sqlite::FileHealth::damaged) {
        // A damaged list must not keep the program from starting: it is kept aside for the
        // person (or a repair tool) and a new one begins.
        auto aside = set_aside_damaged(db_path);
        if (!aside) {
            return std::unexpected(std::move(store.error()));
        }
        notice = "The download list could not be read (" + store.error().one_line() +
                 "), so Quillmar starts with a new list and the default settings. The old "
                 "list is kept as " +
                 aside->string() + ".";
        store = open_store(*data_folder, db_path, downloads_dir, protection);
    }
    if (!store) {
        return std::unexpected(std::move(store.error()));
    }
    if (!store->loaded.skipped.empty()) {
        notice = skipped_rows_notice(store->loaded.skipped, db_path);
    }
    // From here on the connection is used under the manager's locks: it never waits for
    // another connection (see manager.hpp).
    store->db.set_busy_timeout(std::chrono::milliseconds(0));
    auto& db = store->db;
    auto& loaded = store->loaded;
    // A value stored out of range (by hand, or by an older version) would otherwise run, say,
    // 50 downloads at once while the settings screen offers 1 to 10.
    Settings settings = normalize_settings(std::move(store->settings));
    // Files a removal had still to delete when the program ended. Unreadable, they stay.
    auto pending_deletions = load_pending_deletions(db);
    // Moves and renames a crash cut short: read now, settled on the start-up's thread, their
    // downloads held back until then. A pending deletion of a download removed during one of
    // them waits for it: its files are to be where the deletion looks.
    std::vector<NotedFileMove> interrupted_moves = load_interrupted_moves(db);
    std::vector<PendingDeletion> deletions_after_moves;
    if (pending_deletions) {
        auto& now = *pending_deletions;
        const auto waits = [&](const PendingDeletion& deletion) {
            return std::ranges::any_of(interrupted_moves, [&](const NotedFileMove& entry) {
                return entry.move.id == deletion.record.id;
            });
        };
        for (auto it = now.begin(); it != now.end();) {
            if (waits(*it)) {
                deletions_after_moves.push_back(std::move(*it));
                it = now.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::unique_ptr<core::Runtime> runtime;
    try {
        runtime = std::make_unique<core::Runtime>(options.runtime);
    } catch (const std::exception& failure) {
        return std::unexpected(Error(failure.what()));
    }

    auto [changed_tx, changed_rx] = core::Watch<std::monostate>::channel();
    auto [power_tx, power_rx] = core::Broadcast<PowerAction>::channel(kPowerActionRoom);
    auto limiter = core::SpeedLimiter::create(global_limiter_rate(settings));

    // A stored proxy that cannot be used never stops the start-up: go without it.
    auto client = core::build_http_client(settings.proxy);
    if (!client) {
        client = core::build_http_client(std::nullopt);
        if (!client) {
            return std::unexpected(Error(client.error().to_string()));
        }
    }

    ManagerState state;
    state.settings = std::move(settings);
    state.records = std::move(loaded.records);
    // The marks of the completed downloads' files; those without one (completed by a version
    // that kept none) are looked at with their folders. Unreadable, all are looked at.
    auto loaded_marks = load_finished_marks(db);
    const auto marks = loaded_marks ? std::move(*loaded_marks) : std::map<std::int64_t, FileMark>{};
    std::unordered_set<std::int64_t> unmarked;
    for (const auto& [id, record] : state.records) {
        if (record.status == DownloadStatus::completed) {
            state.folders_unchecked.insert(id);
            if (const auto mark = marks.find(id); mark != marks.end()) {
                state.download_state[id].finished_mark = mark->second;
            } else {
                unmarked.insert(id);
            }
        }
    }
    for (const NotedFileMove& entry : interrupted_moves) {
        if (state.records.contains(entry.move.id)) {
            auto& work = state.work[entry.move.id];
            work.moving = true;
            work.settling = true;
            // Until it is settled its files may take the new name: no new download does.
            state.names_in_work.reserve(entry.move.id, entry.move.to_dir, entry.move.to_name);
        }
    }
    DownloadRecords loaded_records = state.records;
    for (auto& [id, headers] : loaded.headers) {
        state.download_state[id].headers = std::move(headers);
    }
    for (const auto id : loaded.headers_withheld) {
        state.download_state[id].headers_withheld = true;
    }

    auto manager = std::make_shared<Manager>(
        *runtime, base_dir, std::move(changed_tx), std::move(limiter), std::move(power_tx),
        std::move(*client), std::move(state), std::move(db), std::move(protection));
    runtime->spawn(schedule_loop(manager));
    check_folders_later(manager, std::move(loaded_records), std::move(interrupted_moves),
                        std::move(deletions_after_moves), std::move(unmarked));
    if (pending_deletions) {
        finish_pending_deletions(manager, std::move(*pending_deletions));
    }
    return OpenedManager{
        .runtime = std::move(runtime), .manager = std::move(manager), .notice = std::move(notice)};
}

}  // namespace quillmar::engine
