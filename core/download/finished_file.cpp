#include "core/download/finished_file.hpp"

#include "base/file_io.hpp"
#include "base/private_folder.hpp"
#include "base/utf8.hpp"
#include "core/async/runtime.hpp"
#include "core/download/final_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace quillmar::core {

namespace {

std::optional<FileMark> own_mark_of(const struct stat& info, int same_disk) {
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || !base::owned_by_user(info, same_disk))
        return std::nullopt;
    return FileMark{.device = static_cast<std::uint64_t>(info.st_dev),
                    .inode = static_cast<std::uint64_t>(info.st_ino),
                    .size = static_cast<std::uint64_t>(info.st_size),
                    .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                   info.st_mtim.tv_nsec};
}

// Whether `name` in `folder` is the file `mark` was taken of.
bool holds(const base::HeldFolder& folder, const std::string& name, const FileMark& mark) {
    struct stat info {};
    return ::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           static_cast<std::uint64_t>(info.st_dev) == mark.device &&
           static_cast<std::uint64_t>(info.st_ino) == mark.inode;
}

}  // namespace

std::optional<FileMark> own_file_mark(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return own_mark_of(info, fd);
}

std::optional<FileMark> own_file_mark_at(int folder, const std::string& name) {
    struct stat info {};
    if (name.empty() || name.find('/') != std::string::npos ||
        ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return own_mark_of(info, folder);
}

namespace {

// Whether the held folder's path still leads to it, by the same walk that opened it.
bool still_at_path(const base::HeldFolder& folder) {
    const auto again = base::HeldFolder::open(folder.path());
    return again && base::file_id(again->fd()).has_value() &&
           base::file_id(again->fd()) == base::file_id(folder.fd());
}

}  // namespace

std::expected<std::filesystem::path, DownloadError> place_finished_part(
    const base::HeldFolder& folder, const std::string& part_name, const std::string& final_name,
    FinishedRecord record, const ClaimFileName& claim_name,
    const std::optional<FileMark>& written) {
    auto placed = move_to_final_name_at(folder, part_name, folder, final_name,
                                        record == FinishedRecord::Keep, claim_name);
    if (!placed)
        return std::unexpected(placed.error());
    if (written && !holds(folder, *placed, *written)) {
        // Another file was swapped in for the partial data between its last look and the
        // rename: it goes back to the name it was taken from, and is named nobody's download.
        (void)base::rename_no_replace_at(folder.fd(), *placed, folder.fd(), part_name);
        return std::unexpected(file_error("placing", folder.path_of(*placed),
                                          base::make_error_code(base::FileErrc::replaced_file)));
    }
    if (record == FinishedRecord::Remove) {
        // Only the run's own record: another user's file under that name stays theirs.
        (void)base::delete_checked_at(folder.fd(), state_name_of(final_name),
                                      [](int in, const std::string&, const struct stat& st) {
                                          return S_ISREG(st.st_mode) &&
                                                 base::owned_by_user(st, in) && st.st_nlink == 1;
                                      });
    }
    // Until the folder is on the disk, a power cut can bring back the partial-data file and its
    // record beside a download the caller has recorded as completed.
    if (auto error = folder.sync())
        return std::unexpected(file_error("flushing folder", folder.path(), error));
    // The path given as the result must lead to the file placed: a folder moved away meanwhile
    // (and another put in its place) leaves the file where the folder went.
    if (!still_at_path(folder))
        return std::unexpected(
            DownloadError::io(IoError{std::string(kFolderMoved), std::nullopt}.with_context(
                "placing " + folder.path_of(*placed).string())));
    return folder.path_of(*placed);
}

bool is_replaced_at_finish(const DownloadError& error) {
    const IoError* io = error.io_error();
    return io != nullptr && !io->os_code &&
           io->message.ends_with(base::make_error_code(base::FileErrc::replaced_file).message());
}

asio::awaitable<std::expected<Completed, DownloadError>> finish_part_file(
    PartFile& file, const std::string& final_name, FinishedRecord record,
    const ClaimFileName& claim_name, ProgressSender& progress) {
    // Taken while the run still holds the file it wrote: whatever is put at its name later is
    // told from it.
    std::optional<FileMark> mark;
    auto finished =
        co_await spawn_blocking([&]() -> std::expected<std::filesystem::path, DownloadError> {
            mark = own_file_mark(file.fd());
            if (auto closed = close_finished_part(file); !closed)
                return std::unexpected(closed.error());
            return place_finished_part(file.folder(), file.name(), final_name, record, claim_name,
                                       mark);
        });
    if (!finished)
        co_return std::unexpected(std::move(finished.error()));
    if (finished->filename().native() != final_name) {
        progress.send_modify([&](DownloadProgress& p) {
            p.file_name = base::utf8_lossy(finished->filename().native());
        });
    }
    co_return Completed{std::move(*finished), file.folder(), mark};
}

}  // namespace quillmar::core
