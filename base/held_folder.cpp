#include "base/held_folder.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

namespace quillmar::base {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;
// Folders the program makes are the person's: readable by others, never writable by them.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPrivateFolderMode = 0700;

std::unexpected<std::error_code> failed(int error) {
    return std::unexpected(errno_code(error));
}

std::expected<Fd, std::error_code> open_path_at(int folder, const char* name, int flags) {
    const int fd = ::openat(folder, name, flags | O_PATH | O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    return Fd(fd);
}

// Flushes the entries of the folder open (O_PATH) at `folder`; EINVAL counts as flushed.
std::error_code sync_path_fd(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder this user may write but not read cannot be flushed by it at all.
    if (fd < 0)
        return errno == EACCES ? std::error_code() : errno_code(errno);
    Fd readable(fd);
    if (::fsync(readable.get()) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

// A link in the folder open at `holder` may be followed when its owner is this user or root,
// or when no one else could have put it there.
bool link_trusted(int holder, const struct stat& link) {
    const uid_t self = ::geteuid();
    if (link.st_uid == self || link.st_uid == 0)
        return true;
    struct stat folder {};
    if (::fstat(holder, &folder) != 0)
        return false;
    return (folder.st_uid == self || folder.st_uid == 0) && (folder.st_mode & 022) == 0;
}

std::expected<std::string, std::error_code> link_text(int link) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t got = ::readlinkat(link, "", text.data(), text.size());
        if (got < 0)
            return failed(errno);
        if (static_cast<std::size_t>(got) < text.size()) {
            text.resize(static_cast<std::size_t>(got));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

void push_names_front(std::deque<std::string>& names, const fs::path& path) {
    std::deque<std::string> added;
    for (const auto& part : path.relative_path()) {
        std::string name = part.string();
        if (!name.empty() && name != ".")
            added.push_back(std::move(name));
    }
    names.insert(names.begin(), added.begin(), added.end());
}

// Walks `names` from the folder open (O_PATH) at `start` by the rules of HeldFolder::open and
// returns the folder reached, open for reading when this user may read it.
std::expected<Fd, std::error_code> walk(Fd start, std::deque<std::string> names, MakeMissing make) {
    Fd current = std::move(start);
    int links = 0;
    int made = 0;
    bool made_here = false;
    const mode_t made_mode = make == MakeMissing::privately ? kPrivateFolderMode : kFolderMode;
    while (!names.empty()) {
        const std::string name = names.front();
        auto next = open_path_at(current.get(), name.c_str(), O_NOFOLLOW);
        if (!next) {
            // mkdirat made it, or someone else did meanwhile: either way, look again. The bound
            // stops a folder that vanishes as fast as it is made from holding the walk for ever.
            if (next.error().value() == ENOENT && make != MakeMissing::no && name != ".." &&
                made++ < kMostLinks) {
                made_here = false;
                if (::mkdirat(current.get(), name.c_str(), made_mode) == 0) {
                    made_here = true;
                    // A file recorded in the new folder must not outlive a power cut that
                    // takes the folder itself.
                    if (auto flushed = sync_path_fd(current.get()); flushed)
                        return std::unexpected(flushed);
                } else if (errno != EEXIST) {
                    return failed(errno);
                }
                continue;
            }
            return std::unexpected(next.error());
        }
        names.pop_front();
        const bool just_made = std::exchange(made_here, false);
        struct stat st {};
        if (::fstatat(next->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks)
                return failed(ELOOP);
            if (!link_trusted(current.get(), st))
                return std::unexpected(make_error_code(FileErrc::unsafe_link));
            auto text = link_text(next->get());
            if (!text)
                return std::unexpected(text.error());
            if (text->empty())
                return failed(ENOENT);
            const fs::path target(*text);
            if (target.is_absolute()) {
                auto root = open_path_at(AT_FDCWD, "/", O_DIRECTORY);
                if (!root)
                    return std::unexpected(root.error());
                current = std::move(*root);
            }
            push_names_front(names, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return failed(ENOTDIR);
        // The umask may have taken bits a private folder needs (its owner's own): set them on
        // the folder now held, which is the one made only when it is still this user's.
        if (just_made && make == MakeMissing::privately && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != kPrivateFolderMode) {
            const std::string held = "/proc/self/fd/" + std::to_string(next->get());
            if (::chmod(held.c_str(), kPrivateFolderMode) != 0)
                return failed(errno);
        }
        current = std::move(*next);
    }
    const int readable = ::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0)
        return Fd(readable);
    // A folder this user may enter and write but not list still takes files; only flushing it
    // and reading its names are lost.
    if (errno == EACCES)
        return current;
    return failed(errno);
}

std::expected<void, std::error_code> rename_checked_at(int from_folder, const std::string& from,
                                                       int to_folder, const std::string& to) {
    if (name_taken_at(to_folder, to))
        return failed(EEXIST);
    if (errno != ENOENT)
        return failed(errno);
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0)
        return failed(errno);
    return {};
}

// The flag is refused by file systems that cannot honour it (some network and FUSE ones).
bool flag_refused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// No hard links on this file system (FAT, some FUSE ones).
bool links_refused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

std::expected<HeldFolder, std::error_code> HeldFolder::open(const fs::path& path,
                                                            MakeMissing make) {
    auto start = open_path_at(AT_FDCWD, path.is_absolute() ? "/" : ".", O_DIRECTORY);
    if (!start)
        return std::unexpected(start.error());
    std::deque<std::string> names;
    push_names_front(names, path);
    auto folder = walk(std::move(*start), std::move(names), make);
    if (!folder)
        return std::unexpected(folder.error());
    return HeldFolder(std::make_shared<Fd>(std::move(*folder)), path);
}

std::expected<HeldFolder, std::error_code> HeldFolder::open_below(const fs::path& relative,
                                                                  MakeMissing make) const {
    if (!valid())
        return failed(EBADF);
    const int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return failed(errno);
    std::deque<std::string> names;
    push_names_front(names, relative);
    auto folder = walk(Fd(copy), std::move(names), make);
    if (!folder)
        return std::unexpected(folder.error());
    return HeldFolder(std::make_shared<Fd>(std::move(*folder)), path_ / relative);
}

std::error_code HeldFolder::sync() const {
    if (::fsync(fd()) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

std::expected<Fd, std::error_code> open_own_file_at(int folder, const std::string& name, int flags,
                                                    unsigned mode) {
    const int opened = ::openat(folder, name.c_str(),
                                (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                                static_cast<mode_t>(mode));
    if (opened < 0) {
        const int error = errno;
        // A FIFO without a reader or a socket refuses a writer with ENXIO, a folder with EISDIR:
        // neither names a cause a person understands.
        struct stat st {};
        if ((error == ENXIO || error == EISDIR) &&
            ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(make_error_code(FileErrc::not_own_file));
        return failed(error);
    }
    Fd fd(opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failed(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !owned_by_user(st, fd.get()))
        return std::unexpected(make_error_code(FileErrc::not_own_file));
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return failed(errno);
    }
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0)
        return failed(errno);
    return fd;
}

std::expected<Fd, std::error_code> create_fresh_file_at(int folder, const std::string& name,
                                                        unsigned mode) {
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(folder, name.c_str(), kCreate, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EEXIST) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            return failed(errno);
        fd = ::openat(folder, name.c_str(), kCreate, static_cast<mode_t>(mode));
    }
    if (fd < 0)
        return failed(errno);
    return Fd(fd);
}

bool is_own_file_at(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_nlink == 1 && owned_by_user(st, folder);
}

bool name_taken_at(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::error_code remove_file_at(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        return errno_code(errno);
    return {};
}

std::expected<void, std::error_code> rename_no_replace_at(int from_folder, const std::string& from,
                                                          int to_folder, const std::string& to) {
    if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (!flag_refused(errno))
        return failed(errno);
    if (::linkat(from_folder, from.c_str(), to_folder, to.c_str(), 0) != 0) {
        if (links_refused(errno))
            return rename_checked_at(from_folder, from, to_folder, to);
        return failed(errno);
    }
    if (::unlinkat(from_folder, from.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(to_folder, to.c_str(), 0);  // the new name is ours: it was made just now
        return failed(error);
    }
    return {};
}

}  // namespace quillmar::base
