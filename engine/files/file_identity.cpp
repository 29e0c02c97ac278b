#include "engine/files/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "base/private_folder.hpp"
#include "core/download/part_file.hpp"
#include "core/download/side_files.hpp"
#include "core/download/task_state.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {

namespace {

std::string folder_text(const std::filesystem::path& path) {
    std::string folder = path.parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

// Deletes `name` in the folder open at `folder` when what is there passes `accept`: true when it
// went, false when nothing (or nothing accepted) was there, the error of any other failure.
// Where others can write the folder, the file is judged where only this user can reach it
// (base::delete_checked_at), so a file exchanged for it after a look is never the one deleted.
template <class Accept>
std::expected<bool, std::error_code> delete_at_if(int folder, const std::string& name,
                                                  Accept accept) {
    return base::delete_checked_at(
        folder, name,
        [&](int, const std::string&, const struct stat& info) { return accept(info); });
}

// The partial-data file the state file `state` records, if it is a file of this user that
// records one.
std::optional<base::FileId> recorded_part_at(int folder, const std::string& state) {
    auto file = base::open_own_file_at(folder, state, O_RDONLY, 0);
    if (!file) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0 || info.st_size > (1 << 20)) {
        return std::nullopt;
    }
    const auto text = base::read_all(file->get());
    return text ? core::recorded_part_file(*text) : std::nullopt;
}

bool is_own_side_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

// Whether the file `name` in `folder` reads as a resume record of either kind: a person's file
// exchanged in under a state file's name does not.
bool reads_as_state(int folder, const std::string& name) {
    auto file = base::open_regular_at(folder, name);
    if (!file) {
        return false;
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0 || info.st_size > (1 << 20)) {
        return false;
    }
    const auto text = base::read_all(file->get());
    if (!text || text->find('\0') != std::string::npos) {
        return false;
    }
    try {
        const auto record = nlohmann::json::parse(*text);
        return record.is_array() ||
               (record.is_object() && (record.contains("segments") || record.contains("done")));
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::string with_suffix_replaced(const std::string& name, std::string_view from,
                                 std::string_view to) {
    return name.substr(0, name.size() - from.size()) + std::string(to);
}

// Whether a partial-data file of the person's sits at `part` but is not the one the state file
// `state` records: then neither goes, and a resume refuses it rather than taking it.
bool part_exchanged(int folder, const std::string& part, const std::string& state) {
    struct stat info {};
    if (::fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_own_side_file(info)) {
        return false;
    }
    return !core::is_recorded_part(folder, info, recorded_part_at(folder, state));
}

}  // namespace

std::expected<base::HeldFolder, std::error_code> open_download_folder(const std::string& folder) {
    std::string text = folder;
    // A trailing separator would make the last folder's name empty.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const std::filesystem::path path(text.empty() ? std::string(".") : text);
    const std::string last = path.filename().string();
    if (last.empty() || last == "." || last == "..") {
        return base::HeldFolder::open(path);
    }
    const std::filesystem::path above = path.has_parent_path() ? path.parent_path() : ".";
    auto held = base::HeldFolder::open(above);
    if (!held) {
        return held;
    }
    struct stat info {};
    if (::fstatat(held->fd(), last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(base::errno_code(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return std::unexpected(base::errno_code(ELOOP));
    }
    // A link swapped in after that look is still taken only by the walk's rules.
    return held->open_below(last);
}

std::optional<FileIdentity> regular_file_identity_at(int folder, const std::string& name) {
    if (folder < 0 || name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                        .inode = static_cast<std::uint64_t>(info.st_ino),
                        .size = static_cast<std::uint64_t>(info.st_size)};
}

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
    const auto folder = open_download_folder(folder_text(path));
    if (!folder) {
        return std::nullopt;
    }
    return regular_file_identity_at(folder->fd(), path.filename().string());
}

std::expected<bool, std::error_code> try_delete_side_file_at(int folder, const std::string& name,
                                                             SideFile kind) {
    constexpr std::string_view part_suffix = core::kPartSuffix;
    constexpr std::string_view state_suffix = core::kStateSuffix;
    switch (kind) {
        case SideFile::part: {
            if (!name.ends_with(part_suffix)) {
                return false;
            }
            // Judged against the record before the move aside: the record stays in place.
            const auto recorded =
                recorded_part_at(folder, with_suffix_replaced(name, part_suffix, state_suffix));
            // The rule of the download's folder, also once the file sits in the private one.
            return base::delete_checked_at(
                folder, name, [&](int, const std::string&, const struct stat& info) {
                    return is_own_side_file(info) && core::is_recorded_part(folder, info, recorded);
                });
        }
        case SideFile::state: {
            if (name.ends_with(state_suffix) &&
                part_exchanged(folder, with_suffix_replaced(name, state_suffix, part_suffix),
                               name)) {
                return false;
            }
            // Where only the person can change the folder, nothing else can have come there.
            const bool shared = base::others_can_write(folder);
            return base::delete_checked_at(
                folder, name, [&](int where, const std::string& at, const struct stat& info) {
                    return is_own_side_file(info) && (!shared || reads_as_state(where, at));
                });
        }
        case SideFile::temporary:
            return base::delete_checked_at(folder, name,
                                           [](int, const std::string&, const struct stat& info) {
                                               return is_own_side_file(info);
                                           });
    }
    return false;
}

bool delete_regular_file_at(int folder, const std::string& name,
                            const std::optional<FileIdentity>& expected) {
    return try_delete_regular_file_at(folder, name, expected).value_or(false);
}

std::expected<bool, std::error_code> try_delete_regular_file_at(
    int folder, const std::string& name, const std::optional<FileIdentity>& expected) {
    return delete_at_if(folder, name, [&](const struct stat& info) {
        const FileIdentity found{.device = static_cast<std::uint64_t>(info.st_dev),
                                 .inode = static_cast<std::uint64_t>(info.st_ino),
                                 .size = static_cast<std::uint64_t>(info.st_size)};
        return S_ISREG(info.st_mode) && (!expected || found == *expected);
    });
}

bool delete_regular_file(const std::filesystem::path& path,
                         const std::optional<FileIdentity>& expected) {
    const auto folder = open_download_folder(folder_text(path));
    if (!folder || !delete_regular_file_at(folder->fd(), path.filename().string(), expected)) {
        return false;
    }
    (void)folder->sync();  // a deletion that a power cut undoes is found again at the next start
    return true;
}

bool only_user_changes_folder(int folder) {
    struct stat info {};
    if (folder < 0 || ::fstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return false;
    }
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & 022) == 0;
}

bool same_file_as_mark(const struct stat& st, const FileMark& mark) {
    return static_cast<std::uint64_t>(st.st_ino) == mark.inode;
}

bool is_saved_file(const struct stat& st, const std::optional<FileMark>& mark, int folder) {
    if (!S_ISREG(st.st_mode) || !base::owned_by_user(st, folder)) {
        return false;
    }
    // No one else can have put a file of the person's at the name: whatever the person did to
    // it, it is theirs to checksum, rename, move or delete.
    if (folder >= 0 && only_user_changes_folder(folder)) {
        return true;
    }
    return mark ? same_file_as_mark(st, *mark) : st.st_nlink == 1;
}

std::optional<FileMark> own_file_mark_at(int folder, const std::string& name) {
    struct stat info {};
    if (folder < 0 || name.empty() || name.find('/') != std::string::npos ||
        ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_nlink != 1 || !base::owned_by_user(info, folder)) {
        return std::nullopt;
    }
    return mark_of(info);
}

Error not_the_saved_file(const std::filesystem::path& path) {
    return Error("the file at " + path_to_text(path) + " is not the one this download saved");
}

bool delete_saved_file_at(int folder, const std::string& name,
                          const std::optional<FileMark>& mark) {
    return try_delete_saved_file_at(folder, name, mark).value_or(false);
}

std::expected<bool, std::error_code> try_delete_saved_file_at(int folder, const std::string& name,
                                                              const std::optional<FileMark>& mark) {
    return delete_at_if(folder, name,
                        [&](const struct stat& info) { return is_saved_file(info, mark, folder); });
}

const std::expected<base::HeldFolder, std::error_code>& HeldFolders::open(
    const std::string& folder) {
    auto found = folders_.find(folder);
    if (found == folders_.end()) {
        found = folders_.emplace(folder, open_download_folder(folder)).first;
    }
    return found->second;
}

std::error_code HeldFolders::sync_touched() {
    std::error_code first;
    for (const auto& [folder, touched] : touched_) {
        const auto& held = open(folder);
        if (!held) {
            continue;
        }
        if (const auto flushed = held->sync(); flushed && !first) {
            first = flushed;
        }
    }
    touched_.clear();
    return first;
}

}  // namespace quillmar::engine
