#include "engine/ipc_server/pipe_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/async/clock.hpp"
#include "ipc/codec.hpp"
#include "ipc/json_reader.hpp"
#include "platform/local_socket.hpp"
#include "platform/named_mutex.hpp"

namespace quillmar::engine::ipc_server {

namespace {

namespace fs = std::filesystem;

// Of several starters, one at a time decides whether an existing socket file is stale.
constexpr std::chrono::milliseconds starter_lock_wait{5000};

std::system_error os_error(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

enum class Occupant { none, live_server, stale_socket, not_a_socket };

// Who holds the name: a connect decides between a live server and a file left behind by a
// process that has ended (refused). A full backlog still means a live server.
Occupant occupant_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || status.type() == fs::file_type::not_found) {
        return Occupant::none;
    }
    if (status.type() != fs::file_type::socket) {
        return Occupant::not_a_socket;
    }
    // Any other outcome (a connection, a full backlog, a path too long to try) may be a live
    // server: never remove what may be alive.
    const auto probe = platform::connect_local_socket(path);
    if (!probe && probe.error() == ECONNREFUSED) {
        return Occupant::stale_socket;
    }
    if (!probe && probe.error() == ENOENT) {
        return Occupant::none;
    }
    return Occupant::live_server;
}

// Asio reports the system's errors in a category of its own; ours compare as errno values.
std::error_code as_generic(const std::error_code& error) {
    return error ? std::error_code(error.value(), std::generic_category()) : error;
}

bool bind_to(Acceptor& acceptor, const fs::path& path, std::error_code& error) {
    acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), error);
    error = as_generic(error);
    return !error;
}

// True when the peer runs as our own user. Browsers' cookies travel over this socket; nobody
// else may hand us requests or read our replies.
bool peer_is_same_user(Connection& connection) {
    return platform::peer_is_same_user(connection.native_handle()).value_or(false);
}

bool lacks_resources(const std::error_code& asio_error) {
    const std::error_code error = as_generic(asio_error);
    return error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == std::errc::no_buffer_space || error == std::errc::not_enough_memory;
}

// Bytes up to and including the first line feed, up to the end of input, or up to the limit;
// nothing when a read fails.
asio::awaitable<std::optional<std::string>> read_request_line(Connection& connection) {
    std::string line;
    std::array<char, read_chunk_size> buffer;
    std::size_t total = 0;
    while (total < request_line_limit) {
        const std::size_t room = std::min(buffer.size(), request_line_limit - total);
        std::error_code error;
        const std::size_t n = co_await connection.async_read_some(
            asio::buffer(buffer.data(), room), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) {
            break;
        }
        if (error) {
            co_return std::nullopt;
        }
        total += n;
        const std::string_view chunk(buffer.data(), n);
        if (const std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            line.append(chunk.substr(0, lf + 1));
            break;
        }
        line.append(chunk);
    }
    co_return line;
}

ipc::Response bad_request(const std::string& message) {
    ipc::Response reply;
    reply.ok = false;
    reply.error = "bad request: " + message;
    return reply;
}

}  // namespace

std::expected<Acceptor, std::system_error> create_first_instance(asio::any_io_executor executor,
                                                                 const fs::path& path) {
    auto starter = platform::NamedMutex::acquire(path.native() + ".server.lock", starter_lock_wait);
    if (!starter) {
        return std::unexpected(std::system_error(starter.error(), "locking " + path.string()));
    }
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return std::unexpected(os_error(ENAMETOOLONG, path.string()));
    }

    Acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(asio::local::stream_protocol(), error);
    error = as_generic(error);
    if (error) {
        return std::unexpected(std::system_error(error, "creating the socket"));
    }
    if (!bind_to(acceptor, path, error)) {
        if (error != std::errc::address_in_use) {
            return std::unexpected(std::system_error(error, "binding " + path.string()));
        }
        switch (occupant_of(path)) {
            case Occupant::live_server:
            case Occupant::not_a_socket:
                return std::unexpected(os_error(EADDRINUSE, path.string()));
            case Occupant::stale_socket:
            case Occupant::none:
                break;
        }
        // Left behind by a program that has ended: take the name over.
        std::error_code ignored;
        fs::remove(path, ignored);
        error.clear();
        if (!bind_to(acceptor, path, error)) {
            return std::unexpected(std::system_error(error, "binding " + path.string()));
        }
    }
    // The folder is private already; the socket is too.
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    error = as_generic(error);
    if (error) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return std::unexpected(std::system_error(error, "listening on " + path.string()));
    }
    return acceptor;
}

asio::awaitable<void> ipc_accept_loop(Acceptor acceptor, SharedHandler handler) {
    for (;;) {
        std::error_code error;
        // Each connection gets a strand of its own on the runtime.
        Connection connection =
            co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                           asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (error) {
            if (lacks_resources(error)) {
                co_await core::sleep_for(accept_retry_pause);
            }
            continue;
        }
        auto executor = connection.get_executor();
        asio::co_spawn(executor, ipc_serve_connection(std::move(connection), handler),
                       asio::detached);
    }
}

asio::awaitable<void> ipc_serve_connection(Connection connection, SharedHandler handler) {
    try {
        if (!peer_is_same_user(connection)) {
            co_return;
        }
        auto line = co_await read_request_line(connection);
        if (!line || !ipc::json::is_valid_utf8(*line)) {
            co_return;
        }
        ipc::Response reply;
        if (auto request = ipc::read_request(*line)) {
            reply = co_await (*handler)(std::move(*request));
        } else {
            reply = bad_request(request.error().message);
        }
        std::string out = ipc::write_response(reply);
        out += '\n';
        std::error_code error;
        co_await asio::async_write(connection, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, error));
        // A client that has gone away makes the write fail; nobody is left to tell.
        connection.shutdown(asio::socket_base::shutdown_send, error);
    } catch (...) {
        // The connection ends without a reply; nothing reports it.
    }
}

void start_pipe_server(core::Runtime& runtime, Acceptor acceptor, SharedHandler handler) {
    runtime.spawn(ipc_accept_loop(std::move(acceptor), std::move(handler)));
}

}  // namespace quillmar::engine::ipc_server
