#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar::base {

namespace {

class FileCategory final : public std::error_category {
  public:
    constexpr FileCategory() = default;
    const char* name() const noexcept override { return "quillmar file"; }
    std::string message(int code) const override {
        switch (static_cast<FileErrc>(code)) {
            case FileErrc::write_stalled:
                return "failed to write whole buffer";
            case FileErrc::part_file_lost:
                return "the partial-data file was emptied, cut or deleted by another program";
            case FileErrc::not_own_file:
                return "not a regular file of this user";
            case FileErrc::unsafe_link:
                return "a link on the way belongs to another user, who could have put it there";
        }
        return "unknown file error";
    }
};

// Constant-initialised, so no first-use guard runs inside a signal handler.
constinit const FileCategory kFileCategory;

}  // namespace

const std::error_category& file_category() noexcept {
    return kFileCategory;
}

std::error_code make_error_code(FileErrc e) noexcept {
    return {static_cast<int>(e), file_category()};
}

std::error_code errno_code(int code) noexcept {
    return {code, std::generic_category()};
}

std::expected<Fd, std::error_code> open_file(const std::filesystem::path& path, int flags,
                                             unsigned mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

std::expected<Fd, std::error_code> open_file_at(int folder, const std::string& name, int flags,
                                                unsigned mode) {
    const int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return std::unexpected(errno_code(errno));
    return Fd(fd);
}

std::expected<Fd, std::error_code> open_to_read(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(errno_code(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(make_error_code(FileErrc::not_own_file));
    const int status = ::fcntl(fd->get(), F_GETFL);
    if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(errno_code(errno));
    return fd;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        if (n == 0)
            return std::unexpected(make_error_code(FileErrc::write_stalled));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view data,
                                                  std::uint64_t offset) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        if (n == 0)
            return std::unexpected(make_error_code(FileErrc::write_stalled));
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno_code(errno));
        if (n == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace quillmar::base
