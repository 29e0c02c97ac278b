#include "engine/files/identified_removal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/move_files.hpp"

namespace quillmar::engine {

namespace {

std::unexpected<std::error_code> failed(int error) {
    return std::unexpected(base::errno_code(error));
}

// Whether someone else may rename names in the folder open at `folder`.
bool others_rename_in(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) {
        return true;
    }
    if (only_user_changes_folder(folder) || (info.st_mode & S_ISVTX) != 0) {
        return false;  // in a sticky folder only the owner of a name may move it
    }
    // Where the disk keeps no owners there is no private folder to make either.
    return !base::owners_not_kept(folder);
}

std::expected<Removal, std::error_code> look_and_unlink(
    int folder, const std::string& name, const std::function<bool(const struct stat&)>& is_it) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<Removal, std::error_code>(Removal::absent)
                               : failed(errno);
    }
    if (!is_it(info)) {
        return Removal::kept;
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
        return errno == ENOENT ? std::expected<Removal, std::error_code>(Removal::absent)
                               : failed(errno);
    }
    return Removal::deleted;
}

}  // namespace

std::expected<Removal, std::error_code> remove_identified_at(
    const base::HeldFolder& folder, const std::string& name,
    const std::function<bool(const struct stat&)>& is_it) {
    const int fd = folder.fd();
    if (fd < 0 || name.empty() || name.find('/') != std::string::npos) {
        return Removal::absent;
    }
    if (!others_rename_in(fd)) {
        return look_and_unlink(fd, name, is_it);
    }
    struct stat first {};
    if (::fstatat(fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::expected<Removal, std::error_code>(Removal::absent)
                               : failed(errno);
    }
    if (!is_it(first)) {
        return Removal::kept;  // not ours even now: nothing to move
    }
    // A private folder of this user's beside the file, held by descriptor: another user may
    // rename its name, but not what the descriptor reaches nor anything inside it.
    const std::string aside = ".qmdel-" + new_move_token();
    if (::mkdirat(fd, aside.c_str(), 0700) != 0) {
        return failed(errno);
    }
    const auto remove_aside = [&](int held) {
        struct stat named {
        }, own{};
        // Only the folder made here goes: a name swapped for another folder is left.
        if (::fstatat(fd, aside.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(held, &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
            (void)::unlinkat(fd, aside.c_str(), AT_REMOVEDIR);
        }
    };
    auto opened = base::open_file_at(fd, aside, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const base::Fd held = std::move(*opened);
    struct stat made {};
    if (::fstat(held.get(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() ||
        (made.st_mode & 077) != 0) {
        return failed(EPERM);  // not the folder made: someone else's, left alone
    }
    if (::renameat(fd, name.c_str(), held.get(), name.c_str()) != 0) {
        const int error = errno;
        remove_aside(held.get());
        return error == ENOENT ? std::expected<Removal, std::error_code>(Removal::absent)
                               : failed(error);
    }
    struct stat moved {};
    Removal result = Removal::kept;
    if (::fstatat(held.get(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && is_it(moved)) {
        if (::unlinkat(held.get(), name.c_str(), 0) != 0) {
            const int error = errno;
            (void)::renameat2(held.get(), name.c_str(), fd, name.c_str(), RENAME_NOREPLACE);
            remove_aside(held.get());
            return failed(error);
        }
        result = Removal::deleted;
    } else if (::renameat2(held.get(), name.c_str(), fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        // Swapped in meanwhile, and its name taken again since: it stays beside, whole, in the
        // folder made for it, rather than replace what holds its name now.
        return failed(errno);
    }
    remove_aside(held.get());
    return result;
}

}  // namespace quillmar::engine
