#include "core/download/part_file.hpp"

#include "base/file_io.hpp"
#include "core/async/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quillmar::core {

namespace {

std::mutex after_flush_mutex;
std::function<void(const std::filesystem::path&)> after_flush;

// Whether the file system keeps a file's inode number while it exists: FAT, exFAT and NTFS
// drivers number files anew each time they are read into memory.
bool stable_inodes(int folder) {
    struct statfs fs {};
    if (::fstatfs(folder, &fs) != 0) {
        return true;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x4d44UL:      // FAT
        case 0x2011BAB0UL:  // exFAT
        case 0x5346544eUL:  // NTFS (ntfs-3g reports fuseblk; the kernel's ntfs)
        case 0x7366746eUL:  // ntfs3
            return false;
        default:
            return true;
    }
}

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

bool is_recorded_part(int folder, const struct stat& st,
                      const std::optional<base::FileId>& recorded) {
    return !recorded || !base::others_can_write(folder) || !stable_inodes(folder) ||
           (static_cast<std::uint64_t>(st.st_dev) == recorded->device &&
            static_cast<std::uint64_t>(st.st_ino) == recorded->inode);
}

std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file_at(
    const base::HeldFolder& folder, const std::string& name, bool truncate,
    const std::optional<base::FileId>& recorded) {
    // Where only the person can change the folder, their own file at the name is the download's
    // whatever its inode (a copy put back); a volume that hands out inode numbers anew when a
    // file is read again cannot tell by them.
    if (!recorded || !base::others_can_write(folder.fd()) || !stable_inodes(folder.fd())) {
        return open_part_file_at(folder, name, truncate);
    }

    // Opened without emptying it, then judged by what the descriptor reaches: a swap after the
    // look changes nothing about which file is written. An empty file (one made here because
    // the name was free) holds nothing to lose.
    auto opened = open_part_file_at(folder, name, false);
    if (!opened) {
        return opened;
    }
    struct stat st {};
    if (::fstat((*opened)->fd(), &st) != 0) {
        return std::unexpected(
            file_error("opening", folder.path_of(name), base::errno_code(errno)));
    }
    if (!is_recorded_part(folder.fd(), st, recorded) && st.st_size > 0) {
        return std::unexpected(
            DownloadError::io(IoError{std::string(kNotThePartFile), std::nullopt}.with_context(
                fmt::format("opening {}", folder.path_of(name).string()))));
    }
    if (truncate) {
        if (auto emptied = (*opened)->set_length(0); !emptied) {
            return std::unexpected(file_error("creating", folder.path_of(name), emptied.error()));
        }
    }
    return opened;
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
