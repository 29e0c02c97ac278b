#pragma once
// Folders and files that only their owner may use: the data folder and the database files,
// which hold the download list, the settings and protected secrets.
//
// Any thread.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillmar::platform {

// Removes the group and other permission bits of `path` (a folder stays 0700 at most, a file
// 0600), following a symbolic link to what it names. A missing path is no error.
std::expected<void, std::system_error> restrict_to_owner(const std::filesystem::path& path);

// Creates `dir` and every missing parent. Each folder made here gets mode 0700 whatever the
// umask: under a umask of 000 the folders would be open to everyone, who could then put their
// own list in the data folder before the owner's first start. Folders already there stay as
// they are. The error names the folder that could not be made; its code is the errno.
std::expected<void, std::system_error> make_private_dirs(const std::filesystem::path& dir);

// Refuses `path` when it exists and belongs to another user (links followed): a data folder or
// list another user made is theirs to change at any time, and never to be read as ours. The
// error ("<what> <path> belongs to another user", EACCES) names it.
std::expected<void, std::system_error> check_own(const std::filesystem::path& path,
                                                 std::string_view what);

}  // namespace quillmar::platform
