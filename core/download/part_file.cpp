#include "core/download/part_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmar::core {

std::expected<std::shared_ptr<PartFile>, DownloadError> PartFile::open(
    const std::filesystem::path& path, bool truncate) {
    // A link at the side file's name is refused, never followed: the download would write
    // into whatever it points at.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return std::make_shared<PartFile>(fd);
}

PartFile::~PartFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<void, DownloadError> PartFile::set_length(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

std::expected<void, DownloadError> PartFile::sync() {
    if (::fsync(fd_) != 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

std::expected<void, DownloadError> PartFile::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

std::expected<void, IoError> write_all_at(int fd, const char* data, std::size_t count,
                                          std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) {
            return std::unexpected(IoError{"failed to write whole buffer", std::nullopt});
        }
        data += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, DownloadError> rename_replacing(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

}  // namespace quillmar::core
