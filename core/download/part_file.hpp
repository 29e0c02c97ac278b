#pragma once
// The open partial-data file of a download and the blocking file calls made on it. Every call
// here blocks: run them on the blocking pool (spawn_blocking), never on an engine thread.
// Thread affinity: positioned writes may run from several threads at once; the rest from one.

#include "base/part_file.hpp"
#include "core/errors/download_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace quillmar::core {

using base::PartFile;

// Opens `path` (see base::PartFile::open) for the writers of one download to share.
std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file(
    const std::filesystem::path& path, bool truncate);

// The size of the file at `path`, or nullopt when its attributes cannot be read.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

// rename(2), replacing the target.
std::expected<void, DownloadError> rename_replacing(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

}  // namespace quillmar::core
