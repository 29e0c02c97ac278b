#pragma once
// Folders and files that only their owner may use: the data folder and the database files,
// which hold the download list, the settings and protected secrets, and the configuration
// folders where the login entry, the browsers' host manifests and the key file go.
//
// These folders are reached as a download's folder is (see base::HeldFolder): walked one name
// at a time, a link on the way followed only when another user cannot have put it there, and
// then used by descriptor. With $XDG_DATA_HOME or $XDG_CONFIG_HOME below a folder others can
// change, a link of theirs to a folder of the person's is refused (FileErrc::unsafe_link)
// rather than taken for the person's own data or configuration folder.
//
// Blocking file work on the calling thread; any thread.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/held_folder.hpp"

namespace quillmar::platform {

// Opens `dir` by the walk, making every missing folder on the way. Each folder made here gets
// mode 0700 whatever the umask: under a umask of 000 the folders would be open to everyone, who
// could then put their own list in the data folder before the owner's first start. Folders
// already there stay as they are. The error ("creating <dir>") carries the errno, or
// FileErrc::unsafe_link for a link another user could have put on the way.
std::expected<base::HeldFolder, std::system_error> make_private_dirs(
    const std::filesystem::path& dir);

// Removes the group and other permission bits of the held folder (0700 at most) when it is this
// user's; a folder of another (root's, say) is never changed.
std::expected<void, std::system_error> restrict_to_owner(const base::HeldFolder& folder);

// The same for `name` in the held folder (a file stays 0600 at most), following a link there to
// what it names: in the user's own private folder only they can have put it. A missing name is
// no error.
std::expected<void, std::system_error> restrict_to_owner(const base::HeldFolder& folder,
                                                         const std::string& name);

// Writes `text` as the file `name` of `folder` in one step, replacing whatever is at that name:
// a link is replaced, never followed; a file of another user or with other content is replaced
// too. For files that programs of the user run or trust (a login entry, a browser's host
// manifest), which another user must not have put there. The folder is reached and its missing
// parents made as make_private_dirs does. An existing folder of another user is refused
// (EACCES): what it holds is theirs to change. The new file has `mode` less the umask. Should
// another name its file there meanwhile, the write is made again, a few times at most (then
// EAGAIN). The error is the errno, or FileErrc::unsafe_link.
std::expected<void, std::error_code> replace_file_in_own_folder(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                std::string_view text, mode_t mode);

// Refuses the held folder when it belongs to another user: a data folder another user made is
// theirs to change at any time, and never to be read as ours. The error ("<what> <path> belongs
// to another user", EACCES) names it.
std::expected<void, std::system_error> check_own(const base::HeldFolder& folder,
                                                 std::string_view what);

// The same for `name` in the held folder (a link there followed) when it exists.
std::expected<void, std::system_error> check_own(const base::HeldFolder& folder,
                                                 const std::string& name, std::string_view what);

}  // namespace quillmar::platform
