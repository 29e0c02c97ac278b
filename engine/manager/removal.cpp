#include "engine/manager/removal.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/async/runtime.hpp"
#include "core/download/task_state.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/row_writes.hpp"
#include "engine/store/pending_deletions.hpp"

namespace quillmar::engine {

namespace {

// The entries go a few hundred at a time, each batch in one transaction under `db` alone: a
// row write of another call (which takes `state`, then `db`) waits for one batch at most.
bool drop_pending(Manager& manager, std::span<const std::int64_t> ids) {
    constexpr std::size_t kBatch = 256;
    bool dropped = true;
    for (std::size_t at = 0; at < ids.size(); at += kBatch) {
        const auto batch = ids.subspan(at, std::min(kBatch, ids.size() - at));
        auto db = manager.db.lock();
        dropped = sqlite::in_transaction(*db,
                                         [&]() -> std::expected<void, Error> {
                                             return delete_pending_deletions(*db, batch);
                                         })
                      .has_value() &&
                  dropped;
    }
    return dropped;
}

// Under the held `state`. When the store refuses, the entries stay and so do the names: only
// the next start, which deletes the files again, may hand them out.
void release_names(ManagerState& state, std::span<const std::int64_t> ids) {
    for (const std::int64_t id : ids) {
        state.reserved_names.release(id);
    }
}

bool has_mp4_extension(const std::string& name) {
    return name.size() > 4 &&
           base::ascii_iequals(std::string_view(name).substr(name.size() - 4), ".mp4");
}

}  // namespace

std::expected<void, Error> remove_download(Manager& manager, std::int64_t id, bool delete_files) {
    return remove_downloads(manager, std::span(&id, 1), delete_files);
}

FileDeletion plan_deletion(ManagerState& state, std::span<const DownloadRecord> removed,
                           const FinishedFiles* noted) {
    FileDeletion plan = plan_file_deletion(removed, state.records, true, noted);
    for (const DownloadRecord& owner : plan.owners) {
        state.reserved_names.reserve(owner.id, owner.save_dir, owner.file_name);
    }
    return plan;
}

void carry_out_deletion(Manager& manager, const FileDeletion& plan,
                        std::span<const std::int64_t> ids) {
    // A deletion not yet on the disk keeps its entries: the next start deletes again.
    const bool done = delete_planned_files(plan);
    if (ids.empty() || !done) {
        return;
    }
    if (drop_pending(manager, ids)) {
        auto state = manager.state.lock();
        release_names(*state, ids);
    }
}

void post_deletion(const std::shared_ptr<Manager>& manager, FileDeletion plan,
                   std::vector<std::int64_t> ids) {
    // Nothing is lost when the runtime stops first: the entries stay for the next start.
    std::vector<std::string> folders;
    for (const FileDeletion::File& file : plan.files) {
        folders.push_back(file.path.parent_path().string());
    }
    for (const FileDeletion::LeftoverFolder& folder : plan.leftover_folders) {
        folders.push_back(folder.path);
    }
    post_file_job(
        *manager, folders,
        [weak = std::weak_ptr<Manager>(manager), plan = std::move(plan), ids = std::move(ids)] {
            if (const auto manager = weak.lock()) {
                carry_out_deletion(*manager, plan, ids);
            }
        });
}

void finish_pending_deletions(const std::shared_ptr<Manager>& manager,
                              std::vector<PendingDeletion> pending) {
    if (pending.empty()) {
        return;
    }
    std::vector<std::int64_t> ids;
    std::vector<DownloadRecord> removed;
    FinishedFiles noted;
    for (PendingDeletion& entry : pending) {
        ids.push_back(entry.record.id);
        if (entry.finished_mark || entry.finished_file) {
            noted.emplace(entry.record.id,
                          SavedFile{.mark = entry.finished_mark, .identity = entry.finished_file});
        }
        removed.push_back(std::move(entry.record));
    }
    FileDeletion plan;
    {
        auto state = manager->state.lock();
        plan = plan_deletion(*state, removed, &noted);
    }
    post_deletion(manager, std::move(plan), std::move(ids));
}

void drop_finished_state_files(const DownloadRecords& records,
                               const std::unordered_set<std::int64_t>& unmarked,
                               const FolderChecked& checked) {
    std::unordered_set<std::string> unfinished;
    for (const auto& [id, record] : records) {
        if (record.status != DownloadStatus::completed) {
            unfinished.insert(
                name_key(normalize_path_separators(record.save_dir), record.file_name));
        }
    }
    // By folder: each is held once and listed once for the temporaries of cut-short saves.
    std::map<std::string, std::unordered_set<std::string>> state_files;
    // The completed downloads of each folder, told once their folder is done with.
    std::map<std::string, std::vector<std::int64_t>> owners;
    for (const auto& [id, record] : records) {
        if (record.status != DownloadStatus::completed) {
            continue;
        }
        owners[record.save_dir].push_back(id);
        if (record.kind == DownloadKind::ytdlp) {
            continue;
        }
        const std::string folder = normalize_path_separators(record.save_dir);
        std::vector<std::string> names = {record.file_name};
        // A conversion cut short after its .ts went leaves the .ts's resume state.
        if (record.kind == DownloadKind::hls && has_mp4_extension(record.file_name)) {
            names.push_back(record.file_name.substr(0, record.file_name.size() - 4) + ".ts");
        }
        for (const std::string& name : names) {
            if (!unfinished.contains(name_key(folder, name))) {
                state_files[record.save_dir].insert(name + ".qmstate");
            }
        }
    }
    HeldFolders folders;
    const auto tell = [&](const std::string& folder) {
        if (checked) {
            for (const std::int64_t id : owners[folder]) {
                // A download finished by a version that kept no marks takes the mark of the
                // file at its name now, when that is a file it could have saved: a regular
                // file of this user with one link, reached by the walk its files go through.
                std::optional<FileMark> mark;
                if (unmarked.contains(id)) {
                    if (const auto& held = folders.open(folder)) {
                        mark = own_file_mark_at(held->fd(), records.at(id).file_name);
                    }
                }
                checked(id, mark);
            }
        }
        owners.erase(folder);
    };
    for (const auto& [folder, states] : state_files) {
        const auto& held = folders.open(folder);
        if (!held) {
            tell(folder);
            continue;
        }
        bool removed = false;
        for (const std::string& state : states) {
            for (const std::string& name : {state, state + ".tmp"}) {
                removed = delete_regular_file_at(held->fd(), name) || removed;
            }
        }
        for (const std::string& name : base::folder_names(held->fd())) {
            const auto dot = name.rfind('.');
            if (dot != std::string::npos && states.contains(name.substr(0, dot)) &&
                core::is_state_temporary(name.substr(0, dot), name) &&
                base::is_own_file_at(held->fd(), name)) {
                removed = delete_regular_file_at(held->fd(), name) || removed;
            }
        }
        if (removed) {
            folders.touch(folder);
        }
        tell(folder);
    }
    (void)folders.sync_touched();  // what a power cut brings back, the next start finds again
    while (!owners.empty()) {
        const std::string folder = owners.begin()->first;
        tell(folder);
    }
}

void drop_stray_state_temporaries(const std::weak_ptr<Manager>& weak,
                                  const DownloadRecords& records) {
    // By folder, each listed once: the state files of its downloads, by name.
    std::map<std::string, std::map<std::string, std::int64_t>> by_folder;
    for (const auto& [id, record] : records) {
        if (record.status == DownloadStatus::completed || record.kind == DownloadKind::ytdlp) {
            continue;
        }
        auto& states = by_folder[record.save_dir];
        states.emplace(record.file_name + ".qmstate", id);
        // A stream written as .ts before its conversion to the .mp4 the row names.
        if (record.kind == DownloadKind::hls && has_mp4_extension(record.file_name)) {
            states.emplace(record.file_name.substr(0, record.file_name.size() - 4) + ".ts.qmstate",
                           id);
        }
    }
    for (const auto& [folder, states] : by_folder) {
        const auto held = open_download_folder(folder);
        if (!held) {
            continue;
        }
        // "<state>.<random part>": the state file's name is all before the last dot.
        std::map<std::int64_t, std::vector<std::string>> strays;
        for (const std::string& name : base::folder_names(held->fd())) {
            const auto dot = name.rfind('.');
            const auto state =
                dot == std::string::npos ? states.end() : states.find(name.substr(0, dot));
            if (state != states.end() && core::is_state_temporary(state->first, name) &&
                base::is_own_file_at(held->fd(), name)) {
                strays[state->second].push_back(name);
            }
        }
        for (const auto& [id, names] : strays) {
            const auto manager = weak.lock();
            if (!manager) {
                return;
            }
            {
                auto state = manager->state.lock();
                const auto found = state->records.find(id);
                // Gone, renamed, moved or running by now: its files are another's to look after.
                if (found == state->records.end() || state->is_busy(id) ||
                    found->second.save_dir != folder ||
                    found->second.file_name != records.at(id).file_name) {
                    continue;
                }
                state->leftovers_pending.insert(id);
            }
            for (const std::string& name : names) {
                (void)delete_regular_file_at(held->fd(), name);
            }
            (void)held->sync();  // what a power cut brings back, the next start finds again
            end_hold(*manager, id);
        }
    }
}

}  // namespace quillmar::engine
