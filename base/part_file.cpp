#include "base/part_file.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

namespace {
constexpr std::uint64_t kWriteBackStep = 8 << 20;
}  // namespace

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::move(other.fd_)), unsubmitted_(other.unsubmitted_.load()) {}

std::expected<PartFile, std::error_code> PartFile::open(const std::filesystem::path& path,
                                                        bool truncate) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
    auto fd = open_file(path, flags, 0644);
    if (!fd)
        return std::unexpected(fd.error());
    return PartFile(std::move(*fd));
}

std::expected<void, std::error_code> PartFile::set_length(std::uint64_t length) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

std::expected<void, std::error_code> PartFile::write_at(std::string_view data,
                                                        std::uint64_t offset) const {
    if (auto written = write_all_at(fd_.get(), data, offset); !written)
        return written;
    if (unsubmitted_.fetch_add(data.size()) + data.size() >= kWriteBackStep) {
        unsubmitted_.store(0);
        // Only a hint: a failing write-back shows again at sync().
        ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return {};
}

std::expected<void, std::error_code> PartFile::sync() {
    if (::fsync(fd_.get()) != 0)
        return std::unexpected(errno_code(errno));
    return {};
}

std::expected<void, std::error_code> PartFile::close() {
    if (const int error = fd_.close(); error != 0)
        return std::unexpected(errno_code(error));
    return {};
}

}  // namespace quillmar::base
