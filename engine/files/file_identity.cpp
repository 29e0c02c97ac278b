#include "engine/files/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fd.hpp"
#include "base/file_io.hpp"

namespace quillmar::engine {

namespace {

// The last folder of a path, opened so that a link in its place is refused.
class Folder {
  public:
    explicit Folder(const std::filesystem::path& path) {
        std::string folder = path.parent_path().string();
        // A trailing separator would follow a link after all.
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        if (folder.empty()) {
            folder = ".";
        }
        if (auto opened = base::open_file(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
            fd_ = std::move(*opened);
        }
    }
    int fd() const { return fd_.get(); }

  private:
    base::Fd fd_;
};

std::optional<FileIdentity> identity_in(const Folder& folder, const std::string& name) {
    if (folder.fd() < 0 || name.empty()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                        .inode = static_cast<std::uint64_t>(info.st_ino),
                        .size = static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
    const Folder folder(path);
    return identity_in(folder, path.filename().string());
}

bool delete_regular_file(const std::filesystem::path& path,
                         const std::optional<FileIdentity>& expected) {
    const Folder folder(path);
    const std::string name = path.filename().string();
    const auto found = identity_in(folder, name);
    if (!found || (expected && *found != *expected)) {
        return false;
    }
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

}  // namespace quillmar::engine
