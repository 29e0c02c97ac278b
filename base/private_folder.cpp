/*
 * Implements descriptor-based file identity, folder listing and checked deletion, plus the making,
 * adopting and removing of PrivateFolder. Names are looked up through a held folder descriptor
 * without following links, and a device and inode pair shows whether a name still holds the file
 * that was judged or opened. delete_checked_at either unlinks by name, where only this user or
 * root can change the folder, or moves the file into a fresh PrivateFolder, judges it again there
 * and then deletes it or puts it back. A PrivateFolder owns a duplicate of its parent's descriptor
 * and its own locked descriptor, and remove_if_empty resets both, so any later remove call does
 * nothing.
 */
#include "base/private_folder.hpp"

#include "base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

namespace quillmar::base {

namespace {

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<Fd, std::error_code> open_folder_at(int parent, const std::string& name) {
    // O_NOFOLLOW makes a link at `name` fail instead of opening its target, and O_CLOEXEC keeps
    // the descriptor from programs this process starts.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

// A second descriptor of the same folder, for an owner of its own.
std::expected<Fd, std::error_code> duplicate(int fd) {
    // The copy is the lowest free descriptor, with close-on-exec set in the same call.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::unexpected(errno_code(errno));
    return Fd(copy);
}

}  // namespace

std::optional<FileId> file_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return id_of(st);
}

std::optional<FileId> regular_file_id_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return id_of(st);
}

std::optional<FileId> path_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return id_of(st);
}

std::optional<std::filesystem::path> descriptor_path(int fd) {
    std::filesystem::path path =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    struct stat through {};
    // The path is given only when stat through it reaches the same device and inode as the
    // descriptor. If /proc is missing, or fstat of `fd` fails, the comparison fails and none is
    // returned.
    if (::stat(path.c_str(), &through) != 0 || std::optional<FileId>(id_of(through)) != file_id(fd))
        return std::nullopt;
    return path;
}

