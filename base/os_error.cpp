#include "base/os_error.hpp"

namespace quillmar::base {

std::string os_error_text(const std::error_code& error) {
    // The program's own file errors carry no system error number to quote.
    if (error.category() != std::generic_category() && error.category() != std::system_category())
        return error.message();
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace quillmar::base
