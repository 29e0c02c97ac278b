#include "ipc/client.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "ipc/codec.hpp"
#include "ipc/json_reader.hpp"
#include "ipc/names.hpp"
#include "platform/local_socket.hpp"

namespace quillmar::ipc {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto busy_retry = std::chrono::milliseconds{50};
constexpr std::size_t read_chunk = 8192;

using Socket = base::Fd;

// No socket file, or one left behind by a program that has ended.
bool counts_as_not_found(int err) {
    return err == ENOENT || err == ECONNREFUSED || err == ENOTDIR;
}

// Waits until `fd` is ready for `events`; ETIMEDOUT once the deadline has passed.
int wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (rc > 0) {
            return 0;
        }
        if (rc < 0 && errno != EINTR) {
            return errno;
        }
    }
}

// To `socket_path` when given, else to the socket this user part names.
std::expected<Socket, IoError> connect_to_server(
    const std::optional<std::filesystem::path>& socket_path, Clock::time_point deadline) {
    for (;;) {
        // The named socket's path anew for every attempt: the environment may change.
        auto path = socket_path ? decltype(ipc_pipe_path())(*socket_path) : ipc_pipe_path();
        if (!path) {
            return std::unexpected(
                IoError{IoErrorKind::os_error, path.error().what(), path.error().code().value()});
        }
        auto socket = platform::connect_local_socket(*path);
        if (socket) {
            return std::move(*socket);
        }
        const int err = socket.error();
        if (counts_as_not_found(err)) {
            return std::unexpected(IoError::from_errno(err, IoErrorKind::not_found));
        }
        // A full backlog: every waiting place of the server is taken for now.
        if (err == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(busy_retry);
            continue;
        }
        return std::unexpected(IoError::from_errno(err));
    }
}

// The request carries the browser's cookies: it goes only to a server of our own user. One of
// another user (possible only where that user may write into our runtime folder, e.g. root)
// counts as no server at all.
std::expected<void, IoError> check_same_user(const Socket& socket) {
    const auto same = platform::peer_is_same_user(socket.get());
    if (!same) {
        return std::unexpected(IoError::from_errno(same.error()));
    }
    if (!*same) {
        return std::unexpected(IoError::from_errno(EACCES, IoErrorKind::not_found));
    }
    return {};
}

std::expected<void, IoError> write_all(const Socket& socket, std::string_view data,
                                       Clock::time_point deadline) {
    while (!data.empty()) {
        if (const int err = wait_ready(socket.get(), POLLOUT, deadline); err != 0) {
            return std::unexpected(IoError::from_errno(err));
        }
        const ssize_t n = ::send(socket.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) {
            return std::unexpected(
                IoError{IoErrorKind::write_zero, "failed to write whole buffer", 0});
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Bytes up to and including the first line feed, or up to the end of the stream. Whatever the
// server sends after the line feed is dropped.
std::expected<std::string, IoError> read_line(const Socket& socket, Clock::time_point deadline) {
    std::string line;
    char buffer[read_chunk];
    for (;;) {
        if (const int err = wait_ready(socket.get(), POLLIN, deadline); err != 0) {
            return std::unexpected(IoError::from_errno(err));
        }
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (n == 0) {
            return line;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const std::size_t lf = chunk.find('\n');
        if (lf != std::string_view::npos) {
            line.append(chunk.substr(0, lf + 1));
            return line;
        }
        line.append(chunk);
    }
}

std::chrono::nanoseconds default_reply_timeout(const Request& request,
                                               std::chrono::nanoseconds timeout) {
    return request.type() == RequestType::download
               ? std::chrono::nanoseconds{download_reply_timeout}
               : std::max<std::chrono::nanoseconds>(timeout, shortest_reply_timeout);
}

std::expected<Response, IoError> exchange(const std::optional<std::filesystem::path>& socket_path,
                                          const Request& request, std::chrono::nanoseconds timeout,
                                          std::chrono::nanoseconds reply_timeout) {
    auto socket = connect_to_server(socket_path, Clock::now() + timeout);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    if (auto same_user = check_same_user(*socket); !same_user) {
        return std::unexpected(same_user.error());
    }
    // Letting the server take the foreground (for show and download) needs no grant here: the
    // window system decides that for the desktop program itself.

    const auto deadline = Clock::now() + reply_timeout;
    if (auto written = write_all(*socket, write_request(request), deadline); !written) {
        return std::unexpected(written.error());
    }
    auto line = read_line(*socket, deadline);
    if (!line) {
        return std::unexpected(line.error());
    }
    if (!json::is_valid_utf8(*line)) {
        return std::unexpected(
            IoError{IoErrorKind::invalid_data, "stream did not contain valid UTF-8", 0});
    }
    if (line->empty()) {
        return std::unexpected(
            IoError{IoErrorKind::unexpected_end, "app closed the connection", 0});
    }
    auto response = read_response(*line);
    if (!response) {
        const auto kind =
            response.error().end_of_input ? IoErrorKind::unexpected_end : IoErrorKind::invalid_data;
        return std::unexpected(IoError{kind, std::move(response.error().message), 0});
    }
    return std::move(*response);
}

}  // namespace

std::expected<Response, IoError> send_ipc_request(const Request& request,
                                                  std::chrono::nanoseconds timeout) {
    return exchange(std::nullopt, request, timeout, default_reply_timeout(request, timeout));
}

std::expected<Response, IoError> send_ipc_request(const Request& request,
                                                  std::chrono::nanoseconds timeout,
                                                  std::chrono::nanoseconds reply_timeout) {
    return exchange(std::nullopt, request, timeout, reply_timeout);
}

std::expected<Response, IoError> send_ipc_request_to(const std::filesystem::path& socket_path,
                                                     const Request& request,
                                                     std::chrono::nanoseconds timeout) {
    return exchange(socket_path, request, timeout, default_reply_timeout(request, timeout));
}

}  // namespace quillmar::ipc
