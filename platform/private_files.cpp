#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.hpp"

namespace quillmar::platform {

std::expected<void, std::system_error> restrict_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "reading " + path.string()));
    }
    if ((st.st_mode & 077) == 0) {
        return {};
    }
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "protecting " + path.string()));
    }
    return {};
}

std::expected<void, std::system_error> make_private_dirs(const std::filesystem::path& dir) {
    auto failed = [](int code, const std::filesystem::path& folder) {
        return std::unexpected(
            std::system_error(code, std::generic_category(), "creating " + folder.string()));
    };
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0) {
            if (errno != EEXIST) {
                return failed(errno, partial);
            }
            continue;
        }
        // The umask may have taken the owner's own bits; the folder is ours, so no one else
        // can have renamed it meanwhile unless its parent lets them, and then the open refuses
        // a link put in its place.
        base::Fd made(::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), 0700) != 0) {
            return failed(errno, partial);
        }
    }
    // A name that exists but is no folder: EEXIST above hid it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return failed(errno, dir);
    }
    if (!S_ISDIR(st.st_mode)) {
        return failed(ENOTDIR, dir);
    }
    return {};
}

std::expected<void, std::system_error> check_own(const std::filesystem::path& path,
                                                 std::string_view what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(std::system_error(errno, std::generic_category(),
                                                 std::string(what) + " " + path.string()));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(std::system_error(
            EACCES, std::generic_category(),
            std::string(what) + " " + path.string() + " belongs to another user"));
    }
    return {};
}

}  // namespace quillmar::platform
