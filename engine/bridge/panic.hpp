#pragma once
// Panic reports: a C++ exception caught at a dispatcher, job or task is the engine's panic.
// Its report (EnginePanic) is the exception's text, followed directly by the call stack
// recorded for the panicking thread when the panic hook is installed. Any thread.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace quillmar::engine::bridge {

// Text of a panic carrying no text of its own (an exception that is not a std::exception).
inline constexpr const char* panic_without_message = "unknown panic";

// The EnginePanic text for the exception being handled; takes and empties the thread's slot.
std::string panic_text(std::exception_ptr panic);

// The reply message `panic` + the EnginePanic text; also reports the panic on standard error.
std::vector<std::uint8_t> panic_message(std::exception_ptr panic);

}  // namespace quillmar::engine::bridge
