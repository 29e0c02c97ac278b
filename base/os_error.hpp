#pragma once
// The text of a system error as the engine shows it.
//
// Pure text; any thread.
#include <string>
#include <system_error>

namespace quillmar::base {

// "<description> (os error <n>)".
std::string os_error_text(const std::error_code& error);

}  // namespace quillmar::base
