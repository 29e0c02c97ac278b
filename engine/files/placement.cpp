#include "engine/files/placement.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

void remove_file(const fs::path& path) {
    std::error_code ec;
    // A folder is left alone: only files are deleted here.
    if (!fs::is_directory(fs::symlink_status(path, ec))) {
        fs::remove(path, ec);
    }
}

// Entries of `record`'s folder that other downloads there may still need.
struct Protected {
    std::vector<std::string> prefixes;  // "<stem>." of other unfinished downloads
    std::vector<std::string> names;     // other downloads' file names
};

Protected protected_by_others(const DownloadRecord& record, const DownloadRecords& records) {
    Protected out;
    for (const auto& [id, other] : records) {
        if (id == record.id || !same_path(other.save_dir, record.save_dir)) {
            continue;
        }
        out.names.push_back(other.file_name);
        if (other.status != DownloadStatus::completed) {
            out.prefixes.push_back(ytdlp_file_stem(other.file_name) + ".");
        }
    }
    return out;
}

void remove_ytdlp_leftovers(const DownloadRecord& record, const DownloadRecords& records) {
    const std::string prefix = ytdlp_file_stem(record.file_name) + ".";
    std::error_code ec;
    fs::directory_iterator it(fs::path(record.save_dir), ec);
    if (ec) {
        return;
    }
    const Protected others = protected_by_others(record, records);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::string name = path_to_text(it->path().filename());
        if (!is_ytdlp_leftover(name, prefix)) {
            continue;
        }
        bool keep = false;
        for (const auto& other : others.names) {
            keep = keep || other == name;
        }
        for (const auto& other : others.prefixes) {
            keep = keep || name.starts_with(other);
        }
        if (!keep) {
            remove_file(it->path());
        }
    }
}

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
// name stays usable while its resume state lies beside the file.
bool taken_on_disk(std::string_view folder, const std::optional<std::string>& own_name,
                   std::string_view candidate) {
    const fs::path target = join_path(folder, candidate);
    if (own_name && *own_name == candidate) {
        return path_exists(target) && !path_exists(with_appended_extension(target, ".qmstate"));
    }
    return path_exists(target);
}

std::optional<std::string> own_name_of(const DownloadRecords& records, std::int64_t id) {
    if (const auto it = records.find(id); it != records.end()) {
        return it->second.file_name;
    }
    return std::nullopt;
}

// `wanted`, or the first numbered form of it, that `taken` lets through.
template <class Taken>
std::string first_free(std::string_view wanted, Taken taken) {
    if (!taken(wanted)) {
        return std::string(wanted);
    }
    for (std::uint32_t n = 1;; ++n) {
        std::string candidate = numbered_file_name(wanted, n);
        if (!taken(candidate)) {
            return candidate;
        }
    }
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
    if (!built_) {
        build(records);
    }
    const auto in_folder = folders_.find(folder_key);
    if (in_folder == folders_.end()) {
        return false;
    }
    const std::string lower_candidate = unicode_lower(candidate);
    const auto entry = in_folder->second.find(name_hash(lower_candidate));
    if (entry == in_folder->second.end()) {
        return false;
    }
    // Each holder is checked as the walk over the records would; holders that no longer hold
    // this name (gone, finished, renamed, moved) leave the entry.
    bool held = false;
    std::erase_if(entry->second, [&](std::int64_t holder) {
        const auto it = records.find(holder);
        if (it == records.end() || it->second.status == DownloadStatus::completed) {
            return true;
        }
        const DownloadRecord& record = it->second;
        const bool same_folder =
            record.save_dir == folder || normalize_path_separators(record.save_dir) == folder_key;
        const std::string lower_name = unicode_lower(record.file_name);
        if (!same_folder || name_hash(lower_name) != entry->first) {
            return true;
        }
        held = held || (holder != id && lower_name == lower_candidate);
        return false;
    });
    if (entry->second.empty()) {
        in_folder->second.erase(entry);
    }
    return held;
}

std::string unique_file_name(const DownloadRecords& records, FileNameIndex& names, std::int64_t id,
                             std::string_view folder, std::string_view wanted) {
    const std::optional<std::string> own_name = own_name_of(records, id);
    const std::string folder_key = normalize_path_separators(folder);
    return first_free(wanted, [&](std::string_view candidate) {
        return names.held_by_other(records, id, folder, folder_key, candidate) ||
               taken_on_disk(folder, own_name, candidate);
    });
}

void remove_partial_files(const DownloadRecord& record, const DownloadRecords& records) {
    if (record.kind == DownloadKind::ytdlp) {
        remove_ytdlp_leftovers(record, records);
        return;
    }
    const fs::path path = join_path(record.save_dir, record.file_name);
    // A state save cut short (a crash, a full disk) leaves its temporary file behind too.
    for (const std::string_view side : {".qmpart", ".qmstate", ".qmstate.tmp"}) {
        remove_file(with_appended_extension(path, side));
    }
}

void delete_download_files(const DownloadRecord& record, const DownloadRecords& records) {
    remove_partial_files(record, records);
    if (record.status == DownloadStatus::completed) {
        remove_file(join_path(record.save_dir, record.file_name));
    }
}

}  // namespace quillmar::engine
