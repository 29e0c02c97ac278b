#include "core/hls/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/async/runtime.hpp"

namespace quillmar::core::hls {

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), position_(other.position_) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        position_ = other.position_;
    }
    return *this;
}

PartFile::~PartFile() {
    close();
}

void PartFile::close() {
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

asio::awaitable<std::expected<PartFile, DownloadError>> PartFile::open(std::filesystem::path path) {
    // Named jobs: g++ 12 mishandles temporaries with owning members inside co_await.
    auto job = [path = std::move(path)] {
        // A link at the side file's name is refused, never followed.
        const int opened =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        return opened >= 0 ? opened : -errno;
    };
    const int fd = co_await spawn_blocking(std::move(job));
    if (fd < 0)
        co_return std::unexpected(DownloadError::io_errno(-fd));
    co_return PartFile(fd);
}

asio::awaitable<std::expected<void, DownloadError>> PartFile::reset_to(std::uint64_t length) {
    const int error = co_await spawn_blocking([fd = fd_, length] {
        return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
    });
    if (error != 0)
        co_return std::unexpected(DownloadError::io_errno(error));
    position_ = length;
    co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> PartFile::append(std::span<const char> data) {
    const int error = co_await spawn_blocking([fd = fd_, data, offset = position_] {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return EIO;  // no progress: the device takes nothing more
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    if (error != 0)
        co_return std::unexpected(DownloadError::io_errno(error));
    position_ += data.size();
    co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> PartFile::sync() {
    const int error =
        co_await spawn_blocking([fd = fd_] { return ::fdatasync(fd) == 0 ? 0 : errno; });
    if (error != 0)
        co_return std::unexpected(DownloadError::io_errno(error));
    co_return std::expected<void, DownloadError>{};
}

}  // namespace quillmar::core::hls
