#pragma once
// Blocking whole-buffer reads and writes on file descriptors, errors as std::error_code (errno
// values in the generic category). Run them on a blocking pool, never on an engine thread.
// Thread affinity: any thread; positioned writes to one file may run from several at once.

#include "base/fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

struct stat;

namespace quillmar::base {

// write_stalled: a write call accepts no byte at all, which would otherwise loop forever ("failed
// to write whole buffer"). part_file_lost: the partial-data file was emptied, cut, deleted or
// replaced by someone else while it was being written (see PartFile). not_own_file: a name where
// the program keeps a file of its own holds something else (see open_own_file). unsafe_link: a
// link on the way to a folder could have been put there by another user (see HeldFolder).
// replaced_file: a name that was to take a file of the program's holds another one after the
// rename (another user swapped names in a folder they can write).
enum class FileErrc {
    write_stalled = 1,
    part_file_lost = 2,
    not_own_file = 3,
    unsafe_link = 4,
    replaced_file = 5
};
const std::error_category& file_category() noexcept;
std::error_code make_error_code(FileErrc e) noexcept;

// Whether the file `st` describes is this user's: its owner is this user, or it lies on a file
// system that keeps no owners (FAT, exFAT, NTFS without permissions: every file shows the one
// owner the mount was given, whoever made it) and this user may write it. `same_disk` is a
// descriptor on the file's file system (the file itself or its folder). Where owners are kept,
// another user's file never passes. Blocking (a statfs; on FUSE, a read of the mount table).
bool owned_by_user(const struct stat& st, int same_disk) noexcept;

// Whether the file system holding `fd` keeps no owners (see owned_by_user).
bool owners_not_kept(int fd) noexcept;

// `code` (an errno value) as an error code of the generic category.
std::error_code errno_code(int code) noexcept;

// open(2) with O_CLOEXEC added; the errno as an error code on failure.
std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                             unsigned mode = 0);

// openat(2) of `name` in the folder open at `folder`, with O_CLOEXEC added.
std::expected<Fd, std::error_code> open_file_at(int folder, const std::string& name, int flags,
                                                unsigned mode = 0);

// Opens `path` to read it through, as a finished file is read: a link at the name is not
// followed, and a FIFO, socket or device is refused with FileErrc::not_own_file instead of
// holding the call until a writer comes or giving bytes without end. A folder opens (reading it
// fails). Blocking (short calls).
std::expected<Fd, std::error_code> open_to_read(const std::filesystem::path& path);

// Writes all of `data` at the file position, continuing after short writes and EINTR.
// Async-signal-safe.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept;
// Writes all of `data` at `offset` with positioned writes (the file position is left alone),
// continuing after short writes and EINTR.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view data,
                                                  std::uint64_t offset) noexcept;
// Reads from the file position to the end of the input, continuing after EINTR.
std::expected<std::string, std::error_code> read_all(int fd);

}  // namespace quillmar::base

template <>
struct std::is_error_code_enum<quillmar::base::FileErrc> : std::true_type {};