std::expected<Fd, std::error_code> open_folder(const std::filesystem::path& folder) {
    return open_file(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

std::expected<Fd, std::error_code> open_regular_at(int folder, const std::string& name) {
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    // A FIFO or device that was opened in a file's place is refused here, and `file` closes it on
    // return.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(errno_code(EINVAL));
    return file;
}

std::vector<std::string> folder_names(int folder) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor and closedir closes it, so a copy keeps the caller's `folder`
    // open.
    auto copy = duplicate(folder);
    if (!copy)
        return names;
    DIR* dir = ::fdopendir(copy->get());
    if (dir == nullptr)
        return names;
    // From here the DIR owns the copy; if fdopendir failed, the Fd closes it instead.
    copy->release();
    ::rewinddir(dir);  // the copy shares its position with `folder`
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool remove_if_same(int folder, const std::string& name, const FileId& id) {
    return delete_checked_at(folder, name,
                             [&](int, const std::string&, const struct stat& st) {
                                 // Any error from the deletion counts as not removed, through
                                 // value_or(false).
                                 return S_ISREG(st.st_mode) && id_of(st) == id;
                             })
        .value_or(false);
}

bool others_can_write(int folder) {
    struct stat st {};
    // A folder that cannot be looked at counts as shared, which leads delete_checked_at to the
    // private-folder path.
    if (::fstat(folder, &st) != 0)
        return true;
    const bool owner_trusted = st.st_uid == ::geteuid() || st.st_uid == 0;
    // For example, a folder of this user with mode 0755 gives false, and a root-owned folder with
    // mode 1777 gives true through S_IWOTH.
    return !owner_trusted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::expected<bool, std::error_code> delete_checked_at(int folder, const std::string& name,
                                                       const DeletionCheck& accept) {
    // An empty name, ".", "..", or a name with a slash is refused with false, so the name is
    // always one entry of `folder`.
    if (folder < 0 || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos)
        return false;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return false;
        return std::unexpected(errno_code(errno));
    }
    // A first look: what is plainly not ours is never moved.
    if (!accept(folder, name, st))
        return false;
    // Where the disk keeps no owners no folder of its own can be private either.
    if (!others_can_write(folder) || owners_not_kept(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0) {
            if (errno == ENOENT)
                return false;
            return std::unexpected(errno_code(errno));
        }
        return true;
    }
    // The aside folder gets an empty path, is made in the same folder, and starts empty, so the
    // rename below cannot clash with another name.
    auto aside = PrivateFolder::create(folder, {}, ".qmdelete-");
    if (!aside)
        return std::unexpected(aside.error());
    if (::renameat(folder, name.c_str(), aside->fd(), name.c_str()) != 0) {
        const int error = errno;
        aside->remove_if_empty();
        // Gone meanwhile, or (in a sticky folder) another user's file that only they may move.
        if (error == ENOENT || error == EPERM || error == EACCES)
            return false;
        return std::unexpected(errno_code(error));
    }
    // Only this user can change the private folder: what is judged now is what goes.
    bool deleted = false;
    std::error_code failure;
    // The second look is the one that decides, taken after the move.
    if (::fstatat(aside->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        accept(aside->fd(), name, st)) {
        if (::unlinkat(aside->fd(), name.c_str(), 0) == 0)
            deleted = true;
        else
            failure = errno_code(errno);
    }
    // A file that failed the check, or could not be unlinked, goes back only if its old name is
    // still free. Otherwise it stays in the aside folder, which then keeps that folder too. The
    // result of this rename is not checked.
    if (!deleted)
        (void)::renameat2(aside->fd(), name.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    aside->remove_if_empty();
    if (failure)
        return std::unexpected(failure);
    return deleted;
}

std::error_code sync_fd(int fd) {
    // EINVAL means this descriptor cannot be flushed, and that counts as success.
    if (::fsync(fd) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::create(
    int parent, const std::filesystem::path& parent_path, std::string_view prefix) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name;
    // Only EEXIST is tried again, up to 101 tries in all; any other mkdirat error ends the call at
    // once.
    for (int attempt = 0;; ++attempt) {
        name = std::string(prefix);
        for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
        if (::mkdirat(parent, name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 100)
            return std::unexpected(errno_code(errno));
    }
    // Through the parent's descriptor and never through a link: a name another user swapped
    // meanwhile is refused, and only a folder proved to be the one made here is ever removed.
    auto folder = open_folder_at(parent, name);
    if (!folder)
        return std::unexpected(folder.error());
    struct stat st {};
    // The folder must belong to this user and have no group or other bits. A umask can only take
    // bits away from 0700, so a folder that differs is not the one just made.
    if (::fstat(folder->get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(errno_code(EPERM));
    // Removes the new folder only when its name still holds the same device and inode, and
    // AT_REMOVEDIR removes only an empty folder.
    auto gone = [&](int error) -> std::unexpected<std::error_code> {
        struct stat named {};
        if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            id_of(named) == id_of(st))
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return std::unexpected(errno_code(error));
    };
    // The duplicate gives the PrivateFolder a parent descriptor of its own, independent of the
    // caller's.
    auto own_parent = duplicate(parent);
    if (!own_parent)
        return gone(own_parent.error().value());
    // The exclusive, non-blocking flock is what makes a later adopt by another owner fail while
    // this object holds the descriptor.
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0)
        return gone(errno);
    std::filesystem::path path = parent_path.empty() ? std::filesystem::path() : parent_path / name;
    return PrivateFolder(std::move(*own_parent), std::move(*folder), std::move(name),
                         std::move(path));
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::adopt(int parent,
                                                                   const std::string& name) {
    auto folder = open_folder_at(parent, name);
    if (!folder)
        return std::unexpected(folder.error());
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    // All mode bits must be exactly 0700, so setuid, setgid or sticky bits are refused as well.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        return std::unexpected(errno_code(EPERM));
    // A lock held by a live owner gives EWOULDBLOCK, which is reported as EBUSY.
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(errno_code(errno == EWOULDBLOCK ? EBUSY : errno));
    auto own_parent = duplicate(parent);
    if (!own_parent)
        return std::unexpected(own_parent.error());
    return PrivateFolder(std::move(*own_parent), std::move(*folder), name, {});
}

void PrivateFolder::remove() {
    // A moved-from object, or one already removed, holds no descriptors, so nothing happens.
    if (!folder_ || !parent_)
        return;
    // unlinkat with flags 0 fails on a subfolder and leaves it, and the errors are ignored, so the
    // folder can remain.
    for (const auto& name : folder_names(folder_.get())) ::unlinkat(folder_.get(), name.c_str(), 0);
    remove_if_empty();
}

void PrivateFolder::remove_if_empty() {
    if (!folder_ || !parent_)
        return;
    // Only while the name still holds this folder.
    struct stat st {};
    // The name is compared with the held descriptor's device and inode, so a folder put in its
    // place is never removed.
    if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        std::optional<FileId>(id_of(st)) == file_id(folder_.get()))
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    // The descriptors are released whether or not the folder went; closing them also drops the
    // flock.
    folder_.reset();
    parent_.reset();
}

}  // namespace quillmar::base
