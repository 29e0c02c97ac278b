#include "engine/files/placement.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/download/task_state.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

using LeftoverFolder = FileDeletion::LeftoverFolder;

// One listing of the folder, through the held descriptor: a video download's private work
// folder goes when all it holds belongs to downloads that go, and a resume state's temporary
// of a download that goes (a save cut short leaves "<name>.qmstate.<random>"). Nothing else
// beside a video download's file is its own: its tool works only in the private folder, so a
// file named like one of its parts was put there by someone else.
bool remove_leftovers(int folder_fd, const LeftoverFolder& folder) {
    bool removed = false;
    const auto only_of_those_going = [&](int work_fd) {
        const auto inside = base::folder_names(work_fd);
        return !inside.empty() && std::all_of(inside.begin(), inside.end(), [&](const auto& name) {
            bool going = false;
            for (std::size_t dot = name.find('.'); dot != std::string::npos;
                 dot = name.find('.', dot + 1)) {
                const std::string prefix = name.substr(0, dot + 1);
                if (folder.kept_prefixes.contains(prefix)) {
                    return false;
                }
                going = going || folder.prefixes.contains(prefix);
            }
            return going;
        });
    };
    for (const std::string& name : base::folder_names(folder_fd)) {
        if (name.starts_with(kVideoWorkPrefix)) {
            if (folder.prefixes.empty()) {
                continue;
            }
            if (auto work = base::PrivateFolder::adopt(folder_fd, name);
                work && only_of_those_going(work->fd())) {
                work->remove();
                removed = true;
            }
            continue;
        }
        // "<name>.qmstate." followed by the temporary's random part.
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && folder.state_files.contains(name.substr(0, dot)) &&
            core::is_state_temporary(name.substr(0, dot), name)) {
            removed =
                try_delete_side_file_at(folder_fd, name, SideFile::temporary).value_or(false) ||
                removed;
        }
    }
    return removed;
}

// The folders of the downloads that go, by normalized folder text, each normalized once.
class FolderKeys {
  public:
    const std::string& key(const std::string& folder) {
        auto [it, added] = keys_.try_emplace(folder);
        if (added) {
            it->second = normalize_path_separators(folder);
        }
        return it->second;
    }

  private:
    std::unordered_map<std::string, std::string> keys_;
};

// The names that the downloads which stay hold in the folders of those that go.
struct HeldNames {
    std::unordered_set<std::string> any;         // by every other download
    std::unordered_set<std::string> unfinished;  // by the unfinished ones
};

}  // namespace

std::string category_save_dir(const Settings& settings, Category category) {
    std::filesystem::path folder(settings.download_dir);
    if (settings.sort_by_category) {
        folder /= std::string(category_text(category));
    }
    return path_to_text(folder);
}

