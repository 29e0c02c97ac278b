#pragma once
// The local stream socket that stands in for the named pipe between our processes: a connect by
// path, and the check that the process at the other end runs as our own user.
//
// Errors are errno values. Any thread; a socket is used by one thread at a time.
#include <expected>
#include <filesystem>

#include "base/fd.hpp"

namespace quillmar::platform {

// A non-blocking, close-on-exec stream socket connected to the socket file at `path`.
// Errors: ENAMETOOLONG when the path does not fit a socket address; ENOENT when nothing is
// there; ECONNREFUSED for a socket file whose server has ended; EAGAIN while every waiting place
// of the server is taken; else the errno of socket() or connect().
std::expected<base::Fd, int> connect_local_socket(const std::filesystem::path& path);

// True when the process at the other end of the connected socket `fd` runs as our effective
// user. Error: the errno of asking the system for the peer's credentials.
std::expected<bool, int> peer_is_same_user(int fd);

}  // namespace quillmar::platform
