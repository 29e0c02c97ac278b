#include "base/atomic_write.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace quillmar::base {

namespace {

namespace fs = std::filesystem;

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr int kUniqueAttempts = 100;

// A name no other writer in this or another process picks at the same moment.
fs::path unique_temporary(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t mixed = static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ULL ^
                                counter.fetch_add(1, std::memory_order_relaxed);
    return target.parent_path() /
           ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
            std::to_string(mixed % 1000000007ULL) + ".tmp");
}

struct Created {
    Fd fd;
    fs::path path;
};

std::expected<Created, std::error_code> create_temporary(const fs::path& target,
                                                         const AtomicWriteOptions& options) {
    if (!options.temporary.empty()) {
        // A stale copy, or a link that would have its target overwritten, goes first; O_EXCL
        // refuses anything that appears there meanwhile.
        if (::unlink(options.temporary.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(errno_code(errno));
        auto fd = open_file(options.temporary, kCreateFlags, options.mode);
        if (!fd)
            return std::unexpected(fd.error());
        return Created{std::move(*fd), options.temporary};
    }
    for (int attempt = 0;; ++attempt) {
        fs::path path = unique_temporary(target);
        auto fd = open_file(path, kCreateFlags, options.mode);
        if (fd)
            return Created{std::move(*fd), std::move(path)};
        if (fd.error() != std::errc::file_exists || attempt + 1 == kUniqueAttempts)
            return std::unexpected(fd.error());
    }
}

}  // namespace

std::error_code sync_folder(const fs::path& folder) {
    auto fd = open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return fd.error();
    if (::fsync(fd->get()) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view data,
                                                           const AtomicWriteOptions& options) {
    auto created = create_temporary(target, options);
    if (!created)
        return std::unexpected(created.error());
    auto fail = [&](std::error_code error) -> std::unexpected<std::error_code> {
        created->fd.reset();
        ::unlink(created->path.c_str());
        return std::unexpected(error);
    };
    if (auto written = write_all(created->fd.get(), data); !written)
        return fail(written.error());
    if (::fsync(created->fd.get()) != 0)
        return fail(errno_code(errno));
    if (const int error = created->fd.close(); error != 0)
        return fail(errno_code(error));
    if (::rename(created->path.c_str(), target.c_str()) != 0)
        return fail(errno_code(errno));
    if (auto error = sync_folder(target.parent_path()))
        return std::unexpected(error);
    return {};
}

}  // namespace quillmar::base
