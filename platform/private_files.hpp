#pragma once
// Folders and files that only their owner may use: the data folder and the database files,
// which hold the download list, the settings and protected secrets.
//
// Any thread.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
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

// Writes `text` as the file `name` of `folder` in one step, replacing whatever is at that name:
// a link is replaced, never followed; a file of another user or with other content is replaced
// too. For files that programs of the user run or trust (a login entry, a browser's host
// manifest), which another user must not have put there. The folder and its missing parents
// are made as make_private_dirs makes them. An existing folder (or a link in its place) of
// another user is refused (EACCES): what it holds is theirs to change. The new file has `mode`
// less the umask. Should another name its file there meanwhile, the write is made again, a few
// times at most (then EAGAIN). The error is the errno.
std::expected<void, std::error_code> replace_file_in_own_folder(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                std::string_view text, mode_t mode);

// Refuses `path` when it exists and belongs to another user (links followed): a data folder or
// list another user made is theirs to change at any time, and never to be read as ours. The
// error ("<what> <path> belongs to another user", EACCES) names it.
std::expected<void, std::system_error> check_own(const std::filesystem::path& path,
                                                 std::string_view what);

}  // namespace quillmar::platform
