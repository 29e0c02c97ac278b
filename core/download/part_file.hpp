#pragma once
// The open partial-data file of a download and the blocking file calls made on it. Every call
// here blocks: run them on the blocking pool (spawn_blocking), never on an engine thread.
// Thread affinity: positioned writes may run from several threads at once; the rest from one.

#include "base/part_file.hpp"
#include "base/private_folder.hpp"
#include "core/errors/download_error.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quillmar::core {

using base::PartFile;

// An I/O error that names the file: "<doing> <path>: <system message>".
IoError file_io_error(std::string_view doing, const std::filesystem::path& path,
                      const std::error_code& error);
inline DownloadError file_error(std::string_view doing, const std::filesystem::path& path,
                                const std::error_code& error) {
    return DownloadError::io(file_io_error(doing, path, error));
}

// Opens `path` (see base::PartFile::open) for the writers of one download to share.
std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file(
    const std::filesystem::path& path, bool truncate);
// The same for `name` in a held folder (see base::PartFile::open_at).
std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file_at(
    const base::HeldFolder& folder, const std::string& name, bool truncate);

// The same, taking the file at `name` only when it is `recorded`, the partial-data file an
// earlier run recorded in its resume state: where others may write the folder, another user can
// exchange the name with any other file of the person's at any moment, and that file must be
// neither written nor emptied (`truncate` empties only a file that passed). Without a record
// (none, or one an earlier version wrote) any file open_part_file_at takes is taken.
std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file_at(
    const base::HeldFolder& folder, const std::string& name, bool truncate,
    const std::optional<base::FileId>& recorded);

// Whether the file `st` describes may be taken as the partial-data file `recorded` names, in the
// folder open at `folder`: with no record, in a folder only this user (and root) can change, and
// on a volume whose inode numbers do not last, any file; elsewhere only that very file.
bool is_recorded_part(int folder, const struct stat& st,
                      const std::optional<base::FileId>& recorded);

// "not the partial-data file this download wrote": what a resume meets at its partial-data
// file's name when another file took it.
inline constexpr std::string_view kNotThePartFile = "not the partial-data file this download wrote";

// Lets go of a run's hold on its file on the blocking pool, awaited: the last hold closes it,
// and closing a written file waits for its disk (a network mount writes it back first).
asio::awaitable<void> release_part_file(std::shared_ptr<PartFile> file);

// Flushes the file's data (and its length) to the disk: a resume record may count only bytes
// that a power cut cannot take back.
std::expected<void, DownloadError> sync_part_data(const PartFile& file);

// Flushes and closes the finished file, after checking that it is still whole and still at its
// path (another program may have emptied, cut, moved or deleted it). The check runs again once
// the flush is done: a flush to a slow disk leaves time for another program to act.
std::expected<void, DownloadError> close_finished_part(PartFile& file);

// Tests only: called with the file's path between the flush and the second check of
// close_finished_part, as another program acting while the disk is slow. Empty: nothing.
void set_after_final_flush(std::function<void(const std::filesystem::path&)> hook);

// The size of the file at `path`, or nullopt when its attributes cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);
// The size of the regular file `name` in the folder open at `folder` (a link there is not
// followed), or nullopt when there is none or its attributes cannot be read.
std::optional<std::uint64_t> file_size_at(const base::HeldFolder& folder, const std::string& name);

}  // namespace quillmar::core
