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

namespace {

bool trusted_owner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// Opens `folder`, following a link in its place only when the link is this user's or root's,
// and only when the folder it reaches is theirs too.
std::expected<base::Fd, std::error_code> open_own_folder(const std::filesystem::path& folder) {
    base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
        struct stat link {};
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (!trusted_owner(link.st_uid)) {
                return std::unexpected(base::errno_code(EACCES));
            }
            fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else {
            errno = ENOTDIR;
        }
    }
    if (!fd) {
        return std::unexpected(base::errno_code(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(base::errno_code(errno));
    }
    if (!trusted_owner(st.st_uid)) {
        return std::unexpected(base::errno_code(EACCES));
    }
    return fd;
}

// Whether `name` in `folder` is the file `written` (a link is not followed).
bool names_file(int folder, const std::string& name, const struct stat& written) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == written.st_dev && st.st_ino == written.st_ino;
}

}  // namespace

std::expected<void, std::error_code> replace_file_in_own_folder(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                std::string_view text,
                                                                mode_t mode) {
    if (auto made = make_private_dirs(folder); !made) {
        return std::unexpected(made.error().code());
    }
    auto dir = open_own_folder(folder);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string temporary = "." + name + "." + base::random_name_part(16) + ".tmp";
        base::Fd file(::openat(dir->get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(base::errno_code(errno));
        }
        auto fail = [&](int error) {
            file.reset();
            ::unlinkat(dir->get(), temporary.c_str(), 0);
            return std::unexpected(base::errno_code(error));
        };
        struct stat written {};
        if (auto done = base::write_all(file.get(), text); !done) {
            file.reset();
            ::unlinkat(dir->get(), temporary.c_str(), 0);
            return std::unexpected(done.error());
        }
        if (::fsync(file.get()) != 0 || ::fstat(file.get(), &written) != 0) {
            return fail(errno);
        }
        if (const int error = file.close(); error != 0) {
            return fail(error);
        }
        if (::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) {
            // A folder at the name takes no file over it; an empty one goes, a full one stays.
            if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
                ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0 ||
                ::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) {
                return fail(errno);
            }
        }
        if (names_file(dir->get(), name, written)) {
            if (::fsync(dir->get()) != 0 && errno != EINVAL) {
                return std::unexpected(base::errno_code(errno));
            }
            return {};
        }
        // Someone else renamed a file of theirs to the temporary name before ours was moved:
        // theirs took the name. Write ours again.
    }
    return std::unexpected(base::errno_code(EAGAIN));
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
