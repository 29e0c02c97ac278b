/*
 * Connects to a Unix stream socket by path and checks that the peer runs as the same effective
 * user.
 */
#include "platform/local_socket.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmar::platform {

std::expected<base::Fd, int> connect_local_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must also hold the terminating NUL, so a path as long as sun_path is refused.
    if (text.size() >= sizeof address.sun_path) {
        return std::unexpected(ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        return std::unexpected(errno);
    }
    int rc = 0;
    // Retries a connect cut short by a signal.
    do {
        rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno);
    }
    return socket;
}

std::expected<bool, int> peer_is_same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the peer's credentials as they were when the connection was made.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::unexpected(errno);
    }
    return peer.uid == ::geteuid();
}

}  // namespace quillmar::platform
