#pragma once
// The engine's server of the local socket: accepts connections from the browser host and from a
// second start of the desktop program, reads one request line on each, hands the request to the
// request handler and writes its reply back as one line.
//
// The server runs on the engine runtime: one accept task, and one task per connection, so a
// slow handler (a download waiting for the person's answer) holds up only its own connection.
// Only peers running as our own user are served.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "core/async/runtime.hpp"
#include "ipc/records.hpp"

namespace quillmar::engine::ipc_server {

using Acceptor = asio::local::stream_protocol::acceptor;
using Connection = asio::local::stream_protocol::socket;

// Called once for each request that reads as a Request, possibly from several connections at
// the same time; never fails, always yields one Response, and may take long.
using RequestHandler = std::function<asio::awaitable<ipc::Response>(ipc::Request)>;
using SharedHandler = std::shared_ptr<const RequestHandler>;

// The most bytes read from one connection. The browser host forwards messages of up to 4 MiB,
// rewritten with every member present, so its line can be a little longer than the message it
// got; the limit leaves room for that. A longer line is cut here and then fails to parse.
inline constexpr std::size_t request_line_limit = 4 * 1024 * 1024 + 64 * 1024;

// Size of each read from a connection.
inline constexpr std::size_t read_chunk_size = 8192;

// Pause after an accept that failed for want of resources (descriptors, memory).
inline constexpr std::chrono::milliseconds accept_retry_pause{500};

// The first (and only) listening socket, bound to `path` and listening, its I/O driven by
// `executor`. A socket file that no process serves any more is removed and replaced; one that
// a live server listens on is left alone and gives EADDRINUSE, as does a file at `path` that is
// not a socket. Other errors carry the errno of the failing step.
//
// Blocking (a connect to an existing socket file, a short lock beside it): call it from a
// thread that may block, not from a runtime worker.
std::expected<Acceptor, std::system_error> create_first_instance(asio::any_io_executor executor,
                                                                 const std::filesystem::path& path);

// Accepts clients for as long as its task lives, starting one ipc_serve_connection task for
// each on a strand of its own. Failed accepts are dropped without a report; one that failed for
// want of resources is followed by accept_retry_pause. Ends only when the acceptor is closed.
asio::awaitable<void> ipc_accept_loop(Acceptor acceptor, SharedHandler handler);

// Serves one connection: checks the peer's user, reads one line (up to the first line feed, the
// end of input or request_line_limit bytes), answers it, and closes. A read failure, bytes that
// are not UTF-8 or a peer of another user end the connection without a reply; a line that is
// not a Request gets ok false and "bad request: " with the reader's message, without a
// handler call.
asio::awaitable<void> ipc_serve_connection(Connection connection, SharedHandler handler);

// Spawns ipc_accept_loop on `runtime`; it runs until the runtime ends.
void start_pipe_server(core::Runtime& runtime, Acceptor acceptor, SharedHandler handler);

}  // namespace quillmar::engine::ipc_server
