#pragma once
// Replaces a file's content in one step: a reader (or a crash) sees the old content or the new,
// never a mix. Blocking: run it on a blocking pool. Thread affinity: any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::base {

struct AtomicWriteOptions {
    // Permissions of the new file, before the process umask.
    unsigned mode = 0644;
    // The temporary file's name in the target's folder is `temporary_prefix`, `random_length`
    // random letters and digits (at most 32), then `temporary_suffix`. An empty prefix means
    // "." and the target's name and "." (the suffix then being ".tmp"). Nobody can guess the
    // name ahead, so nothing planted there makes the write fail or go astray.
    std::string temporary_prefix;
    std::string temporary_suffix;
    std::size_t random_length = 16;
};

// `length` random ASCII letters and digits, from the system's random source.
std::string random_name_part(std::size_t length);

// Writes `data` to a new temporary file in the target's folder (O_EXCL, links never followed),
// flushes it to the disk, renames it over `target` and flushes the folder. The temporary file is
// removed on every failure; `target` is then left as it was. Errors are errno codes; a folder
// that cannot be flushed at all (EINVAL) counts as flushed.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view data,
                                                           const AtomicWriteOptions& options = {});

// Flushes the entries of `folder` (names made, renamed or removed in it) to the disk; an empty
// path is the current folder. An errno code, or none; a folder that cannot be flushed at all
// (EINVAL) counts as flushed.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace quillmar::base
