#include "base/part_file.hpp"

#include "base/file_io.hpp"
#include "base/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillmar::base {

namespace {

constexpr std::uint64_t kWriteBackStep = 8 << 20;

std::error_code lost() {
    return make_error_code(FileErrc::part_file_lost);
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
    std::uint64_t current = value.load();
    while (current < at_least && !value.compare_exchange_weak(current, at_least)) {
    }
}

}  // namespace

std::expected<Fd, std::error_code> open_own_file(const std::filesystem::path& path, int flags,
                                                 unsigned mode) {
    return open_own_file_at(AT_FDCWD, path.string(), flags, mode);
}

std::expected<Fd, std::error_code> create_fresh_file(const std::filesystem::path& path,
                                                     unsigned mode) {
    return create_fresh_file_at(AT_FDCWD, path.string(), mode);
}

bool is_own_file(const std::filesystem::path& path) {
    return is_own_file_at(AT_FDCWD, path.string());
}

PartFile::PartFile(PartFile&& other) noexcept
    : fd_(std::move(other.fd_))
    , folder_(std::move(other.folder_))
    , name_(std::move(other.name_))
    , unsubmitted_(other.unsubmitted_.load())
    , least_length_(other.least_length_.load()) {}

std::expected<PartFile, std::error_code> PartFile::open(const std::filesystem::path& path,
                                                        bool truncate) {
    auto folder = HeldFolder::open(path.has_parent_path() ? path.parent_path() : ".");
    if (!folder)
        return std::unexpected(folder.error());
    return open_at(*folder, path.filename().string(), truncate);
}

std::expected<PartFile, std::error_code> PartFile::open_at(const HeldFolder& folder,
                                                           const std::string& name, bool truncate) {
    const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0);
    auto fd = open_own_file_at(folder.fd(), name, flags, 0644);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    // What a resumed file holds already must stay in it.
    return PartFile(std::move(*fd), folder, name, static_cast<std::uint64_t>(st.st_size));
}

std::expected<void, std::error_code> PartFile::set_length(std::uint64_t length) {
    struct stat before {};
    if (::fstat(fd_.get(), &before) != 0)
        return std::unexpected(errno_code(errno));
    // Lowered first: a shorter length is this file's own doing, not another program's.
    least_length_.store(std::min(least_length_.load(), length));
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
        return std::unexpected(errno_code(errno));
    // What the file grew by takes its disk space now: a disk too small for the download says so
    // before the transfer rather than half way through it, and connections writing side by
    // side fill blocks set aside for them instead of each write allocating its own. A file
    // system that cannot set space aside leaves the file sparse.
    const auto old_length = static_cast<std::uint64_t>(before.st_size);
    if (length > old_length) {
        int reserved = 0;
        do {
            reserved = ::fallocate(fd_.get(), 0, static_cast<off_t>(old_length),
                                   static_cast<off_t>(length - old_length));
        } while (reserved != 0 && errno == EINTR);
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            const int error = errno;
            // What a failed reservation did take (a full disk stops it part way) is given back:
            // a download that cannot start must not leave the disk fuller than it found it.
            (void)::ftruncate(fd_.get(), static_cast<off_t>(old_length));
            return std::unexpected(errno_code(error));
        }
    }
    least_length_.store(length);
    return {};
}

std::expected<void, std::error_code> PartFile::look(bool length, bool at_path) const {
    struct stat own {};
    if (::fstat(fd_.get(), &own) != 0)
        return std::unexpected(errno_code(errno));
    if (length &&
        (own.st_nlink == 0 || static_cast<std::uint64_t>(own.st_size) < least_length_.load()))
        return std::unexpected(lost());
    if (at_path) {
        struct stat named {};
        if (::fstatat(folder_.fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            own.st_dev != named.st_dev || own.st_ino != named.st_ino)
            return std::unexpected(lost());
    }
    return {};
}

std::expected<void, std::error_code> PartFile::check_length() const {
    return look(true, false);
}

bool PartFile::still_at_path() const {
    return look(false, true).has_value();
}

std::expected<void, std::error_code> PartFile::check_intact() const {
    return look(true, true);
}

std::expected<void, std::error_code> PartFile::write_at(std::string_view data,
                                                        std::uint64_t offset) const {
    // Checked before the write: the write itself would hide a cut that ends before it.
    if (auto checked = check_length(); !checked)
        return checked;
    if (auto written = write_all_at(fd_.get(), data, offset); !written)
        return written;
    raise_to(least_length_, offset + data.size());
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
