#include "base/private_folder.hpp"

#include "base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillmar::base {

namespace {

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<Fd, std::error_code> open_folder_at(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

// A second descriptor of the same folder, for an owner of its own.
std::expected<Fd, std::error_code> duplicate(int fd) {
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
    if (!S_ISREG(st.st_mode))
        return std::unexpected(errno_code(EINVAL));
    return file;
}

std::vector<std::string> folder_names(int folder) {
    std::vector<std::string> names;
    auto copy = duplicate(folder);
    if (!copy)
        return names;
    DIR* dir = ::fdopendir(copy->get());
    if (dir == nullptr)
        return names;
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
    if (regular_file_id_at(folder, name) != id)
        return false;
    return ::unlinkat(folder, name.c_str(), 0) == 0;
}

std::error_code sync_fd(int fd) {
    if (::fsync(fd) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::create(
    int parent, const std::filesystem::path& parent_path, std::string_view prefix) {
    std::string pattern = (parent_path / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno_code(errno));
    const std::filesystem::path path(pattern);
    std::string name = path.filename().string();
    auto gone = [&](int error) -> std::unexpected<std::error_code> {
        ::rmdir(path.c_str());
        return std::unexpected(errno_code(error));
    };
    auto own_parent = duplicate(parent);
    if (!own_parent)
        return gone(own_parent.error().value());
    // Through the parent's descriptor: a parent renamed meanwhile is not found under its path.
    auto folder = open_folder_at(parent, name);
    if (!folder)
        return gone(folder.error().value());
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0)
        return gone(errno);
    return PrivateFolder(std::move(*own_parent), std::move(*folder), std::move(name), path);
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::adopt(int parent,
                                                                   const std::string& name) {
    auto folder = open_folder_at(parent, name);
    if (!folder)
        return std::unexpected(folder.error());
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        return std::unexpected(errno_code(EPERM));
    if (::flock(folder->get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(errno_code(errno == EWOULDBLOCK ? EBUSY : errno));
    auto own_parent = duplicate(parent);
    if (!own_parent)
        return std::unexpected(own_parent.error());
    return PrivateFolder(std::move(*own_parent), std::move(*folder), name, {});
}

void PrivateFolder::remove() {
    if (!folder_ || !parent_)
        return;
    for (const auto& name : folder_names(folder_.get())) ::unlinkat(folder_.get(), name.c_str(), 0);
    // Only while the name still holds this folder.
    struct stat st {};
    if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        std::optional<FileId>(id_of(st)) == file_id(folder_.get()))
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    folder_.reset();
    parent_.reset();
}

}  // namespace quillmar::base
