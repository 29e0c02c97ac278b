#pragma once
// Renames a file without ever replacing another one at the new name. Blocking (metadata calls
// only). Thread affinity: any thread.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quillmar::base {

// Renames `from` to `to` in one step; a name taken at `to` (file, folder or link, a dangling
// one too) gives errc::file_exists and both stay as they were. Where the file system refuses
// the atomic flag, a hard link and the removal of the old name do the same; where it has no
// hard links either, a check of `to` just before a plain rename is the best left.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace quillmar::base
