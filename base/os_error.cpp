#include "base/os_error.hpp"

namespace quillmar::base {

std::string os_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace quillmar::base
