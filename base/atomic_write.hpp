#pragma once
// Replaces a file's content in one step: a reader (or a crash) sees the old content or the new,
// never a mix. Blocking: run it on a blocking pool. Thread affinity: any thread.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmar::base {

struct AtomicWriteOptions {
    // Permissions of the new file, before the process umask.
    unsigned mode = 0644;
    // A fixed name for the temporary file, for callers that clean it up by name; whatever lies
    // there is removed first. Empty: a unique name beside the target.
    std::filesystem::path temporary;
};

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
