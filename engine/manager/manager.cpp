/*
 * Holds the manager's shared pieces and the queries on its state. ClientCell keeps the HTTP client
 * as a shared pointer to const under a shared mutex: readers copy it under a shared lock, and
 * replace builds the new one first and swaps it in under the exclusive lock. ManagerState's
 * queries look up the work and download_state maps by id and treat a missing entry as idle; the
 * free functions build common error texts, choose unique file names under the lock and read
 * settings through a copy.
 */
#include "engine/manager/manager.hpp"

#include <algorithm>
#include <string>

#include "core/http/http_client.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/store/download_store.hpp"

namespace quillmar::engine {

ClientCell::ClientCell() : client_(std::make_shared<const core::HttpClient>()) {}

ClientCell::ClientCell(core::HttpClient client)
    : client_(std::make_shared<const core::HttpClient>(std::move(client))) {}

ClientCell::~ClientCell() = default;

// The copy is returned by value, so callers use it with no lock and unaffected by a later replace.
core::HttpClient ClientCell::copy() const {
    std::shared_lock lock(mutex_);
    return *client_;
}

// Building outside the lock keeps the writer's hold short; the old client, left in `fresh`, is
// released only after the lock is.
void ClientCell::replace(core::HttpClient client) {
    auto fresh = std::make_shared<const core::HttpClient>(std::move(client));
    std::unique_lock lock(mutex_);
    client_.swap(fresh);
}

Manager::Manager(core::Runtime& runtime_, std::filesystem::path base_dir_,
                 core::WatchSender<std::monostate> downloads_changed_,
                 core::SpeedLimiterHandle limiter_,
                 core::BroadcastSender<PowerAction> power_actions_, core::HttpClient client_,
                 ManagerState state_, sqlite::Connection db_, HeaderProtection protection_)
    : runtime(runtime_)
    , base_dir(std::move(base_dir_))
    , downloads_changed(std::move(downloads_changed_))
    , limiter(std::move(limiter_))
    , power_actions(std::move(power_actions_))
    , client(std::move(client_))
    , state(std::move(state_))
    , db(std::move(db_))
    , protection(std::move(protection_)) {}

Manager::~Manager() = default;

void Manager::notify_downloads_changed() {
    // The value is a monostate, so the modification changes nothing; sending it is the notice to
    // the list's watchers.
    downloads_changed.send_modify([](std::monostate&) {});
}

namespace {

template <class Map>
auto* find_in(Map& map, std::int64_t id) {
    const auto found = map.find(id);
    return found != map.end() ? &found->second : nullptr;
}

}  // namespace

DownloadState* ManagerState::find_state(std::int64_t id) {
    return find_in(download_state, id);
}

const DownloadState* ManagerState::find_state(std::int64_t id) const {
    return find_in(download_state, id);
}

DownloadWork* ManagerState::find_work(std::int64_t id) {
    return find_in(work, id);
}

const DownloadWork* ManagerState::find_work(std::int64_t id) const {
    return find_in(work, id);
}

bool ManagerState::is_running(std::int64_t id) const {
    const auto* found = find_work(id);
    // A run that was cancelled but has not ended still counts as running.
    return found != nullptr && found->run.has_value();
}

bool ManagerState::is_stopping(std::int64_t id) const {
    const auto* found = find_work(id);
    return found != nullptr && found->run.has_value() && found->run->is_cancelled();
}

bool ManagerState::is_busy(std::int64_t id) const {
    const auto* found = find_work(id);
    // A run, a move or a drop of old data each make the download busy; no work entry means not
    // busy.
    return found != nullptr && (found->run || found->moving || found->dropping);
}

// Checked in order run, dropping, moving; `doing` is spliced in, so "renaming it" gives "pause the
// download before renaming it".
std::optional<Error> ManagerState::busy_error(std::int64_t id, std::string_view doing) const {
    const auto* found = find_work(id);
    if (found == nullptr) {
        return std::nullopt;
    }
    if (found->run) {
        // Paused already, as the list says: no pause would help.
        if (found->run->is_cancelled()) {
            return Error("the download is still stopping; try again when that ends");
        }
        return Error("pause the download before " + std::string(doing));
    }
    if (found->dropping) {
        return Error("the download's old data is being deleted; try again when that ends");
    }
    if (found->moving) {
        return Error(found->renaming
                         ? "the download's files are being renamed; try again when that ends"
                         : "the download's files are being moved; try again when that ends");
    }
    return std::nullopt;
}

std::size_t ManagerState::running_count() const {
    // Stopping runs are counted too, since their run is still present.
    return static_cast<std::size_t>(std::count_if(
        work.begin(), work.end(), [](const auto& entry) { return entry.second.run.has_value(); }));
}

bool ManagerState::retry_pending() const {
    return std::any_of(download_state.begin(), download_state.end(),
                       [](const auto& entry) { return entry.second.retry_deadline.has_value(); });
}

// With `attempts` false only the deadline goes and the attempt count stays; an id without extra
// state is left alone.
void ManagerState::clear_retry(std::int64_t id, bool attempts) {
    if (auto* extra = find_state(id)) {
        extra->retry_deadline.reset();
        if (attempts) {
            extra->retry_attempts.reset();
        }
    }
}

Error no_download(std::int64_t id) {
    return Error("no download " + std::to_string(id));
}

// ("save folder", "x") gives: save folder "x" is not a full path.
Error not_a_full_path(std::string_view what, std::string_view folder) {
    return Error(std::string(what) + " \"" + std::string(folder) + "\" is not a full path");
}

std::string unique_file_name(ManagerState& state, std::int64_t id, std::string_view folder,
                             std::string_view wanted, NameSearches* searches,
                             const NamesOnDisk* on_disk) {
    // A name whose files a removal is still to delete is not free yet, nor one that a move or
    // rename under way is giving its download's files.
    const auto reserved = [&](std::string_view candidate) {
        return state.reserved_names.reserved(folder, candidate) ||
               state.names_in_work.reserved(folder, candidate);
    };
    // Never the disk itself: a folder that stopped answering would hold the lock for good.
    static const NamesOnDisk kNothingLooked;
    // The disk listing is used only when the caller gives one; otherwise an empty listing stands
    // in for it.
    std::string name = unique_file_name(state.records, state.names, id, folder, wanted, searches,
                                        reserved, on_disk != nullptr ? on_disk : &kNothingLooked);
    // The chosen name is noted only for a download already in the records, so a name chosen for
    // one not yet added leaves no note.
    if (state.records.contains(id)) {
        state.names.note(id, folder, name);
    }
    return name;
}

Settings snapshot_settings(Manager& manager) {
    // Copies the settings under the state lock so the caller reads them afterwards with the lock
    // released.
    auto state = manager.state.lock();
    return state->settings;
}

std::string category_save_dir(Manager& manager, Category category) {
    return category_save_dir(snapshot_settings(manager), category);
}

}  // namespace quillmar::engine
