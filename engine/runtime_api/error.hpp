#pragma once
// The engine's error value: a message, an ordered chain of causes (outermost first) and the call
// stack captured when the error was made (when capture is on). Fallible engine operations
// return Result<T>; context is added where it is known:
//     return std::unexpected(std::move(err).context("opening " + path));
// Plain value: any thread.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime_api/backtrace.hpp"

namespace quillmar::engine {

class Error {
  public:
    explicit Error(std::string message);
    // An error the person has to set right (a folder they must fix), not a fault of the
    // program: no call stack is captured, so the text carries only what helps them.
    static Error without_backtrace(std::string message);

    // The error wrapped in an outer message: `outer` becomes the message, the old message the
    // first cause. The call stack stays the one captured by the innermost error.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    const Backtrace& backtrace() const { return backtrace_; }

    // The setting a refused settings update is about, by its snake-case field name; none for
    // every other error. Kept through context().
    Error about_setting(std::string field) &&;
    const std::optional<std::string>& setting() const { return setting_; }

    // The message followed by each cause, joined by ": " on one line.
    std::string one_line() const;

    // The text an error crosses the bridge as (EngineError): the message; when there are
    // causes, a blank line, "Caused by:" and the causes; when a call stack was captured, a
    // blank line, "Stack backtrace:" and the stack.
    std::string engine_error_text() const;

  private:
    std::string message_;
    std::vector<std::string> causes_;
    Backtrace backtrace_;
    std::optional<std::string> setting_;
};

template <class T>
using Result = std::expected<T, Error>;

// Adds context to the error of a failed result; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) {
        return std::unexpected(std::move(result.error()).context(std::move(outer)));
    }
    return result;
}

// The EngineError layout for given parts; `backtrace_text` is the rendered stack, empty for none.
std::string format_engine_error(const std::string& message, const std::vector<std::string>& causes,
                                const std::string& backtrace_text);

}  // namespace quillmar::engine
