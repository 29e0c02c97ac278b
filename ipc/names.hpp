#pragma once
// The per-user names by which the processes of one user find each other: the local socket on
// which the running desktop program serves requests, and the named mutexes that order starts.
//
// The user part comes from the environment (USERNAME, else USER), read at each call: any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/named_mutex.hpp"

namespace quillmar::ipc {

// The user part of every name: USERNAME when set and valid UTF-8 (an empty value too), else
// USER under the same rule, else "user"; then every character other than an ASCII letter or
// digit becomes one "_".
std::string ipc_user_suffix();

// The socket's name: "tolvex.quillmar." followed by the user part.
std::string ipc_pipe_name();

// Where the socket lives: ipc_pipe_name() in the per-user runtime folder. Fails when that folder
// is missing or not private to the user.
std::expected<std::filesystem::path, std::system_error> ipc_pipe_path();

// A mutex's name: "tolvex.quillmar." + user part + "." + suffix. Its lock file is this name with
// ".lock" beside the socket.
std::string ipc_mutex_name(std::string_view suffix);

// Mutex suffixes in use.
inline constexpr std::string_view instance_mutex_suffix = "instance";
inline constexpr std::string_view launch_mutex_suffix = "launch";

// The wait of acquire_instance_mutex: whole milliseconds, rounded down, at most 0xFFFFFFFE.
std::chrono::milliseconds mutex_wait_millis(std::chrono::nanoseconds timeout);

// Takes the per-user named mutex with this suffix, waiting at most `timeout` (whole
// milliseconds, rounded down; zero tests it without waiting). Nothing when it was not had in
// time or cannot be made. A mutex whose holder ended without releasing it is simply had.
// Release it by destroying (or release()-ing) the result, or keep it for the process's life
// with hold_until_exit().
std::optional<platform::NamedMutex> acquire_instance_mutex(std::string_view suffix,
                                                           std::chrono::nanoseconds timeout);

// acquire_instance_mutex, telling a mutex that another holds (nothing) from one that cannot be
// had at all: the error then names the runtime folder or the lock file and says why (a folder
// of another user, one open to others, a lock file that cannot be opened).
std::expected<std::optional<platform::NamedMutex>, std::system_error> claim_instance_mutex(
    std::string_view suffix, std::chrono::nanoseconds timeout);

}  // namespace quillmar::ipc
