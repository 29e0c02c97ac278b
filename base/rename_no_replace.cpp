#include "base/rename_no_replace.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

namespace {

// The flag is refused by file systems that cannot honour it (some network and FUSE ones).
bool flag_refused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// No hard links on this file system (FAT, some FUSE ones).
bool links_refused(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

std::expected<void, std::error_code> rename_checked(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return std::unexpected(errno_code(EEXIST));
    if (errno != ENOENT)
        return std::unexpected(errno_code(errno));
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

}  // namespace

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (!flag_refused(errno))
        return std::unexpected(errno_code(errno));
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (links_refused(errno))
            return rename_checked(from, to);
        return std::unexpected(errno_code(errno));
    }
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());  // the new name is ours: it was created just now
        return std::unexpected(errno_code(error));
    }
    return {};
}

}  // namespace quillmar::base
