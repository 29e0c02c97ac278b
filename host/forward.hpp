#pragma once
// Passing a browser request to the running desktop program, and starting the program when
// none is running.
//
// Runs on the host's one thread; blocks for as long as the desktop program takes to answer.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "ipc/records.hpp"

namespace quillmar::host {

struct HostTimes {
    // Bounds connecting for every request to the desktop program.
    std::chrono::milliseconds call_timeout{2000};
    // Longest wait for the launch mutex, and for a started program to answer.
    std::chrono::milliseconds start_wait{20000};
    // Pause before each attempt while a started program comes up.
    std::chrono::milliseconds start_poll{250};
    // Bounds the exchange after connecting; none: the pipe client's own bounds.
    std::optional<std::chrono::milliseconds> reply_timeout;

    // The fixed times, with the two waits shortened through QUILLMAR_HOST_START_WAIT_MS and
    // QUILLMAR_HOST_REPLY_TIMEOUT_MS when those hold a number of milliseconds (tests use them
    // so that a wait that is minutes long in use takes a moment).
    static HostTimes from_environment();
};

// The reply for one request: the desktop program's, or one of our own for any failure.
ipc::Response forward_to_app(const ipc::Request& request, const HostTimes& times);

// Starts "quillmar" from the folder of the running host, detached, without arguments, with
// standard streams on /dev/null and that folder as working folder; never waits for it.
// The error is the description of the failure.
std::expected<void, std::string> launch_app();

}  // namespace quillmar::host
