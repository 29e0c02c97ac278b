#pragma once
// The client of the local socket: carries one request to the running desktop program and brings
// back its reply, over a connection of its own.
//
// Blocking; runs on the caller's thread. Calls from several threads use separate connections.
#include <chrono>
#include <expected>
#include <filesystem>

#include "ipc/io_error.hpp"
#include "ipc/records.hpp"

namespace quillmar::ipc {

// How long a download request may wait for its reply: the person has 1800 s to answer, and the
// running program a moment more to reply.
inline constexpr std::chrono::seconds download_reply_timeout{1830};

// The shortest wait for a reply after connecting, whatever time-out the call was given.
inline constexpr std::chrono::seconds shortest_reply_timeout{1};

// Sends `request` and reads the reply. `timeout` bounds the attempts to connect (a zero time-out
// makes exactly one); a socket kept busy is tried again every 50 ms until then. Once connected,
// the exchange must end within `reply_timeout`; when not given, that is `timeout` (at least
// shortest_reply_timeout) for ping and show, and download_reply_timeout for a download.
//
// The server must run as the same user; a socket served by another user counts as not found,
// and nothing is sent to it. A reply whose ok is false is a reply, not an error.
std::expected<Response, IoError> send_ipc_request(const Request& request,
                                                  std::chrono::nanoseconds timeout);
std::expected<Response, IoError> send_ipc_request(const Request& request,
                                                  std::chrono::nanoseconds timeout,
                                                  std::chrono::nanoseconds reply_timeout);

// send_ipc_request to the server listening at `socket_path` instead of the socket this user
// part names: a running program found through a folder it holds, whose names may follow
// another user part.
std::expected<Response, IoError> send_ipc_request_to(const std::filesystem::path& socket_path,
                                                     const Request& request,
                                                     std::chrono::nanoseconds timeout);

}  // namespace quillmar::ipc
