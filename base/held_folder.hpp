#pragma once
// A folder the program works in, opened once and then held by descriptor: every file of a
// download is created, opened, renamed, linked and deleted through the `*at` calls on it, so a
// folder on the way that someone else renames or swaps for a link afterwards changes nothing
// about where those files go.
//
// Opening walks the path one name at a time and follows a link only when another user cannot
// have put it there: the link belongs to this user or to root, or the folder holding it is
// writable by no one else. In a shared folder (a group-writable download folder) another user
// can rename a person's category folder aside and put a link to the person's private folders in
// its place; such a link is refused with FileErrc::unsafe_link.
//
// Blocking (metadata calls): run on a blocking pool or a task that may block briefly.
// Thread affinity: any thread; copies share one descriptor, which stays open while any lives.

#include "base/fd.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::base {

// privately: as yes, but each folder made is 0700 whatever the umask, for folders that hold
// what is the person's alone (the data and configuration folders).
enum class MakeMissing { no, yes, privately };

class HeldFolder {
  public:
    // An empty one: valid() is false.
    HeldFolder() = default;

    // Opens the folder `path` names (a relative path from the current folder) by the rules
    // above. With MakeMissing::yes, folders missing on the way are made with mkdirat from the
    // folder above them, mode 0755 at most: never writable by group or others (0700 exactly
    // with MakeMissing::privately).
    static std::expected<HeldFolder, std::error_code> open(const std::filesystem::path& path,
                                                           MakeMissing make = MakeMissing::no);

    // Opens `relative` (one name or several, no ".." leaving this folder needed) below this
    // folder by the same rules.
    std::expected<HeldFolder, std::error_code> open_below(const std::filesystem::path& relative,
                                                          MakeMissing make = MakeMissing::no) const;

    bool valid() const { return fd_ != nullptr; }
    int fd() const { return fd_ ? fd_->get() : -1; }
    // The path it was opened by, for messages and records; the folder may have another one now.
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path path_of(std::string_view name) const { return path_ / name; }

    // Flushes the folder's entries (names made, renamed or removed in it) to the disk. A file
    // system that cannot flush a folder at all (EINVAL) counts as flushed; any other failure is
    // reported, since a change recorded elsewhere must not rest on entries a power cut takes.
    std::error_code sync() const;

  private:
    HeldFolder(std::shared_ptr<Fd> fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    std::shared_ptr<Fd> fd_;
    std::filesystem::path path_;
};

// The files of a held folder. Each takes one name (no '/') and never follows a link at it.

// Opens `name` for writing as the program's own file: created with `mode` when missing (with
// O_CREAT in `flags`), otherwise taken only when it is a regular file of this user with one link.
// Anything else there (another user's file, a FIFO or device, a hard link that makes another
// file of the person's reachable at this name) gives FileErrc::not_own_file and is left as it
// was. O_TRUNC empties the file only after those checks.
std::expected<Fd, std::error_code> open_own_file_at(int folder, const std::string& name, int flags,
                                                    unsigned mode);
// Creates `name` anew for writing (O_EXCL): whatever held the name is removed first.
std::expected<Fd, std::error_code> create_fresh_file_at(int folder, const std::string& name,
                                                        unsigned mode);
// Whether `name` is a regular file of this user with one link (see open_own_file_at).
bool is_own_file_at(int folder, const std::string& name);
// Whether anything holds `name` (a dangling link too).
bool name_taken_at(int folder, const std::string& name);
// Removes the file `name`; a name that is already gone counts as removed.
std::error_code remove_file_at(int folder, const std::string& name);

// Renames `from` in `from_folder` to `to` in `to_folder` in one step, never replacing anything
// at `to` (errc::file_exists; both stay). Where the file system refuses the atomic flag, a hard
// link and the removal of the old name do the same; without hard links either, a check of `to`
// just before a plain rename is the best left.
std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from,
                                                          int to_folder, const std::string& to);

}  // namespace quillmar::base
