#include "core/download/part_file.hpp"

#include "base/file_io.hpp"
#include "core/async/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quillmar::core {

namespace {

std::mutex after_flush_mutex;
std::function<void(const std::filesystem::path&)> after_flush;

std::error_code check_intact_error(const PartFile& file) {
    auto intact = file.check_intact();
    return intact ? std::error_code() : intact.error();
}

}  // namespace

void set_after_final_flush(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(after_flush_mutex);
    after_flush = std::move(hook);
}

IoError file_io_error(std::string_view doing, const std::filesystem::path& path,
                      const std::error_code& error) {
    return IoError::from_error_code(error).with_context(fmt::format("{} {}", doing, path.string()));
}

std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file(
    const std::filesystem::path& path, bool truncate) {
    auto opened = PartFile::open(path, truncate);
    if (!opened) {
        return std::unexpected(file_error(truncate ? "creating" : "opening", path, opened.error()));
    }
    return std::make_shared<PartFile>(std::move(*opened));
}

std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file_at(
    const base::HeldFolder& folder, const std::string& name, bool truncate) {
    auto opened = PartFile::open_at(folder, name, truncate);
    if (!opened) {
        return std::unexpected(
            file_error(truncate ? "creating" : "opening", folder.path_of(name), opened.error()));
    }
    return std::make_shared<PartFile>(std::move(*opened));
}

asio::awaitable<void> release_part_file(std::shared_ptr<PartFile> file) {
    // Named: see save_task_state.
    auto release = [file = std::move(file)]() mutable {
        file.reset();
    };
    co_await spawn_blocking(std::move(release));
}

std::expected<void, DownloadError> sync_part_data(const PartFile& file) {
    if (::fdatasync(file.fd()) != 0)
        return std::unexpected(file_error("flushing", file.path(), base::errno_code(errno)));
    return {};
}

std::expected<void, DownloadError> close_finished_part(PartFile& file) {
    // Checked before the flush too: a lost file need not wait for the disk.
    if (auto lost = check_intact_error(file))
        return std::unexpected(file_error("finishing", file.path(), lost));
    if (auto synced = file.sync(); !synced)
        return std::unexpected(file_error("flushing", file.path(), synced.error()));
    {
        std::lock_guard lock(after_flush_mutex);
        if (after_flush)
            after_flush(file.path());
    }
    if (auto lost = check_intact_error(file))
        return std::unexpected(file_error("finishing", file.path(), lost));
    if (auto closed = file.close(); !closed)
        return std::unexpected(file_error("closing", file.path(), closed.error()));
    return {};
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> file_size_at(const base::HeldFolder& folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quillmar::core
