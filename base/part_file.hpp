#pragma once
// The open partial-data file of a download, written at explicit offsets. Every call blocks: run
// them on a blocking pool, never on an engine thread.
// Thread affinity: positioned writes may run from several threads at once; the rest from one.
//
// Another program may empty, cut or delete the file while it is written (a cleaner, a person).
// Later writes would re-extend it with zeros where the lost bytes were, so the file keeps the
// least length it must have (what set_length gave it and every write reached) and refuses to
// write to a file that is shorter or no longer linked: FileErrc::part_file_lost.

#include "base/fd.hpp"
#include "base/held_folder.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::base {

// Opens a file the program keeps under a name of its own choosing (a download's side files, its
// finished file). Links are never followed; a FIFO or device never holds the call waiting for a
// peer (O_NONBLOCK while opening, cleared after); and anything but a regular file of this
// process's user is refused with FileErrc::not_own_file: another user may have put it there, in
// a folder they can write too, and its content or its later changes are theirs. O_TRUNC empties
// the file only once it has passed these checks. Blocking (short calls).
std::expected<Fd, std::error_code> open_own_file(const std::filesystem::path& path, int flags,
                                                 unsigned mode = 0);

// Makes a new, empty file at `path` for writing (O_EXCL, mode before the umask), removing what
// sat at the name first: a link or a FIFO there is replaced, never followed nor waited on. Only
// for names in the program's own folders, where anything at the name is a leftover of its own.
std::expected<Fd, std::error_code> create_fresh_file(const std::filesystem::path& path,
                                                     unsigned mode);

// Whether `path` itself (links not followed) is a regular file of this process's user with one
// link.
bool is_own_file(const std::filesystem::path& path);

class PartFile {
  public:
    // Opens `path` for writing through open_own_file, creating it (mode 0644 before the umask)
    // when missing and emptying it when `truncate`. A symbolic link, a FIFO or another user's
    // file at `path` is refused, never followed nor waited on.
    static std::expected<PartFile, std::error_code> open(const std::filesystem::path& path,
                                                         bool truncate);
    // The same for `name` in `folder`, which the file keeps hold of: every later look at its
    // name goes through that folder.
    static std::expected<PartFile, std::error_code> open_at(const HeldFolder& folder,
                                                            const std::string& name, bool truncate);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;

    int fd() const { return fd_.get(); }
    bool is_open() const { return fd_.valid(); }
    // The path the file was opened at.
    std::filesystem::path path() const { return folder_.path_of(name_); }
    const HeldFolder& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // Cuts or extends the file to `length` bytes. What it grows by is allocated on the disk at
    // once where the file system can (a full disk fails here), and left sparse where it cannot.
    std::expected<void, std::error_code> set_length(std::uint64_t length);
    // Writes all of `data` at `offset` (see write_all_at), unless the file was lost (above).
    // Every few MiB it also starts the write-back of what is in the page cache, without waiting
    // for it: the disk then works while the download goes on, and the flush at the end has
    // little left to do.
    std::expected<void, std::error_code> write_at(std::string_view data,
                                                  std::uint64_t offset) const;
    // FileErrc::part_file_lost when the file is shorter than it must be, no longer linked, or
    // no longer the file at path(); an errno code when it cannot be looked at.
    std::expected<void, std::error_code> check_intact() const;
    // Whether path() still names this file (and not one that took its place).
    bool still_at_path() const;
    // Flushes the file's data and size to the disk.
    std::expected<void, std::error_code> sync();
    std::expected<void, std::error_code> close();

  private:
    PartFile(Fd fd, HeldFolder folder, std::string name, std::uint64_t length)
        : fd_(std::move(fd))
        , folder_(std::move(folder))
        , name_(std::move(name))
        , least_length_(length) {}
    // The file's own length may not be below least_length_, nor the file unlinked.
    std::expected<void, std::error_code> check_length() const;
    // One look at the file (a single fstat): an errno code when it cannot be looked at, else
    // part_file_lost when `length` is asked and check_length's rule fails, or `at_path` is
    // asked and path() names another file or nothing.
    std::expected<void, std::error_code> look(bool length, bool at_path) const;

    Fd fd_;
    HeldFolder folder_;
    std::string name_;
    mutable std::atomic<std::uint64_t> unsubmitted_{0};  // bytes written since the last start
    mutable std::atomic<std::uint64_t> least_length_{0};
};

}  // namespace quillmar::base
