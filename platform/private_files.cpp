/*
 * Keeps the user's private folders and files to their owner, working through a folder held by
 * descriptor rather than by path. make_private_dirs opens the folder through base::HeldFolder, and
 * the other functions act relative to that descriptor. restrict_to_owner strips the group and
 * other bits from a file of this user's, and check_own refuses entries that belong to another uid.
 * replace_file_in_own_folder writes a hidden temporary file, syncs it and renames it over the
 * name. It then confirms by device and inode that the name leads to the written file before
 * syncing the folder.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/atomic_write.hpp"
#include "base/fd.hpp"
#include "base/file_io.hpp"

namespace quillmar::platform {

namespace {

// Root counts as a trusted owner here, so replace_file_in_own_folder accepts a folder owned by
// root, while check_own accepts only the effective uid.
bool trusted_owner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// Sets the mode of the file open at `fd`, which may be open only as a place (O_PATH), where
// fchmod cannot be used.
int chmod_held(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) {
        return 0;
    }
    // fchmod fails with EBADF on an O_PATH descriptor. The /proc/self/fd entry of that descriptor
    // leads chmod to the same held file without walking the original path again.
    if (errno != EBADF) {
        return -1;
    }
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(held.c_str(), mode);
}

// Takes the group and other bits from the file open at `fd` when it is this user's.
std::expected<void, std::system_error> restrict_held(int fd, const std::filesystem::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "reading " + shown.string()));
    }
    // Nothing is changed for a file of another user, or when no group or other bit is set.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
        return {};
    }
    // st_mode & 07700 drops the file-type bits and the group and other bits but keeps setuid,
    // setgid and sticky: a regular file of mode 0644 (st_mode 0100644) becomes 0600.
    if (chmod_held(fd, st.st_mode & 07700) != 0) {
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "protecting " + shown.string()));
    }
    return {};
}

std::system_error not_own(const std::filesystem::path& path, std::string_view what) {
    return std::system_error(EACCES, std::generic_category(),
                             std::string(what) + " " + path.string() + " belongs to another user");
}

// Whether `name` in `folder` is the file `written` (a link is not followed).
bool names_file(int folder, const std::string& name, const struct stat& written) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == written.st_dev && st.st_ino == written.st_ino;
}

}  // namespace

std::expected<base::HeldFolder, std::system_error> make_private_dirs(
    const std::filesystem::path& dir) {
    auto held = base::HeldFolder::open(dir, base::MakeMissing::privately);
    if (!held) {
        return std::unexpected(std::system_error(held.error(), "creating " + dir.string()));
    }
    return std::move(*held);
}

std::expected<void, std::system_error> restrict_to_owner(const base::HeldFolder& folder) {
    return restrict_held(folder.fd(), folder.path());
}

std::expected<void, std::system_error> restrict_to_owner(const base::HeldFolder& folder,
                                                         const std::string& name) {
    // Only a place: a FIFO never holds the open, and a file its owner may not read still opens.
    base::Fd file(::openat(folder.fd(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!file) {
        // A missing name is not an error, since there is nothing to restrict.
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(std::system_error(errno, std::generic_category(),
                                                 "reading " + folder.path_of(name).string()));
    }
    return restrict_held(file.get(), folder.path_of(name));
}

std::expected<void, std::error_code> replace_file_in_own_folder(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                std::string_view text,
                                                                mode_t mode) {
    auto held = make_private_dirs(folder);
    if (!held) {
        return std::unexpected(held.error().code());
    }
    struct stat folder_st {};
    if (::fstat(held->fd(), &folder_st) != 0) {
        return std::unexpected(base::errno_code(errno));
    }
    // The folder's owner is checked on the held descriptor, so a folder renamed or swapped after
    // the walk is still the one that was judged.
    if (!trusted_owner(folder_st.st_uid)) {
        return std::unexpected(base::errno_code(EACCES));
    }
    const int dir = held->fd();
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each attempt uses a fresh 16-character random part, so an EEXIST from O_EXCL only moves
        // on to the next attempt. EEXIST and a lost name share the three attempts.
        const std::string temporary = "." + name + "." + base::random_name_part(16) + ".tmp";
        base::Fd file(::openat(dir, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(base::errno_code(errno));
        }
        // Closes and unlinks the temporary file on any failure after it was created, so no hidden
        // file is left behind.
        auto fail = [&](int error) {
            file.reset();
            ::unlinkat(dir, temporary.c_str(), 0);
            return std::unexpected(base::errno_code(error));
        };
        struct stat written {};
        if (auto done = base::write_all(file.get(), text); !done) {
            file.reset();
            ::unlinkat(dir, temporary.c_str(), 0);
            return std::unexpected(done.error());
        }
        // The inode recorded after fsync is what names_file later compares against, once the
        // rename has been made.
        if (::fsync(file.get()) != 0 || ::fstat(file.get(), &written) != 0) {
            return fail(errno);
        }
        if (const int error = file.close(); error != 0) {
            return fail(error);
        }
        // The rename is the single step that replaces the name, whatever was there before: a link,
        // another user's file or a different file.
        if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
            // A folder at the name takes no file over it; an empty one goes, a full one stays.
            if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
                ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 ||
                ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
                return fail(errno);
            }
        }
        // The rename succeeded, but only a name that leads to the written device and inode counts
        // as ours.
        if (names_file(dir, name, written)) {
            // held->sync() gives a non-empty error code when the folder cannot be flushed; the
            // flush makes the rename itself durable.
            if (auto flushed = held->sync(); flushed) {
                return std::unexpected(flushed);
            }
            return {};
        }
        // Someone else renamed a file of theirs to the temporary name before ours was moved:
        // theirs took the name. Write ours again.
    }
    // Every attempt either hit an existing temporary name or lost the final name to another file.
    return std::unexpected(base::errno_code(EAGAIN));
}

std::expected<void, std::system_error> check_own(const base::HeldFolder& folder,
                                                 std::string_view what) {
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) {
        return std::unexpected(std::system_error(errno, std::generic_category(),
                                                 std::string(what) + " " + folder.path().string()));
    }
    // Unlike trusted_owner, a folder of root's is refused here too.
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(not_own(folder.path(), what));
    }
    return {};
}

std::expected<void, std::system_error> check_own(const base::HeldFolder& folder,
                                                 const std::string& name, std::string_view what) {
    const std::filesystem::path shown = folder.path_of(name);
    struct stat st {};
    // With flags 0, fstatat follows a link at the name, so the owner of its target is what gets
    // checked.
    if (::fstatat(folder.fd(), name.c_str(), &st, 0) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(std::system_error(errno, std::generic_category(),
                                                 std::string(what) + " " + shown.string()));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(not_own(shown, what));
    }
    return {};
}

}  // namespace quillmar::platform