namespace {

// The file-system half of the test: the target exists, except that the download's own current
// name stays usable while its resume state lies beside the file. A partial-data file without a
// state file beside it is nobody's download that could go on: it blocks the name as a file
// would, and stays (the download's own leftover under its own name is its runner's to clear).
// The folder is held by the walk the download's files go through: one that cannot be (missing,
// or reached through a link another user may have put on the way) holds nothing, and tells
// nothing of where that leads.
bool taken_on_disk(std::string_view folder, const std::optional<std::string>& own_name,
                   std::string_view candidate) {
    const auto held = base::HeldFolder::open(fs::path(folder));
    if (!held) {
        return false;
    }
    const std::string name(candidate);
    const bool has_state = base::name_taken_at(held->fd(), name + ".qmstate");
    if (own_name && *own_name == candidate) {
        return base::name_taken_at(held->fd(), name) && !has_state;
    }
    return base::name_taken_at(held->fd(), name) ||
           (!has_state && base::name_taken_at(held->fd(), name + ".qmpart"));
}

std::optional<std::string> own_name_of(const DownloadRecords& records, std::int64_t id) {
    if (const auto it = records.find(id); it != records.end()) {
        return it->second.file_name;
    }
    return std::nullopt;
}

// `wanted`, or the first numbered form of it, that `taken` lets through, searching from number
// `from` (0 for `wanted` itself); `from` is left at the number given. The name given is tried
// again by the next search: a finished download does not hold its name once entered (only its
// file does), so the next link may still take it.
template <class Taken>
std::string first_free(std::string_view wanted, std::uint32_t& from, Taken taken) {
    if (from == 0) {
        if (!taken(wanted)) {
            return std::string(wanted);
        }
        from = 1;
    }
    for (;; ++from) {
        std::string candidate = numbered_file_name(wanted, from);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

template <class Taken>
std::string first_free(std::string_view wanted, Taken taken) {
    std::uint32_t from = 0;
    return first_free(wanted, from, taken);
}

std::size_t name_hash(std::string_view lower_name) {
    return std::hash<std::string_view>{}(lower_name);
}

}  // namespace

bool path_taken_by_other_download(const DownloadRecords& records, std::int64_t id,
                                  std::string_view folder,
                                  const std::optional<std::string>& own_name,
                                  std::string_view candidate) {
    const std::string lower_candidate = unicode_lower(candidate);
    for (const auto& [other_id, record] : records) {
        if (other_id == id || record.status == DownloadStatus::completed) {
            continue;
        }
        if (same_path(record.save_dir, folder) &&
            unicode_lower(record.file_name) == lower_candidate) {
            return true;
        }
    }
    return taken_on_disk(folder, own_name, candidate);
}

std::string unique_file_name(const DownloadRecords& records, std::int64_t id,
                             std::string_view folder, std::string_view wanted) {
    const std::optional<std::string> own_name = own_name_of(records, id);
    return first_free(wanted, [&](std::string_view candidate) {
        return path_taken_by_other_download(records, id, folder, own_name, candidate);
    });
}

void FileNameIndex::clear() {
    built_ = false;
    folders_.clear();
}

void FileNameIndex::build(const DownloadRecords& records) {
    folders_.clear();
    built_ = true;
    for (const auto& [id, record] : records) {
        note(record);
    }
}

void FileNameIndex::add(const std::string& folder_key, std::string_view name, std::int64_t id) {
    auto& ids = folders_[folder_key][name_hash(unicode_lower(name))];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
    }
}

void FileNameIndex::note(const DownloadRecord& record) {
    if (record.status != DownloadStatus::completed) {
        note(record.id, record.save_dir, record.file_name);
    }
}

void FileNameIndex::note(std::int64_t id, std::string_view folder, std::string_view name) {
    if (built_) {
        add(normalize_path_separators(folder), name, id);
    }
}

bool FileNameIndex::held_by_other(const DownloadRecords& records, std::int64_t id,
                                  std::string_view folder, const std::string& folder_key,
                                  std::string_view candidate) {
    return std::ranges::any_of(holders(records, folder, folder_key, candidate),
                               [id](std::int64_t holder) { return holder != id; });
}

bool FileNameIndex::holds(const DownloadRecords& records, std::int64_t holder,
                          std::string_view folder, const std::string& folder_key,
                          std::size_t hash) {
    const auto it = records.find(holder);
    if (it == records.end() || it->second.status == DownloadStatus::completed) {
        return false;
    }
    const DownloadRecord& record = it->second;
    const bool same_folder =
        record.save_dir == folder || normalize_path_separators(record.save_dir) == folder_key;
    return same_folder && name_hash(unicode_lower(record.file_name)) == hash;
}

std::vector<std::int64_t> FileNameIndex::holders(const DownloadRecords& records,
                                                 std::string_view folder,
                                                 const std::string& folder_key,
                                                 std::string_view candidate) {
    if (!built_) {
        build(records);
    }
    std::vector<std::int64_t> found;
    const auto in_folder = folders_.find(folder_key);
    if (in_folder == folders_.end()) {
        return found;
    }
    const std::string lower_candidate = unicode_lower(candidate);
    const auto entry = in_folder->second.find(name_hash(lower_candidate));
    if (entry == in_folder->second.end()) {
        return found;
    }
    // Each holder is checked as the walk over the records would; holders that no longer hold
    // this name (gone, finished, renamed, moved) leave the entry.
    std::erase_if(entry->second, [&](std::int64_t holder) {
        if (!holds(records, holder, folder, folder_key, entry->first)) {
            return true;
        }
        if (unicode_lower(records.at(holder).file_name) == lower_candidate) {
            found.push_back(holder);
        }
        return false;
    });
    if (entry->second.empty()) {
        in_folder->second.erase(entry);
    }
    return found;
}

std::vector<std::int64_t> FileNameIndex::unfinished_in(const DownloadRecords& records,
                                                       std::string_view folder,
                                                       const std::string& folder_key) {
    if (!built_) {
        build(records);
    }
    std::vector<std::int64_t> found;
    const auto in_folder = folders_.find(folder_key);
    if (in_folder == folders_.end()) {
        return found;
    }
    // Whatever name each holds now: one renamed since it was noted is still in the folder.
    std::unordered_set<std::int64_t> seen;
    for (const auto& [hash, ids] : in_folder->second) {
        for (const std::int64_t holder : ids) {
            const auto it = records.find(holder);
            if (it == records.end() || it->second.status == DownloadStatus::completed ||
                !seen.insert(holder).second) {
                continue;
            }
            const std::string& save_dir = it->second.save_dir;
            if (save_dir == folder || normalize_path_separators(save_dir) == folder_key) {
                found.push_back(holder);
            }
        }
    }
    return found;
}

std::uint32_t& NameSearches::next(std::string_view folder, std::string_view wanted) {
    // The folder's text as given: the names on disk are tested in that folder.
    std::string key(folder);
    key += '\0';
    key += wanted;
    return next_[std::move(key)];
}

void NamesOnDisk::look(std::string_view folder) {
    auto [it, added] = folders_.try_emplace(std::string(folder));
    if (!added) {
        return;
    }
    // Listed through the folder held as the download's files will be (see taken_on_disk).
    if (const auto held = base::HeldFolder::open(fs::path(folder))) {
        for (std::string& name : base::folder_names(held->fd())) {
            it->second.insert(std::move(name));
        }
    }
}

bool NamesOnDisk::taken(std::string_view folder, const std::optional<std::string>& own_name,
                        std::string_view candidate) const {
    const auto it = folders_.find(std::string(folder));
    if (it == folders_.end()) {
        return false;
    }
    const auto there = [&](const std::string& name) {
        return it->second.contains(name);
    };
    const std::string name(candidate);
    // As taken_on_disk.
    if (own_name && *own_name == candidate) {
        return there(name) && !there(name + ".qmstate");
    }
    return there(name) || (there(name + ".qmpart") && !there(name + ".qmstate"));
}

std::string unique_file_name(const DownloadRecords& records, FileNameIndex& names, std::int64_t id,
                             std::string_view folder, std::string_view wanted,
                             NameSearches* searches,
                             const std::function<bool(std::string_view)>& held_back,
                             const NamesOnDisk* on_disk) {
    const std::optional<std::string> own_name = own_name_of(records, id);
    const std::string folder_key = normalize_path_separators(folder);
    const auto taken = [&](std::string_view candidate) {
        return (held_back && held_back(candidate)) ||
               names.held_by_other(records, id, folder, folder_key, candidate) ||
               (on_disk != nullptr ? on_disk->taken(folder, own_name, candidate)
                                   : taken_on_disk(folder, own_name, candidate));
    };
    // A download's own name is free to it alone, so only a new one's search carries over.
    if (searches != nullptr && !own_name) {
        return first_free(wanted, searches->next(folder, wanted), taken);
    }
    return first_free(wanted, taken);
}

namespace {

// The names every download but `ids` holds in `folders`, by one walk over all of them; the
// stems of the unfinished ones go into the video folders' kept prefixes.
HeldNames held_names(const DownloadRecords& records, const std::unordered_set<std::int64_t>& ids,
                     const std::unordered_set<std::string>& folders, FolderKeys& keys,
                     std::unordered_map<std::string, FileDeletion::LeftoverFolder>& videos) {
    HeldNames held;
    for (const auto& [id, other] : records) {
        if (ids.contains(id)) {
            continue;
        }
        const std::string& folder = keys.key(other.save_dir);
        if (!folders.contains(folder)) {
            continue;
        }
        const bool unfinished = other.status != DownloadStatus::completed;
        std::string key = name_key(folder, other.file_name);
        if (unfinished) {
            held.unfinished.insert(key);
        }
        held.any.insert(std::move(key));
        if (const auto video = videos.find(folder); video != videos.end()) {
            if (unfinished) {
                video->second.kept_prefixes.insert(ytdlp_file_stem(other.file_name) + ".");
            }
        }
    }
    return held;
}

// The same for the unfinished downloads alone, through the name index: the names of `removed`
// that another one holds, and, in the video folders, every unfinished one's stem.
HeldNames held_names(std::span<const DownloadRecord> removed, const DownloadRecords& records,
                     FileNameIndex& names, const std::unordered_set<std::int64_t>& ids,
                     FolderKeys& keys,
                     std::unordered_map<std::string, FileDeletion::LeftoverFolder>& videos) {
    HeldNames held;
    const auto other = [&](std::int64_t holder) {
        return !ids.contains(holder);
    };
    for (const DownloadRecord& record : removed) {
        const std::string& folder = keys.key(record.save_dir);
        const auto holders = names.holders(records, record.save_dir, folder, record.file_name);
        if (std::ranges::any_of(holders, other)) {
            held.unfinished.insert(name_key(folder, record.file_name));
        }
    }
    for (auto& [folder, video] : videos) {
        for (const std::int64_t holder : names.unfinished_in(records, video.path, folder)) {
            if (other(holder)) {
                video.kept_prefixes.insert(ytdlp_file_stem(records.at(holder).file_name) + ".");
            }
        }
    }
    return held;
}

}  // namespace

FileDeletion plan_file_deletion(std::span<const DownloadRecord> removed,
                                const DownloadRecords& records, bool finished_files,
                                const FinishedFiles* noted, FileNameIndex* names) {
    FileDeletion deletion;
    FolderKeys keys;
    std::unordered_set<std::int64_t> ids;
    std::unordered_set<std::string> folders;
    std::unordered_map<std::string, LeftoverFolder> videos;
    for (const DownloadRecord& record : removed) {
        ids.insert(record.id);
        const std::string& folder = keys.key(record.save_dir);
        folders.insert(folder);
        if (record.kind == DownloadKind::ytdlp) {
            LeftoverFolder& video = videos[folder];
            if (video.path.empty()) {
                video.path = record.save_dir;
            }
            video.prefixes.insert(ytdlp_file_stem(record.file_name) + ".");
        }
    }
    // Only a completed download's finished file asks about the names of completed downloads,
    // which the index does not hold: otherwise the index answers for the folders' unfinished
    // downloads without a walk over every download.
    const bool finished_names =
        finished_files && std::ranges::any_of(removed, [](const DownloadRecord& record) {
            return record.status == DownloadStatus::completed;
        });
    const HeldNames held = names != nullptr && !finished_names
                               ? held_names(removed, records, *names, ids, keys, videos)
                               : held_names(records, ids, folders, keys, videos);

    std::vector<FileDeletion::File> finished;
    for (const DownloadRecord& record : removed) {
        const std::string key = name_key(keys.key(record.save_dir), record.file_name);
        const fs::path path = join_path(record.save_dir, record.file_name);
        bool owned = record.kind == DownloadKind::ytdlp;
        if (record.kind != DownloadKind::ytdlp && !held.unfinished.contains(key)) {
            // A state save cut short (a crash, a full disk) leaves its temporary file behind too.
            // The partial-data file first: it is judged against the record beside it.
            deletion.files.push_back(
                {.path = with_appended_extension(path, ".qmpart"), .side = SideFile::part});
            deletion.files.push_back(
                {.path = with_appended_extension(path, ".qmstate"), .side = SideFile::state});
            deletion.files.push_back({.path = with_appended_extension(path, ".qmstate.tmp"),
                                      .side = SideFile::temporary});
            LeftoverFolder& leftovers = videos[keys.key(record.save_dir)];
            if (leftovers.path.empty()) {
                leftovers.path = record.save_dir;
            }
            leftovers.state_files.insert(record.file_name + ".qmstate");
            owned = true;
        }
        if (finished_files && record.status == DownloadStatus::completed &&
            !held.any.contains(key)) {
            const SavedFile* saved = nullptr;
            if (noted != nullptr) {
                if (const auto found = noted->find(record.id); found != noted->end()) {
                    saved = &found->second;
                }
            }
            if (saved != nullptr) {
                finished.push_back({.path = path,
                                    .identity = saved->identity,
                                    .finished = true,
                                    .mark = saved->mark});
                owned = true;
            }
        }
        if (owned) {
            deletion.owners.push_back(record);
        }
    }
    // The finished files last: while one is there, no new download takes its name.
    deletion.files.insert(deletion.files.end(), finished.begin(), finished.end());
    for (auto& [key, video] : videos) {
        deletion.leftover_folders.push_back(std::move(video));
    }
    return deletion;
}

bool delete_planned_files(const FileDeletion& plan) {
    HeldFolders folders;
    bool reached = true;
    // Only a folder that is gone holds nothing of the download's to delete. Any other failure,
    // a link in the folder's place included (another user's swap may be undone by the next
    // start), is tried again later.
    const auto usable = [&](const std::string& folder) -> const base::HeldFolder* {
        const auto& held = folders.open(folder);
        if (held) {
            return &*held;
        }
        if (held.error() != std::errc::no_such_file_or_directory) {
            reached = false;
        }
        return nullptr;
    };
    for (const FileDeletion::File& file : plan.files) {
        std::string folder = file.path.parent_path().string();
        if (folder.empty()) {
            folder = ".";
        }
        const auto* held = usable(folder);
        if (held == nullptr) {
            continue;
        }
        const std::string name = file.path.filename().string();
        const auto deleted = file.side ? try_delete_side_file_at(held->fd(), name, *file.side)
                             : file.finished && !file.identity
                                 ? try_delete_saved_file_at(held->fd(), name, file.mark)
                                 : try_delete_regular_file_at(held->fd(), name, file.identity);
        if (!deleted) {
            reached = false;
        } else if (*deleted) {
            folders.touch(folder);
        }
    }
    for (const LeftoverFolder& folder : plan.leftover_folders) {
        if (const auto* held = usable(folder.path);
            held != nullptr && remove_leftovers(held->fd(), folder)) {
            folders.touch(folder.path);
        }
    }
    // On the disk before anyone forgets that they were to go.
    return !folders.sync_touched() && reached;
}

void remove_partial_files(const DownloadRecord& record, const DownloadRecords& records) {
    delete_planned_files(plan_file_deletion(std::span(&record, 1), records, false));
}

void delete_downloads_files(std::span<const DownloadRecord> removed,
                            const DownloadRecords& records) {
    FinishedFiles unmarked;
    for (const DownloadRecord& record : removed) {
        unmarked.emplace(record.id, SavedFile{});
    }
    delete_planned_files(plan_file_deletion(removed, records, true, &unmarked));
}

void delete_download_files(const DownloadRecord& record, const DownloadRecords& records) {
    delete_downloads_files(std::span(&record, 1), records);
}

}  // namespace quillmar::engine
