#pragma once
// The error of talking to the running program over the local socket.
//
// Plain values: any thread.
#include <string>

namespace quillmar::ipc {

enum class IoErrorKind {
    not_found,       // nobody serves the socket: the desktop program is not running
    os_error,        // any other failure of the system, with its errno in `code`
    write_zero,      // the peer accepted no more bytes
    invalid_data,    // the reply is not UTF-8 or not a valid reply
    unexpected_end,  // the reply ended early
};

struct IoError {
    IoErrorKind kind = IoErrorKind::os_error;
    std::string description;  // shown to people
    int code = 0;             // errno for not_found and os_error, else 0

    // An error of the system: its description is os_error_description(code).
    static IoError from_errno(int code, IoErrorKind kind = IoErrorKind::os_error);
};

// The system's message for an errno value and the value itself:
// "No such file or directory (os error 2)".
std::string os_error_description(int code);

}  // namespace quillmar::ipc
