#pragma once
// A work folder that only this user can enter, made inside a shared folder (a download folder
// that others may write to), and the file calls that go with it: each works through descriptors,
// so a rename of the shared folder meanwhile loses nothing, and none follows a link.
//
// Blocking (metadata calls, small reads and writes): run on a blocking pool or a task that may
// block briefly. Thread affinity: one owner at a time.

#include "base/fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillmar::base {

// What makes a file the same file whatever its name: its device and inode.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the open file.
std::optional<FileId> file_id(int fd);
// The identity of the regular file `name` in the folder open at `folder`; none for anything
// else (a link is not followed).
std::optional<FileId> regular_file_id_at(int folder, const std::string& name);

// The identity of what `path` names (links followed).
std::optional<FileId> path_id(const std::filesystem::path& path);
// A path to the file or folder open at `fd` ("/proc/<pid>/fd/<fd>"), for this process and the
// programs it starts: it reaches that very file wherever it is moved and whatever is put at its
// old name, while the descriptor stays open. None where the system offers no such path.
std::optional<std::filesystem::path> descriptor_path(int fd);

// Opens a folder for the calls below (links followed: the folder a person chose).
std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& folder);
// Opens the regular file `name` of `folder` for reading: no link followed, and no wait on a
// FIFO or a device put there in its place (refused with EINVAL).
std::expected<Fd, std::error_code> open_regular_at(int folder, const std::string& name);
// The names in the folder open at `folder` ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> folder_names(int folder);
// Removes `name` from `folder` when it is still the regular file `id`: a file put there in its
// place stays.
bool remove_if_same(int folder, const std::string& name, const FileId& id);
// Flushes the file or folder open at `fd` to the disk; a folder that cannot be flushed at all
// (EINVAL) counts as flushed.
std::error_code sync_fd(int fd);

class PrivateFolder {
  public:
    // Makes "<prefix>XXXXXX" (mkdtemp: a new name, mode 0700) in the folder open at `parent`,
    // whose path is `parent_path`, and holds it locked (flock) for as long as it lives.
    static std::expected<PrivateFolder, std::error_code> create(
        int parent, const std::filesystem::path& parent_path, std::string_view prefix);
    // Takes over `name` in `parent` when it is one left behind: a folder (not a link) of this
    // user with mode 0700 that no live owner holds locked. Anything else is refused.
    static std::expected<PrivateFolder, std::error_code> adopt(int parent, const std::string& name);

    PrivateFolder(PrivateFolder&&) noexcept = default;
    PrivateFolder& operator=(PrivateFolder&&) noexcept = default;
    ~PrivateFolder() = default;  // the folder stays: remove() deletes it

    int fd() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // Its path at creation, for programs that take paths; empty for an adopted one.
    const std::filesystem::path& path() const { return path_; }

    // Deletes its files, then itself, through the descriptors: under the parent's new path when
    // the parent was renamed. A subfolder (which no owner makes) keeps it in place.
    void remove();

  private:
    PrivateFolder(Fd parent, Fd folder, std::string name, std::filesystem::path path)
        : parent_(std::move(parent))
        , folder_(std::move(folder))
        , name_(std::move(name))
        , path_(std::move(path)) {}

    Fd parent_;
    Fd folder_;
    std::string name_;
    std::filesystem::path path_;
};

}  // namespace quillmar::base
