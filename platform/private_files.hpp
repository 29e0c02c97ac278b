#pragma once
// Folders and files that only their owner may use: the data folder and the database files,
// which hold the download list, the settings and protected secrets.
//
// Any thread.
#include <expected>
#include <filesystem>
#include <system_error>

namespace quillmar::platform {

// Removes the group and other permission bits of `path` (a folder stays 0700 at most, a file
// 0600), following a symbolic link to what it names. A missing path is no error.
std::expected<void, std::system_error> restrict_to_owner(const std::filesystem::path& path);

}  // namespace quillmar::platform
