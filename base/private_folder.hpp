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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct stat;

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
// place stays (by delete_checked_at).
bool remove_if_same(int folder, const std::string& name, const FileId& id);

// Whether a user other than this one and root may rename or delete names in the folder open at
// `folder`: it belongs to another user, or its group or others may write it (a sticky folder
// too: its owner, or a user whose file sits at a name, still acts there).
bool others_can_write(int folder);

// What decides that a file may be deleted: the folder it sits in at that moment, its name there
// and its attributes (links not followed). It may open the file through the folder to read it.
using DeletionCheck =
    std::function<bool(int folder, const std::string& name, const struct stat& st)>;

// Deletes `name` from the folder open at `folder` when what is there passes `accept`: true when
// it went, false when nothing there passed (or nothing was there), the error of any other
// failure. Where others can write the folder, a look followed by a deletion by name could delete
// a file another user put there in between; the file is then first moved into a private folder
// of its own beside it (same file system, so the move is a rename), judged there, where no one
// else can change it, and deleted there. One that does not pass goes back under its name; when
// something took the name meanwhile, it stays in the private folder, which then stays too. On a
// disk that keeps no owners (see owners_not_kept) nothing can be private: the look and the
// deletion by name are all there is. Blocking (metadata calls).
std::expected<bool, std::error_code> delete_checked_at(int folder, const std::string& name,
                                                       const DeletionCheck& accept);
// Flushes the file or folder open at `fd` to the disk; a folder that cannot be flushed at all
// (EINVAL) counts as flushed.
std::error_code sync_fd(int fd);

class PrivateFolder {
  public:
    // Makes "<prefix>" followed by six random letters (mkdirat through `parent`: a new name,
    // mode 0700) in the folder open at `parent`, whose path is `parent_path`, and holds it
    // locked (flock) for as long as it lives. Nothing is made by path: a folder on the way that
    // was swapped for a link meanwhile changes nothing about where it goes.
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
    // Deletes itself when it is empty and its name in the parent still holds it; anything in
    // it keeps it.
    void remove_if_empty();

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
