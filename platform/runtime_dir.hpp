#pragma once
// The per-user runtime folder: where the local socket of the running program and the lock files
// of its named mutexes live.
//
// It is $XDG_RUNTIME_DIR when that names an absolute path. Otherwise it is a 0700 folder of the
// program's own among the user's folders, which no other user can make first:
// "tolvex.quillmar" in the cache folder ($XDG_CACHE_HOME, else ~/.cache). When that path is too
// long for a socket path (108 bytes), it is instead a link to a folder made with a random name
// in /tmp, remade when that folder is gone. Either way the folder must be a real directory (not
// a symbolic link, also not through a trailing "/") owned by the current user and writable by
// nobody else; otherwise it is refused, since another user could then replace our socket and
// read what browsers hand over.
//
// Reads the environment and the file system at each call: any thread.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <system_error>

namespace quillmar::platform {

// The longest runtime folder path kept in the cache folder: room is left for "/", the socket's
// "tolvex.quillmar." and a user part of 32 bytes within a socket path's 107.
inline constexpr std::size_t longest_runtime_dir = 107 - 1 - 16 - 32;

// The runtime folder, created when the fallback is used and missing. The error names the folder
// and carries the errno value (EACCES for a folder of another user or one open to others).
std::expected<std::filesystem::path, std::system_error> runtime_dir();

// Checks that `dir` is a directory (not a symbolic link), owned by the current user, and not
// writable by group or others. When `private_only` is set, group and others may have no access
// at all (the folder we create ourselves).
std::expected<void, std::system_error> check_private_dir(const std::filesystem::path& dir,
                                                         bool private_only);

}  // namespace quillmar::platform
