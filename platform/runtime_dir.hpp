#pragma once
// The per-user runtime folder: where the local socket of the running program and the lock files
// of its named mutexes live.
//
// It is $XDG_RUNTIME_DIR when that names an absolute path, else /tmp/tolvex.quillmar-<uid>,
// created with mode 0700. Either way the folder must be a real directory (not a symbolic link)
// owned by the current user and writable by nobody else; otherwise it is refused, since another
// user could then replace our socket and read what browsers hand over.
//
// Reads the environment and the file system at each call: any thread.
#include <expected>
#include <filesystem>
#include <system_error>

namespace quillmar::platform {

// The runtime folder, created when the fallback is used and missing. The error names the folder
// and carries the errno value (EACCES for a folder of another user or one open to others).
std::expected<std::filesystem::path, std::system_error> runtime_dir();

// Checks that `dir` is a directory (not a symbolic link), owned by the current user, and not
// writable by group or others. When `private_only` is set, group and others may have no access
// at all (the folder we create ourselves).
std::expected<void, std::system_error> check_private_dir(const std::filesystem::path& dir,
                                                         bool private_only);

}  // namespace quillmar::platform
