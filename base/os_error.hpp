#pragma once
// The text of a system error as the engine shows it.
//
// Pure text; any thread.
#include <string>
#include <system_error>

namespace quillmar::base {

// "<description> (os error <n>)"; the description alone for the program's own error codes.
std::string os_error_text(const std::error_code& error);

}  // namespace quillmar::base
