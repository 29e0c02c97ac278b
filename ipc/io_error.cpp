#include "ipc/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillmar::ipc {

std::string os_error_description(int code) {
    char buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in `buffer`.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

IoError IoError::from_errno(int code, IoErrorKind kind) {
    return IoError{kind, os_error_description(code), code};
}

}  // namespace quillmar::ipc
